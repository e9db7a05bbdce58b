#!/usr/bin/env python3
"""Instructions per symbol per bar of the many-symbol benchmarks of
backtest_bench, counted by callgrind over the timed steps only (the strategy's
update or trade; the set-up outside the loop is not counted).

    python3 bench/basket_instructions.py build/bench/bench/backtest_bench [10 100 500 1000]

Prints one line per benchmark and symbol count: the steps counted, the
instructions per step and per symbol per step.
"""
import os
import re
import subprocess
import sys
import tempfile

CASES = ["BasketUpdate", "BasketTrade", "MultiAssetUpdate"]


def count(binary, case, n):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--toggle-collect=*timed_step*",
             binary, "--benchmark_filter=BM_%s/%d$" % (case, n), "--benchmark_min_time=1"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        total = None
        calls = 0
        fn_names = {}
        target = None
        with open(out) as f:
            for line in f:
                m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?", line)
                if m:
                    name = m.group(3) if m.group(3) is not None else fn_names.get(m.group(2), "")
                    fn_names.setdefault(m.group(2), name)
                    if m.group(1) == "cfn":
                        target = name
                    continue
                if line.startswith("calls=") and target and "timed_step" in target:
                    calls += int(line.split("=")[1].split()[0])
                elif line.startswith("totals:") or line.startswith("summary:"):
                    total = int(line.split()[1])
        return calls, total


def main():
    binary = sys.argv[1]
    sizes = [int(a) for a in sys.argv[2:]] or [10, 100, 500, 1000]
    for case in CASES:
        for n in sizes:
            calls, total = count(binary, case, n)
            if not calls:
                print("%-17s %5d symbols: not in this binary" % (case, n), flush=True)
                continue
            print("%-17s %5d symbols: %6d steps, %10.0f instructions a step, %7.1f a symbol"
                  % (case, n, calls, total / calls, total / calls / n), flush=True)


if __name__ == "__main__":
    main()
