#!/usr/bin/env python3
"""Instructions per symbol per bar of the many-symbol benchmarks of
backtest_bench, counted by callgrind over the timed steps only (the strategy's
update or trade; the set-up outside the loop is not counted).

    python3 bench/basket_instructions.py [--cache] build/bench/bench/backtest_bench [10 100 500 1000]

Prints one line per benchmark and symbol count: the steps counted, the
instructions per step and per symbol per step. With --cache, callgrind also
simulates a 32 KiB L1d and a 512 KiB last level (this machine's L1d and L2;
the simulation has no hardware prefetcher) and the line adds the misses of
each per symbol per step: data reads and writes that miss L1, and the same
that miss the 512 KiB level too.
"""
import os
import re
import subprocess
import sys
import tempfile

CASES = ["BasketUpdate", "BasketTrade", "MultiAssetUpdate"]


CACHE = ["--cache-sim=yes", "--I1=32768,8,64", "--D1=32768,8,64", "--LL=524288,8,64"]


def count(binary, case, n, cache):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        # Under the cache simulation a step is slower: a longer run keeps the
        # first pass over the 64 bars a small part of the steps counted.
        subprocess.run(
            ["valgrind", "--tool=callgrind"] + (CACHE if cache else []) +
            ["--callgrind-out-file=" + out, "--toggle-collect=*timed_step*",
             binary, "--benchmark_filter=BM_%s/%d$" % (case, n), "--benchmark_min_time=%d" % (4 if cache else 1)],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        events = ["Ir"]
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
                if line.startswith("events:"):
                    events = line.split()[1:]
                elif line.startswith("calls=") and target and "timed_step" in target:
                    calls += int(line.split("=")[1].split()[0])
                elif line.startswith("totals:") or line.startswith("summary:"):
                    values = [int(v) for v in line.split()[1:]]
                    total = dict(zip(events, values + [0] * (len(events) - len(values))))
        return calls, total


def main():
    args = sys.argv[1:]
    cache = "--cache" in args
    args = [a for a in args if a != "--cache"]
    binary = args[0]
    sizes = [int(a) for a in args[1:]] or [10, 100, 500, 1000]
    for case in CASES:
        for n in sizes:
            calls, total = count(binary, case, n, cache)
            if not calls:
                print("%-17s %5d symbols: not in this binary" % (case, n), flush=True)
                continue
            line = "%-17s %5d symbols: %6d steps, %10.0f instructions a step, %7.1f a symbol" % (
                case, n, calls, total["Ir"] / calls, total["Ir"] / calls / n)
            if cache:
                per = lambda *keys: sum(total.get(k, 0) for k in keys) / calls / n
                line += ", L1d misses %5.1f, 512 KiB misses %5.1f a symbol" % (per("D1mr", "D1mw"),
                                                                                per("DLmr", "DLmw"))
            print(line, flush=True)


if __name__ == "__main__":
    main()
