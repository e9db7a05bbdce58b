#!/usr/bin/env python3
"""Wide bars: what a bar of many symbols costs a run, beside vectorbt.

    PYTHONPATH=build/bench/python python3 bench/wide_compare.py
    PYTHONPATH=build/bench/python python3 bench/wide_compare.py --rounds 3 --quick   # N = 50 and 200 only

Seeded geometric random walks; every bar list is made before the clock
starts (the runs are timed over prebuilt input), and each figure is the best
of `--rounds` interleaved turns.

- The one-symbol document: the SMA(10, 20) stop-and-reverse crossover rooted
  at S000 over 2,520 bars, once over bars that hold S000 alone and once over
  bars of 500 symbols (S000 and 499 the document never reads). The walk of
  S000 is the same in both, so are the fills and the final equity (checked).
  The figure that matters is the cost of an unread entry: the difference of
  the two runs per bar, divided by 499.
- Multi-asset: `MultiAssetStrategy` with an RSI(14) rule (enter below 30,
  exit above 70, value fraction 1/N each) on a paper account of 10^6.
- Basket: a top-10 / bottom-10 momentum document (score `!roc` over 60
  bars, `!value 0.05` each, rebalanced every bar).
- Both at N = 50, 200, 500 symbols x T = 2,520 bars and at N = 50 x T =
  25,200, in ns per symbol-bar, beside vectorbt's grouped `from_orders`
  (cash shared, target percents, orders at the open) on the same work: the
  orders kavora's run made, as target percents on the bars it filled them.
  The orders vectorbt fills and their sizes are checked against kavora's
  fills. vectorbt is left out when it is not installed.
- The cost of a fill, multi-asset at N = 50 and 500: the run less the same
  run with an entry that never holds (the same indicators, no order), per
  fill made.
"""
import argparse
import os
import platform
import sys
import time

import numpy as np

import kavora as ta
from run_digest import SMA_CROSS as SMA_DOCUMENT

CASH = 1_000_000.0
BASKET_DOCUMENT = """
selection: !top_bottom {longs: 10, shorts: 10}
score: !roc {source: !close, period: 60}
sizing: !value 0.05
"""
BASKET_WEIGHT = 0.05
# Twenty names at 5 % are a gross of 1.0 of the equity at the open; the cap
# leaves room for a bar's moves, so no order is cut to fit (vectorbt's
# target percents are not).
BASKET_GROSS = 2.0
SIZES = [(50, 2520), (200, 2520), (500, 2520), (50, 25200)]


def walks(n, t, seed):
    """Closes of n independent walks over t bars: column k is the same walk
    whatever n is (each column has its own seeded stream)."""
    out = np.empty((t, n))
    for k in range(n):
        rng = np.random.default_rng([seed, k])
        out[:, k] = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, t)))
    return out


def candles(closes, seed):
    """Open, high, low, close arrays around the closes (open inside [low, high])."""
    rng = np.random.default_rng(seed)
    prev = np.vstack([closes[:1], closes[:-1]])
    opens = prev * (1.0 + rng.normal(0.0, 0.002, closes.shape))
    highs = np.maximum(opens, closes) * (1.0 + np.abs(rng.normal(0.0, 0.003, closes.shape)))
    lows = np.minimum(opens, closes) * (1.0 - np.abs(rng.normal(0.0, 0.003, closes.shape)))
    return opens, highs, lows, closes


def bar_list(names, ohlc):
    """One Snapshot {symbol: Candle} per bar."""
    o, h, lo, c = (a.tolist() for a in ohlc)
    out = []
    for i in range(len(o)):
        oi, hi, li, ci = o[i], h[i], lo[i], c[i]
        out.append(ta.Snapshot({names[k]: ta.Candle(oi[k], hi[k], li[k], ci[k], 1.0) for k in range(len(names))}))
    return out


def timed(call):
    t0 = time.perf_counter()
    result = call()
    return time.perf_counter() - t0, result


def best_of(contestants, rounds):
    """{name: (best seconds, last result)}, the contestants run in turns."""
    best = {name: (float("inf"), None) for name in contestants}
    for _ in range(rounds):
        for name, call in contestants.items():
            seconds, result = timed(call)
            if seconds < best[name][0]:
                best[name] = (seconds, result)
    return best


# ---- the one-symbol document over narrow and wide bars


def one_symbol(rounds, t=2520, wide=500):
    names = [f"S{k:03d}" for k in range(wide)]
    ohlc = candles(walks(wide, t, 17), 18)
    narrow_bars = bar_list(names[:1], tuple(a[:, :1] for a in ohlc))
    wide_bars = bar_list(names, ohlc)
    spec = ta.load_spec(f"root: S000\n{SMA_DOCUMENT}", kind="single")
    runs = best_of({"narrow": lambda: spec.run(ta.PaperWallet(CASH), narrow_bars),
                    "wide": lambda: spec.run(ta.PaperWallet(CASH), wide_bars)}, rounds)
    (narrow_s, narrow), (wide_s, wide_r) = runs["narrow"], runs["wide"]
    same = ([(f.bar, f.order.side, f.order.price, f.order.units) for f in narrow.fills] ==
            [(f.bar, f.order.side, f.order.price, f.order.units) for f in wide_r.fills]
            and narrow.equity_curve[-1] == wide_r.equity_curve[-1])
    per_entry = (wide_s - narrow_s) / t / (wide - 1) * 1e9
    print(f"\none-symbol SMA(10, 20) document, {t:,} bars ({len(narrow.fills)} fills, "
          f"final equity {narrow.equity_curve[-1]:,.2f}; wide run the same: {same})")
    print("| bars of | run (ms) | µs a bar | ns per unread entry |")
    print("|---|---|---|---|")
    print(f"| 1 symbol | {narrow_s * 1e3:.2f} | {narrow_s / t * 1e6:.2f} | — |")
    print(f"| {wide} symbols | {wide_s * 1e3:.1f} | {wide_s / t * 1e6:.2f} | {per_entry:.1f} |")
    return same


# ---- multi-asset and basket beside vectorbt


def multi_asset(n, rsi_limit=30.0):
    rsi = lambda s: ta.rsi(ta.close(ta.pick(s)), 14)  # noqa: E731
    return (ta.MultiAssetStrategy().long_on(lambda s: rsi(s) < rsi_limit, lambda s: rsi(s) > 70.0)
            .position_sizing(lambda s: ta.value(1.0 / n)))


def target_orders(fills, names, t, weight):
    """kavora's fills as vectorbt's input: on each bar a symbol filled, its
    target percent after the fill (weight long, -weight short, 0 flat); NaN
    elsewhere. Also the fills' quantities by (bar, symbol), signed."""
    column = {name: k for k, name in enumerate(names)}
    size = np.full((t, len(names)), np.nan)
    held = np.zeros(len(names))
    quantities = {}
    for f in fills:
        k = column[f.order.symbol]
        q = f.order.signed_units
        held[k] += q
        size[f.bar, k] = 0.0 if abs(held[k]) < 1e-8 else np.sign(held[k]) * weight
        quantities[(f.bar, k)] = quantities.get((f.bar, k), 0.0) + q
    return size, quantities


def vectorbt_contestant(vbt, pd, opens, size):
    price = pd.DataFrame(opens)
    orders = pd.DataFrame(size)

    def run():
        return vbt.Portfolio.from_orders(price, size=orders, size_type="targetpercent", group_by=True,
                                         cash_sharing=True, call_seq="auto", init_cash=CASH, freq="1D")

    run()  # compiled before the clock starts
    return run


def vectorbt_check(pf, quantities):
    """The orders vectorbt filled against kavora's fills: (same count, the
    largest relative difference of a size)."""
    rec = pf.orders.records
    worst = 0.0
    for bar, col, q, side in zip(rec["idx"], rec["col"], rec["size"], rec["side"]):
        ours = quantities.get((int(bar), int(col)))
        if ours is None:
            return False, float("inf")
        theirs = q if side == 0 else -q
        worst = max(worst, abs(theirs - ours) / max(abs(ours), 1e-300))
    return len(rec) == len(quantities), worst


def wide_runs(sizes, rounds, vbt, pd):
    rows = []
    basket = ta.load_spec(BASKET_DOCUMENT, kind="basket")
    for n, t in sizes:
        names = [f"S{k:03d}" for k in range(n)]
        ohlc = candles(walks(n, t, 29), 30)
        bars = bar_list(names, ohlc)
        contestants = {"multi": lambda: multi_asset(n).run(ta.PaperWallet(CASH), bars),
                       "basket": lambda: basket.run(ta.PaperWallet(CASH, max_gross=BASKET_GROSS), bars)}
        first = {name: call() for name, call in contestants.items()}
        inputs = {"multi": target_orders(first["multi"].fills, names, t, 1.0 / n),
                  "basket": target_orders(first["basket"].fills, names, t, BASKET_WEIGHT)}
        if vbt is not None:
            for name in ("multi", "basket"):
                contestants["vbt " + name] = vectorbt_contestant(vbt, pd, ohlc[0], inputs[name][0])
        best = best_of(contestants, rounds)
        for name in ("multi", "basket"):
            seconds, report = best[name]
            row = {"what": name, "n": n, "t": t, "seconds": seconds, "fills": len(report.fills),
                   "final": report.equity_curve[-1]}
            if vbt is not None:
                vseconds, pf = best["vbt " + name]
                same, worst = vectorbt_check(pf, inputs[name][1])
                row.update(vbt_seconds=vseconds, vbt_orders=len(pf.orders.records), same=same, worst=worst)
            rows.append(row)
            print(f"  {name} N={n} T={t}: {seconds:.3f} s, {len(report.fills)} fills"
                  + (f"; vectorbt {row['vbt_seconds']:.3f} s, {row['vbt_orders']} orders, same {same}, "
                     f"sizes within {worst:.1e}" if vbt is not None else ""), flush=True)
    return rows


def print_wide_table(rows, vectorbt):
    print("\n| run | N × T | kavora (s) | ns per symbol-bar | fills |"
          + (" vectorbt `from_orders` (s) | its ns per symbol-bar | vectorbt / kavora | same orders |"
             if vectorbt else ""))
    print("|---|---|---|---|---|" + ("---|---|---|---|" if vectorbt else ""))
    for r in rows:
        cells = r["n"] * r["t"]
        line = (f"| {'multi-asset RSI(14)' if r['what'] == 'multi' else 'basket top/bottom 10'} "
                f"| {r['n']} × {r['t']:,} | {r['seconds']:.3f} | {r['seconds'] / cells * 1e9:.0f} | {r['fills']:,} |")
        if vectorbt:
            line += (f" {r['vbt_seconds']:.3f} | {r['vbt_seconds'] / cells * 1e9:.0f} "
                     f"| {r['vbt_seconds'] / r['seconds']:.2f}× | {'yes' if r['same'] else 'no'} "
                     f"({r['worst']:.0e}) |")
        print(line)


# ---- the cost of a fill


def fill_cost(rounds, t=2520, sizes=(50, 500)):
    print("\n| N | run (s) | without orders (s) | fills | µs a fill |")
    print("|---|---|---|---|---|")
    for n in sizes:
        names = [f"S{k:03d}" for k in range(n)]
        bars = bar_list(names, candles(walks(n, t, 29), 30))
        best = best_of({"run": lambda: multi_asset(n).run(ta.PaperWallet(CASH), bars),
                        "none": lambda: multi_asset(n, rsi_limit=-1.0).run(ta.PaperWallet(CASH), bars)}, rounds)
        (run_s, report), (none_s, quiet) = best["run"], best["none"]
        assert len(quiet.fills) == 0
        fills = len(report.fills)
        print(f"| {n} | {run_s:.3f} | {none_s:.3f} | {fills:,} | {(run_s - none_s) / fills * 1e6:.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="N = 50 and 200 at T = 2,520 only")
    args = parser.parse_args()
    try:
        import pandas as pd
        import vectorbt as vbt
    except ImportError:
        vbt, pd = None, None
    print(f"{platform.machine()}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}, "
          f"Python {platform.python_version()}, NumPy {np.__version__}"
          + (f", vectorbt {vbt.__version__}" if vbt is not None else ", vectorbt not installed"))
    same = one_symbol(args.rounds)
    sizes = SIZES[:2] if args.quick else SIZES
    rows = wide_runs(sizes, args.rounds, vbt, pd)
    print_wide_table(rows, vbt is not None)
    fill_cost(args.rounds)
    print(f"\nload at the end {os.getloadavg()[0]:.1f}")
    ok = same and all(r.get("same", True) for r in rows)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
