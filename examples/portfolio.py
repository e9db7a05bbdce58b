#!/usr/bin/env python3
"""Several strategies on one account: a cross-sectional basket, a pairs trade
and a trend follower over three symbols, run as one portfolio whose report
splits the account's equity and fills among the children.

The three symbols are made from the sample bars: SAMPLE itself, and two
series that follow it with a slow drift of their own.

    python examples/portfolio.py [path/to/bars.csv]
"""
import math
import pathlib
import sys

import kavora as ta
from quickstart import DEFAULT_CSV, load_bars


def three_symbols(atoms):
    """One dict per bar: SAMPLE, ALT and LAG, each a candle."""
    bars = []
    for i, a in enumerate(atoms):
        c = a.candle
        out = {"SAMPLE": c}
        for name, drift in (("ALT", 1.0 + 0.15 * math.sin(i / 40.0)), ("LAG", 1.0 - 0.1 * math.sin(i / 25.0))):
            out[name] = ta.Candle(c.open * drift, c.high * drift, c.low * drift, c.close * drift, c.volume)
        bars.append(out)
    return bars


def build():
    def close(sym):
        return ta.close(ta.pick(sym))

    # Long the strongest of the three against its 20-bar average, short the weakest.
    momentum = (
        ta.BasketStrategy()
        .scored_by(lambda sym: close(sym) / ta.sma(close(sym), 20) - 1.0)
        .sized_by(lambda sym: ta.value(0.4))
        .top_bottom(1, 1)
    )
    spread = close("SAMPLE") - close("ALT")
    z = ta.zscore(spread, 30)
    pairs = ta.PairsStrategy("SAMPLE", "ALT").long_spread_on(z < -1.5, z > 0.0).short_spread_on(z > 1.5, z < 0.0)
    fast, slow = ta.sma(close("LAG"), 10), ta.sma(close("LAG"), 40)
    trend = ta.Strategy("LAG").long_on(fast.crosses_above(slow), fast.crosses_below(slow))
    return ta.Portfolio().add("momentum", momentum).add("pairs", pairs).add("trend", trend).weights([0.5, 0.3, 0.2])


def main(path):
    bars = three_symbols(load_bars(path))
    portfolio = build()
    print(f"{len(bars)} bars of {', '.join(bars[0])}; {portfolio}")
    report = portfolio.run(ta.PaperWallet(10_000.0), bars)
    att = report.attribution
    for i, name in enumerate(att.names):
        equity = att.child_equity(i)
        fills = sum(1 for f in att.fills if f.child == i)
        print(f"  {name:9s} {equity[0]:9.2f} -> {equity[-1]:9.2f}  {fills:3d} fills")
    crossed = sum(1 for f in att.fills if f.crossed)
    print(f"  account   {report.initial_equity:9.2f} -> {report.equity_curve[-1]:9.2f}  {len(report.fills):3d} fills "
          f"({crossed} child fills crossed between children)")
    rows_add_up = all(abs(sum(row) - e) <= 1e-9 * max(1.0, abs(e)) for row, e in zip(att.equity, report.equity_curve))
    print(f"children add up to the account on every bar: {rows_add_up}")


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_CSV)
