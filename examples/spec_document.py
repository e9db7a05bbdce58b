#!/usr/bin/env python3
"""A strategy document from Python: check it, load it, run it against a
paper account and evaluate it into the metrics document with windows.

    python examples/spec_document.py [path/to/strategy.yaml [path/to/bars.csv]]

The document defaults to sma_cross.yaml with its root left as a placeholder;
the CSV holds daily bars: time,open,high,low,close,volume.
"""
import csv
import pathlib
import sys

import kavora as ta

HERE = pathlib.Path(__file__).resolve().parent
SYMBOL = "SAMPLE"
COMMISSION = {"commission": {"percentage": {"rate": 0.002}}}


def load_bars(path):
    with open(path, newline="") as f:
        return [
            ta.Snapshot({SYMBOL: ta.Candle(float(r["open"]), float(r["high"]), float(r["low"]), float(r["close"]),
                                           float(r["volume"]))})
            for r in csv.DictReader(f)
        ]


def main(argv):
    doc_path = pathlib.Path(argv[1]) if len(argv) > 1 else HERE / "sma_cross.yaml"
    csv_path = pathlib.Path(argv[2]) if len(argv) > 2 else HERE / "data" / "sample_daily.csv"
    text = doc_path.read_text()
    if len(argv) <= 1:
        # The symbol becomes a parameter: the check says what it must be.
        text = text.replace(f"root: {SYMBOL}", "root: !pick { symbol: !param SYMBOL }")

    checked = ta.check_spec(text, base_dir=str(doc_path.parent))
    print(checked, checked.param_types)

    spec = ta.load_spec(text, params={"SYMBOL": SYMBOL}, base_dir=str(doc_path.parent))
    print(spec, spec.meta)

    bars = load_bars(csv_path)
    wallet = ta.PaperWallet(10_000.0)
    wallet.set_costs_for(SYMBOL, COMMISSION)
    report = spec.run(wallet, bars)
    print(f"{len(bars)} bars, {len(report.fills)} fills, final equity {report.equity_curve[-1]:.2f}")

    wallet = ta.PaperWallet(10_000.0)
    wallet.set_costs_for(SYMBOL, COMMISSION)
    metrics = spec.evaluate(wallet, bars, windowed=63)
    print("sections:", ", ".join(k for k in metrics if k not in ("windowed", "rolling")))
    print(f"total return {metrics['returns']['total_pct']:.2f} %, sharpe {metrics['risk_adjusted']['sharpe']:.4f}, "
          f"max drawdown {metrics['drawdown']['max_pct']:.2f} %, {metrics['trades']['total']} trades")
    sharpes = [w["metrics"]["risk_adjusted"]["sharpe"] for w in metrics["windowed"]]
    print(f"{len(metrics['windowed'])} quarters, {len(metrics['rolling'])} rolling windows; quarterly sharpe:",
          " ".join("-" if s is None else f"{s:.2f}" for s in sharpes))


if __name__ == "__main__":
    main(sys.argv)
