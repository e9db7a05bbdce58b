#!/usr/bin/env python3
"""optimize(walkforward=) end to end, real runs included: 100 crossover grid
points x 20 folds over 10^5 random-walk bars, and a pooled walk-forward of
100 points x 5 members x 10 folds (20,000 bars each), at jobs 1, 2 and 8,
the cases in turn; then the peak RSS of the process. With a case name
(single or pooled) and a job count, that case alone and the peak RSS
before and after it.

    PYTHONPATH=build/release/python python3 bench/py_walkforward_bench.py [single|pooled [JOBS]]
"""
import pathlib
import resource
import sys
import time

import numpy as np

import kavora as ta

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOC = (ROOT / "examples" / "ma_cross.yaml").read_text()
GRID = [{"FAST": "2..20:2", "SLOW": "30..120:10"}]  # 10 x 10 points


def walk(n, seed):
    rng = np.random.default_rng(seed)
    prices = 100.0 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    return [ta.Snapshot({"SAMPLE": ta.Atom(ta.Candle(p, p, p, p, 1.0), time=i * 60_000)})
            for i, p in enumerate(prices)]


def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    bars = walk(100_000, 1)
    panel = {f"M{k}": walk(20_000, 10 + k) for k in range(5)}
    cases = {
        "single": lambda j: ta.optimize(DOC, bars, grid=GRID, walkforward=(19_000, 4_000), best_by="sharpe",
                                        jobs=j),
        "pooled": lambda j: ta.optimize(DOC, panel=panel, grid=GRID, walkforward=(3_500, 1_600), best_by="sharpe",
                                        jobs=j),
    }
    if len(sys.argv) > 1:  # one case alone: the peak RSS before and after it
        before = rss_mb()
        cases[sys.argv[1]](int(sys.argv[2]) if len(sys.argv) > 2 else 1)
        print(f"{sys.argv[1]}: peak RSS {before:.0f} MB with the bars built, {rss_mb():.0f} MB after the call")
        return
    best = {}
    for _ in range(2):
        for name, run in cases.items():
            for j in (1, 2, 8):
                t = time.perf_counter()
                r = run(j)
                dt = time.perf_counter() - t
                best[(name, j)] = min(best.get((name, j), dt), dt)
                assert len(r) in (20, 10), len(r)
    for (name, j), dt in best.items():
        print(f"{name:>6} jobs={j}: {dt * 1e3:8.0f} ms")
    print(f"peak RSS {rss_mb():.0f} MB")
    with open("/proc/loadavg") as f:
        print("loadavg", f.read().strip())


if __name__ == "__main__":
    main()
