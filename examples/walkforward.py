#!/usr/bin/env python3
"""A walk-forward: the crossover of examples/ma_cross.yaml over the sample
bars, its FAST x SLOW grid re-optimised on 200 in-sample bars and traded on
the next 50, fold after fold, on a paper account of 10,000 with a 0.2 %
commission; prints each fold's winner and the stitched out-of-sample
composite's total return beside that of the best in-sample point over the
whole history.

    python examples/walkforward.py [path/to/bars.csv]
"""
import pathlib
import sys

import pandas as pd

import kavora as ta

HERE = pathlib.Path(__file__).resolve().parent
SYMBOL = "SAMPLE"
GRID = [{"FAST": "5..20:5", "SLOW": "20..60:10"}]
COSTS = {"commission": {"percentage": {"rate": 0.002}}}


def main(argv):
    csv_path = pathlib.Path(argv[1]) if len(argv) > 1 else HERE / "data" / "sample_daily.csv"
    frame = pd.read_csv(csv_path)
    bars = ta.Snapshot.from_frames({SYMBOL: frame})
    text = (HERE / "ma_cross.yaml").read_text()
    wf = ta.optimize(text, bars, grid=GRID, cash=10_000.0, costs=COSTS, walkforward=(200, 50), best_by="sharpe",
                     metric_names=["sharpe", "total_pct"])
    print(f"{wf!r} over {len(bars)} bars of {SYMBOL}, {wf.prefix_skip} skipped for readiness:")
    print(f"  {'fold':>4} {'in-sample':>11} {'out-of-sample':>13} {'FAST':>4} {'SLOW':>4} {'IS sharpe':>9} "
          f"{'OOS return %':>12}")
    for fold in wf:
        (a, b), (c, d) = fold.is_range, fold.oos_range
        print(f"  {fold.fold:>4} {f'{a}-{b}':>11} {f'{c}-{d}':>13} {fold.values['FAST']:>4} "
              f"{fold.values['SLOW']:>4} {fold.is_metrics['risk_adjusted']['sharpe']:>9.3f} "
              f"{fold.oos_metrics['returns']['total_pct']:>12.2f}")
    # The point that looks best with the whole history in view, over the same
    # out-of-sample bars: the hindsight the walk-forward does without.
    best = ta.optimize(text, bars, grid=GRID, cash=10_000.0, costs=COSTS, best_by="sharpe").best
    start = wf.folds[0].oos_range[0]
    wallet = ta.PaperWallet(10_000.0)
    wallet.set_costs_for(SYMBOL, COSTS)
    curve = ta.load_spec(text, params=best.values).run(wallet, bars).equity_curve
    hindsight = (curve[-1] / curve[start - 1] - 1.0) * 100.0
    composite = wf.composite_metrics["returns"]["total_pct"]
    print(f"walk-forward composite: {composite:.2f} % over {len(wf.composite_equity)} bars")
    print(f"best in-sample point FAST={best.values['FAST']}, SLOW={best.values['SLOW']} over the same bars: "
          f"{hindsight:.2f} %")


if __name__ == "__main__":
    main(sys.argv)
