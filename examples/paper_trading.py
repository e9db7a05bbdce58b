#!/usr/bin/env python3
"""Trade a paper account by hand, bar by bar: a 20/50 moving-average
crossover with a protective stop, commission and spread from a plain dict;
then save the book, carry it to a fresh wallet and keep trading there.

    python examples/paper_trading.py [path/to/bars.csv]

The CSV holds daily bars: time,open,high,low,close,volume.
"""
import csv
import pathlib
import sys

import kavora as ta

DEFAULT_CSV = pathlib.Path(__file__).resolve().parent / "data" / "sample_daily.csv"
SYMBOL = "SAMPLE"
COSTS = {
    "commission": {"percentage": {"rate": 0.001}},  # 10 bps of the traded value
    "spread": {"bps": {"bps": 2.0}},
}


def load_candles(path):
    with open(path, newline="") as f:
        return [
            ta.Candle(float(r["open"]), float(r["high"]), float(r["low"]), float(r["close"]), float(r["volume"]))
            for r in csv.DictReader(f)
        ]


def new_wallet():
    wallet = ta.PaperWallet(10_000.0, quote_ccy="USD", bar_freq="1d")
    wallet.set_costs_for(SYMBOL, COSTS)
    return wallet


def trade(wallet, candles, fast, slow):
    """Feed each bar; go all in on a fast-over-slow cross, flat on the way back."""
    fills = []
    for candle in candles:
        fills += wallet.update(SYMBOL, candle)
        f, s = fast.update(candle), slow.update(candle)
        if f is None or s is None:
            continue
        held = wallet.position(SYMBOL) > 0
        if f > s and not held:
            wallet.set(SYMBOL, "buy", ta.Size.value_frac(0.95))
            wallet.set_stop(SYMBOL, candle.close * 0.9)
        elif f < s and held:
            wallet.cancel_protective(SYMBOL)
            wallet.close(SYMBOL)
    return fills


def main(argv):
    candles = load_candles(argv[1] if len(argv) > 1 else DEFAULT_CSV)
    half = len(candles) // 2
    fast, slow = ta.sma(ta.close(), 20), ta.sma(ta.close(), 50)

    first = new_wallet()
    fills = trade(first, candles[:half], fast, slow)
    saved = first.snapshot_state()
    print(f"first half: {len(fills)} fills, equity {first.equity:.2f}, saved {len(saved)} bytes of book")

    # Another process would start here: a wallet with the same settings and
    # costs (a snapshot carries only the book), then the saved book.
    second = new_wallet()
    second.restore_state(saved)
    fills += trade(second, candles[half:], fast, slow)

    for order in fills[-4:]:
        print(order)
    paid = sum(o.commission for o in fills)
    print(f"{len(candles)} bars, {len(fills)} fills, commission paid {paid:.2f}")
    print(f"funds {second.funds:.2f}, position {second.position(SYMBOL):.4f}, equity {second.equity:.2f}")


if __name__ == "__main__":
    main(sys.argv)
