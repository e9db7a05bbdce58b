"""Multi-symbol strategies from Python: a multi-asset run over a wide universe
and a three-child portfolio over a long run.

    PYTHONPATH=build/<dir>/python python3 bench/py_multi_bench.py

- `MultiAssetStrategy` with RSI(14) factories (long below 30, flat above 70)
  over 500 symbols x 2000 bars of random walks, given as a list of 2000
  `Snapshot` objects of 500 candles each, on a paper account of 10^6. Each of
  the three factories is called once per symbol (counted); the figure is
  bar-symbols per second of the whole `run` call. Beside it the part that is
  not the strategy: the same call with `any_of([])`, which converts the bars
  and marks the account but admits no symbol.
- `Portfolio` of three children over 10^5 bars of three symbols: an SMA(10, 30)
  crossover on A, a pairs strategy on the A - B spread and a multi-asset
  strategy over all three, weights 0.5 / 0.3 / 0.2; bars per second of `run`,
  and the attribution's per-child equity read back.

Best of 3 repeats each.
"""
import time

import numpy as np

import kavora as ta

REPEATS = 3


def walks(n_symbols, n_bars, seed):
    rng = np.random.default_rng(seed)
    return 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, (n_bars, n_symbols)), axis=0))


def snapshot_list(names, closes):
    out = []
    for row in closes:
        s = ta.Snapshot()
        for name, x in zip(names, row.tolist()):
            s.push(name, ta.Atom(ta.Candle(x, x * 1.001, x * 0.999, x, 1.0)))
        out.append(s)
    return out


def best(call):
    times, result = [], None
    for _ in range(REPEATS):
        t = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - t)
    return min(times), result


def multi_asset():
    n_symbols, n_bars = 500, 2000
    names = [f"S{i:03d}" for i in range(n_symbols)]
    bars = snapshot_list(names, walks(n_symbols, n_bars, 11))
    calls = {"enter": 0, "exit": 0, "sizing": 0}

    def counted(kind, make):
        def factory(sym):
            calls[kind] += 1
            return make(sym)

        return factory

    rsi = lambda sym: ta.rsi(ta.close(ta.pick(sym)), 14)  # noqa: E731
    m = ta.MultiAssetStrategy().long_on(counted("enter", lambda s: rsi(s) < 30.0), counted("exit", lambda s: rsi(s) > 70.0))
    m = m.position_sizing(counted("sizing", lambda s: ta.value(0.002)))
    seconds, report = best(lambda: m.run(ta.PaperWallet(1_000_000.0), bars))
    frame_seconds, _ = best(lambda: m.any_of([]).run(ta.PaperWallet(1_000_000.0), bars))
    cells = n_symbols * n_bars
    print(f"multi-asset, {n_symbols} symbols x {n_bars} bars: {seconds * 1e3:.0f} ms, "
          f"{cells / seconds / 1e6:.2f} M bar-symbols/s, {len(report.fills)} fills")
    print(f"  factory calls over {REPEATS} runs: {calls} (once per symbol and run: {n_symbols * REPEATS})")
    print(f"  conversion and marking alone (any_of([])): {frame_seconds * 1e3:.0f} ms "
          f"({frame_seconds / seconds:.0%} of the run)")


def portfolio():
    n_bars = 100_000
    names = ["A", "B", "C"]
    bars = snapshot_list(names, walks(3, n_bars, 5))
    a, b = ta.close(ta.pick("A")), ta.close(ta.pick("B"))
    trend = ta.Strategy("A").long_on(ta.sma(a, 10).crosses_above(ta.sma(a, 30)), ta.sma(a, 10).crosses_below(ta.sma(a, 30)))
    z = ta.zscore(a - b, 50)
    pairs = ta.PairsStrategy("A", "B").long_spread_on(z < -2.0, z > 0.0).short_spread_on(z > 2.0, z < 0.0)
    multi = ta.MultiAssetStrategy().long_on(
        lambda s: ta.rsi(ta.close(ta.pick(s)), 14) < 30.0, lambda s: ta.rsi(ta.close(ta.pick(s)), 14) > 70.0
    ).position_sizing(lambda s: ta.value(0.3))
    p = ta.Portfolio().add("trend", trend).add("pairs", pairs).add("multi", multi).weights([0.5, 0.3, 0.2])
    seconds, report = best(lambda: p.run(ta.PaperWallet(1_000_000.0), bars))
    att = report.attribution
    last = att.equity[-1]
    print(f"portfolio, 3 children x {n_bars} bars: {seconds * 1e3:.0f} ms, {n_bars / seconds / 1e3:.0f} k bars/s, "
          f"{len(report.fills)} account fills, {len(att.fills)} child fills")
    print("  final equity per child: " + ", ".join(f"{n} {v:,.0f}" for n, v in zip(att.names, last))
          + f" (sum {sum(last):,.0f}, curve {report.equity_curve[-1]:,.0f})")


if __name__ == "__main__":
    multi_asset()
    portfolio()
