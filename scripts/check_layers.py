#!/usr/bin/env python3
"""Checks that no include points upward.

The engine's layers (src/), the indicator families (src/indicators/) and the
folders of the Python module (python/src/) each stand in an order; a file may
include from its own folder and from folders before it. CMake enforces the
engine's layers when it builds; this also covers the families and the module.
Prints every include that points upward and exits 1 if there is one.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
# (tree, include prefix, folder order); folders on one rung may include each other.
ORDERS = [
    (ROOT / "src", "", [["util"], ["time", "market", "snapshot"], ["net"], ["sources"]]
     + [[f] for f in "runtime indicators wallet strategy backtest metrics montecarlo shadow strategies portfolio "
        "trailing spec research".split()]),
    (ROOT / "src/indicators", "indicators/",
     [[f] for f in "kernels node leaves averages oscillators stats operators timeframe bar trend bands control "
      "shapes".split()]),
    # spec (the spec front, the costs argument) and strategy (wallets, orders,
    # builders) use each other: the wallets take costs, the spec front runs
    # strategies into wallets; a run's report holds the metrics module's
    # fills, and the metrics functions take reports' fills.
    (ROOT / "python/src", "", [[f] for f in "bind errors interrupts convert carriers classes constructors".split()]
     + [["spec", "strategy", "metrics", "montecarlo"], ["testing"]]),
]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def rung_of(order, folder):
    for i, rung in enumerate(order):
        if folder in rung:
            return i
    return None


def main():
    bad = []
    for tree, prefix, order in ORDERS:
        for path in sorted(tree.rglob("*.[ch]pp")):
            rel = path.relative_to(tree)
            if len(rel.parts) < 2:
                continue  # files at the top of a tree sit above every folder
            own = rung_of(order, rel.parts[0])
            if own is None:
                continue  # a folder not yet placed in the order
            for inc in INCLUDE.findall(path.read_text()):
                if not inc.startswith(prefix) or "/" not in inc[len(prefix):]:
                    continue
                if not (tree / inc[len(prefix):]).exists():
                    continue  # a header of another tree (the engine's spec/ beside the module's)
                to = rung_of(order, inc[len(prefix):].split("/")[0])
                if to is not None and to > own:
                    bad.append(f"{path.relative_to(ROOT)}: includes {inc}")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
