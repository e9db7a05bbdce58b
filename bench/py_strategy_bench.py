"""Strategy.run of an SMA crossover over NumPy columns, as a new user writes it.

    PYTHONPATH=build/<dir>/python python3 bench/py_strategy_bench.py

`ma_crossover("BTC", 10, 20)` and the same crossover built from Python
signals, each over 10^6 random-walk bars (open, high, low, close and volume
as float64 arrays) on a paper account with a 0.2 % commission. Prints the
best of several repeats in bars per second beside the engine's own loop over
the same bars (the strategy and account as concrete types, the snapshots
built beforehand: `kavora._testing.drive_timed`), the two timed in turn so
that a machine whose speed drifts slows both alike, by the wall clock and by
the calling thread's CPU time (which a loaded machine's time slicing does not
inflate; both calls do all their work on the calling thread), the fills, and
the peak memory the run added (tracemalloc sees NumPy's buffers, not the
engine's; the engine's own growth is read from the process's peak RSS around
one run).
"""
import resource
import time

import numpy as np

import kavora as ta
import kavora._testing as hooks

BARS = 1_000_000
REPEATS = 9

rng = np.random.default_rng(7)
close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, BARS)))
spread = np.abs(rng.normal(0.0, 0.002, BARS)) * close
bars = {
    "open": np.concatenate(([close[0]], close[:-1])),
    "high": close + spread,
    "low": close - spread,
    "close": close,
    "volume": rng.uniform(1.0, 10.0, BARS),
}


def wallet():
    w = ta.PaperWallet(1_000_000.0)
    w.set_costs_for("BTC", {"commission": {"percentage": {"rate": 0.002}}})
    return w


def python_built():
    fast, slow = ta.sma(ta.close(), 10), ta.sma(ta.close(), 20)
    up, down = fast.crosses_above(slow), fast.crosses_below(slow)
    return ta.Strategy("BTC").long_on(up, down).short_on(down, up)


def best(strategy):
    """Best wall and best thread-CPU rates (bars per second) of the run and of
    the engine-only drive, taken in turn, and the run's fill count."""
    runs, drives, fills = [], [], 0
    for _ in range(REPEATS):
        w = wallet()
        t, c = time.perf_counter(), time.thread_time()
        r = strategy.run(w, bars)
        runs.append((time.perf_counter() - t, time.thread_time() - c))
        fills = len(r.fills)
        del r
        seconds, _, cpu = hooks.drive_timed(strategy, bars, 1_000_000.0, 0.002)
        drives.append((seconds, cpu))
    rate = lambda times, k: BARS / min(x[k] for x in times)
    return (rate(runs, 0), rate(drives, 0)), (rate(runs, 1), rate(drives, 1)), fills


def main():
    # Memory first, while the process's peak is still the inputs'.
    w = wallet()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    r = ta.ma_crossover("BTC", 10, 20).run(w, bars)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"peak RSS growth of the first run: {(after - before) / 1024:.1f} MiB "
          f"(its equity curve: {8 * BARS / 2**20:.1f} MiB; the five input columns: {40 * BARS / 2**20:.1f} MiB)")
    del r
    for name, s in [("ma_crossover preset", ta.ma_crossover("BTC", 10, 20)), ("Python-built crossover", python_built())]:
        wall, cpu, fills = best(s)
        for clock, (rate, engine) in (("wall", wall), ("CPU", cpu)):
            print(f"{name:24s} {clock:4s} run {rate / 1e6:5.2f} M bars/s   engine-only drive {engine / 1e6:5.2f} M bars/s   "
                  f"ratio {rate / engine:4.2f}   fills {fills}")


if __name__ == "__main__":
    main()
