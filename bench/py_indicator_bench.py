"""Cost of driving indicators from Python: one `update` call, and `feed`
throughput over 10^6 bars.

    PYTHONPATH=build/<dir>/python python3 bench/py_indicator_bench.py

Prints nanoseconds per call for `update` (best of several repeats, from a
warm chain), then nanoseconds per bar for `feed` over 10^6 bars of a random
walk (best of three passes, each on a fresh chain, conversion and output
container included), next to the same chain driven bar by bar from a Python
loop.
"""
import time
import timeit

import numpy as np

import kavora as ta

N = 1_000_000


def data():
    rng = np.random.default_rng(11)
    close = 100 + np.cumsum(rng.normal(0, 1, N))
    return {
        "open": close + rng.normal(0, 0.3, N),
        "high": close + rng.uniform(0, 1, N),
        "low": close - rng.uniform(0, 1, N),
        "close": close,
        "volume": rng.uniform(1, 10, N),
    }


def update_cases():
    candle = ta.Candle(1.0, 2.0, 0.5, 1.5, 10.0)
    atom = ta.Atom(candle, time=0)
    snap = {"BTC": candle}
    cases = [
        ("close().update(candle)", ta.close(), candle),
        ("close().update(atom)", ta.close(), atom),
        ("identity().update(1.5)", ta.identity(), 1.5),
        ("close().lag(3).update(candle)  (fused)", ta.close().lag(3), candle),
        ("(close() - close().lag()).update(candle)", ta.close() - ta.close().lag(), candle),
        ("close().rolling_max(20).gt(close()).update(candle)  (Signal)", ta.close().rolling_max(20).gt(ta.close()),
         candle),
        ("close(source=pick('BTC')).update(dict)", ta.close(source=ta.pick("BTC")), snap),
        ("value(2.0).update(candle)  (constant)", ta.value(2.0), candle),
    ]
    if hasattr(ta, "macd"):
        cases.append(("macd(close(), 12, 26, 9).update(candle)  (dict out)", ta.macd(ta.close(), 12, 26, 9), candle))
    return cases


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def feed_cases(cols):
    import pandas as pd
    import polars as pl

    frame_pd = pd.DataFrame(cols)
    frame_pl = pl.DataFrame(cols)
    close = cols["close"]
    lists = {"close": list(close)}
    cases = [
        ("identity().feed(ndarray)", ta.identity, close),
        ("identity().rolling_max(20).feed(ndarray)", lambda: ta.identity().rolling_max(20), close),
        ("identity().feed(list)", ta.identity, list(close)),
        ("close().feed(dict of ndarrays)", ta.close, cols),
        ("close().feed(dict of lists, close only)", ta.close, lists),
        ("(close() - close().lag()).feed(dict)", lambda: ta.close() - ta.close().lag(), cols),
        ("typical().rolling_max(20).feed(pandas)", lambda: ta.typical().rolling_max(20), frame_pd),
        ("typical().rolling_max(20).feed(polars)", lambda: ta.typical().rolling_max(20), frame_pl),
        ("(close() + value(1).abs()).feed(dict)  (atom root, per row)", lambda: ta.close() + ta.value(1).abs(), cols),
        ("close().gt(open()).feed(dict)  (Signal)", lambda: ta.close().gt(ta.open()), cols),
    ]
    if hasattr(ta, "macd"):
        cases.append(("macd(identity(), 12, 26, 9).feed(ndarray)  (3 lines)",
                      lambda: ta.macd(ta.identity(), 12, 26, 9), close))
    return cases


def main():
    print(f"{'update call':<64}  ns/call")
    for name, ind, sample in update_cases():
        for _ in range(50):
            ind.update(sample)
        timer = timeit.Timer("u(s)", globals={"u": ind.update, "s": sample})
        number, _ = timer.autorange()
        best = min(timer.repeat(repeat=7, number=number)) / number
        print(f"{name:<64}  {best * 1e9:7.1f}")

    cols = data()
    print()
    print(f"{'feed over 10^6 bars':<64}  ns/bar")
    for name, make, inp in feed_cases(cols):
        t = best_of(lambda: make().feed(inp))
        print(f"{name:<64}  {t / N * 1e9:7.1f}")

    candles = [ta.Candle(*row) for row in zip(cols["open"], cols["high"], cols["low"], cols["close"],
                                                 cols["volume"])]

    def loop():
        u = ta.close().lag().update
        for c in candles:
            u(c)

    t = best_of(loop)
    print(f"{'Python loop of close().lag().update(candle), for reference':<64}  {t / N * 1e9:7.1f}")


if __name__ == "__main__":
    main()
