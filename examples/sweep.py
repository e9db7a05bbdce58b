#!/usr/bin/env python3
"""A grid sweep: the crossover of examples/ma_cross.yaml over the sample
bars for every FAST in 5..20:5 and SLOW in 20..60:10, on a paper account of
10,000 with a 0.2 % commission, ranked by the Sharpe ratio; prints the top
five rows.

    python examples/sweep.py [path/to/bars.csv]
"""
import pathlib
import sys

import pandas as pd

import kavora as ta

HERE = pathlib.Path(__file__).resolve().parent
SYMBOL = "SAMPLE"


def main(argv):
    csv_path = pathlib.Path(argv[1]) if len(argv) > 1 else HERE / "data" / "sample_daily.csv"
    frame = pd.read_csv(csv_path)
    bars = ta.Snapshot.from_frames({SYMBOL: frame})
    sweep = ta.optimize((HERE / "ma_cross.yaml").read_text(), bars,
                        grid=[{"FAST": "5..20:5", "SLOW": "20..60:10"}],
                        cash=10_000.0, costs={"commission": {"percentage": {"rate": 0.002}}},
                        metric_names=["sharpe", "total_pct", "max_pct", "total_fills"], best_by="sharpe")
    print(f"{sweep!r} over {len(bars)} bars of {SYMBOL}, best by Sharpe:")
    print(f"  {'FAST':>4} {'SLOW':>4} {'sharpe':>7} {'return %':>9} {'max dd %':>9} {'fills':>6}")
    for row in sweep[:5]:
        m = row.metrics
        print(f"  {row.values['FAST']:>4} {row.values['SLOW']:>4} {m['risk_adjusted.sharpe']:>7.3f} "
              f"{m['returns.total_pct']:>9.2f} {m['drawdown.max_pct']:>9.2f} {m['trades.total_fills']:>6.0f}")
    best = sweep.best
    print(f"best: FAST={best.values['FAST']}, SLOW={best.values['SLOW']}")


if __name__ == "__main__":
    main(sys.argv)
