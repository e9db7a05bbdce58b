"""kavora.metrics and kavora.montecarlo over large inputs, timed from Python.

    PYTHONPATH=build/<dir>/python python3 bench/py_metrics_bench.py

1. Every one-pass statistic of a 10^6-point series, given a float64 NumPy
   array (read in place, then copied once) and the same values as a list
   (converted item by item), next to NumPy's `mean() + std()` of the array.
2. `reconstruct_trades` and `exposure_ratio` over 10^5 fills on 100 symbols.
3. `resample_index_matrix(10**4, 100)`: time, and the peak of traced Python
   memory plus the growth of the process's peak resident set.
Prints the best of several repeats.
"""
import resource
import time
import tracemalloc

import numpy as np

import kavora as ta

m = ta.metrics
N = 1_000_000
REPEATS = 5

rng = np.random.default_rng(11)
returns = rng.normal(0.0005, 0.01, N)
curve = 100.0 * np.cumprod(1.0 + returns)
returns_list = returns.tolist()
curve_list = curve.tolist()


def best(fn, repeats=REPEATS):
    t = float("inf")
    for _ in range(repeats):
        s = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - s)
    return t


SERIES = [
    ("mean_return", lambda r: m.mean_return(r), "r"),
    ("stddev_return", lambda r: m.stddev_return(r), "r"),
    ("best_return", lambda r: m.best_return(r), "r"),
    ("positive_bars_ratio", lambda r: m.positive_bars_ratio(r), "r"),
    ("skewness", lambda r: m.skewness(r), "r"),
    ("annualized_volatility", lambda r: m.annualized_volatility(r, 252.0), "r"),
    ("sharpe", lambda r: m.sharpe(r, 0.0, 252.0), "r"),
    ("sortino", lambda r: m.sortino(r, 0.0, 252.0), "r"),
    ("omega", lambda r: m.omega(r, 0.0), "r"),
    ("total_return", lambda c: m.total_return(c, 100.0), "c"),
    ("cagr", lambda c: m.cagr(c, 100.0, 252.0), "c"),
    ("ulcer_index", lambda c: m.ulcer_index(c), "c"),
    ("ulcer_performance_index", lambda c: m.ulcer_performance_index(c, 100.0, 0.0, 252.0), "c"),
    ("per_bar_returns (builds a list)", lambda c: m.per_bar_returns(c, 100.0), "c"),
]


def main():
    numpy_ref = best(lambda: (returns.mean(), returns.std()))
    print(f"{'statistic, 10^6 points':36} {'array ms':>9} {'x numpy':>8} {'list ms':>9}")
    print(f"{'numpy mean() + std()':36} {numpy_ref * 1e3:9.2f} {1.0:8.2f}")
    for name, fn, kind in SERIES:
        arr, lst = (returns, returns_list) if kind == "r" else (curve, curve_list)
        ta_arr = best(lambda: fn(arr))
        ta_list = best(lambda: fn(lst), 3)
        print(f"{name:36} {ta_arr * 1e3:9.2f} {ta_arr / numpy_ref:8.2f} {ta_list * 1e3:9.2f}")

    syms = [f"S{i:03d}" for i in range(100)]
    fills = []
    pos = dict.fromkeys(syms, 0.0)
    frng = np.random.default_rng(3)
    for bar in range(100_000):
        s = syms[int(frng.integers(100))]
        side = "sell" if pos[s] > 0 and frng.random() < 0.6 else "buy"
        units = float(frng.integers(1, 4))
        pos[s] += units if side == "buy" else -units
        fills.append(ta.Fill(bar, ta.Order(s, side, units, 100.0 + float(frng.normal()))))
    t_rec = best(lambda: m.reconstruct_trades(fills))
    trades = m.reconstruct_trades(fills)
    t_exp = best(lambda: m.exposure_ratio(fills, 100_000))
    t_pf = best(lambda: m.profit_factor(trades))
    print(f"\nreconstruct_trades, 10^5 fills on 100 symbols: {t_rec * 1e3:.1f} ms ({len(trades)} trades)")
    print(f"exposure_ratio over the same fills: {t_exp * 1e3:.1f} ms; profit_factor of the trades: {t_pf * 1e3:.2f} ms")

    mc = ta.montecarlo
    rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t_mat = best(lambda: mc.resample_index_matrix(10**4, 100, seed=1), 3)
    tracemalloc.start()
    rows = mc.resample_index_matrix(10**4, 100, seed=1)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    rss1 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    del rows
    print(f"\nresample_index_matrix(10**4, 100): {t_mat * 1e3:.1f} ms, traced Python peak {peak / 2**20:.1f} MiB, "
          f"peak RSS growth {(rss1 - rss0) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
