#!/usr/bin/env python3
"""Compute a handful of indicators and signals from Python over a CSV of daily
bars (time,open,high,low,close,volume; time in Unix milliseconds) and print
the last rows and how often each signal fired.

    python examples/quickstart.py [path/to/bars.csv]
"""
import csv
import math
import pathlib
import sys

import kavora as ta

DEFAULT_CSV = pathlib.Path(__file__).resolve().parent / "data" / "sample_daily.csv"


def load_bars(path):
    """The rows of the file as Atoms: one candle and its time per bar."""
    with open(path, newline="") as f:
        return [
            ta.Atom(
                ta.Candle(float(r["open"]), float(r["high"]), float(r["low"]), float(r["close"]), float(r["volume"])),
                time=int(r["time"]),
            )
            for r in csv.DictReader(f)
        ]


def build():
    """The chains, each an independent object fed the same bars."""
    close = ta.close()
    sma20 = ta.sma(close, 20)
    bands = ta.bollinger(close, 20, 2.0).shared()  # one Bollinger read by several lines
    macd = ta.macd(close, 12, 26, 9).shared()
    indicators = {
        "close": close,
        "sma20": sma20,
        "ema10": ta.ema(close, 10),
        "rsi14": ta.rsi(close, 14),
        "atr14": ta.atr(14),
        "bb_width": (bands.upper() - bands.lower()) / bands.middle(),
        "macd_hist": macd.histogram(),
        "weekly_sma4": ta.latch(ta.resample(5, ta.sma(ta.close(), 4))),
    }
    signals = {
        "above_sma20": close > sma20,
        "rsi_oversold": ta.rsi(close, 14) < 30.0,
        "macd_cross_up": macd.line().crosses_above(macd.signal()),
        "new_20d_high": ta.bars_since_high(ta.high(), 20).eq(0.0),
        "monday": ta.day_of_week().eq(1.0),
    }
    return indicators, signals


def fmt(v):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "-"
    if isinstance(v, bool):
        return "yes" if v else "no"
    return f"{v:.3f}"


def main(argv):
    path = argv[1] if len(argv) > 1 else DEFAULT_CSV
    bars = load_bars(path)
    indicators, signals = build()
    columns = list(indicators) + list(signals)
    rows = []
    fired = dict.fromkeys(signals, 0)
    for atom in bars:
        row = {name: ind.update(atom) for name, ind in indicators.items()}
        for name, sig in signals.items():
            row[name] = sig.update(atom)
            fired[name] += bool(row[name])
        rows.append(row)

    print(f"{len(bars)} bars from {path}")
    width = max(len(c) for c in columns) + 1
    print(f"{'bar':>5} " + " ".join(f"{c:>{width}}" for c in columns))
    for i in range(max(0, len(rows) - 10), len(rows)):
        print(f"{i:>5} " + " ".join(f"{fmt(rows[i][c]):>{width}}" for c in columns))
    print()
    print("warm-up bars: " + ", ".join(f"{n} {ind.warm_up_bars()}" for n, ind in indicators.items()))
    print("signals fired: " + ", ".join(f"{n} {k}" for n, k in fired.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
