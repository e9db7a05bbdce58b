#!/usr/bin/env python3
"""The main job: a strategy document over the sample bars, fed in two
chunks with its state persisted between them, checked against one
uninterrupted run, reported, and rebuilt with the Python builder.

    python examples/main.py [path/to/bars.csv [path/to/state.json]]

The CSV holds daily bars (time in Unix milliseconds, open, high, low,
close, volume); the state file defaults to a temporary one.
"""
import pathlib
import sys
import tempfile

import pandas as pd

import kavora as ta

HERE = pathlib.Path(__file__).resolve().parent
SYMBOL = "SAMPLE"
PERIODS = {"FAST": 10, "SLOW": 20}
COMMISSION = {"commission": {"percentage": {"rate": 0.002}}}


def wallet():
    """A fresh paper account of 10,000 with a 0.2 % commission on the symbol."""
    w = ta.PaperWallet(10_000.0)
    w.set_costs_for(SYMBOL, COMMISSION)
    return w


def fill_rows(report, shift=0):
    return [(f.bar + shift, f.order.side, f.order.units, f.order.price) for f in report.fills]


def main(argv):
    csv_path = pathlib.Path(argv[1]) if len(argv) > 1 else HERE / "data" / "sample_daily.csv"
    state_dir = None if len(argv) > 2 else tempfile.TemporaryDirectory()
    state_path = pathlib.Path(argv[2]) if len(argv) > 2 else pathlib.Path(state_dir.name) / "state.json"

    # 1. The bars: one snapshot per CSV row, stamped with the row's time.
    frame = pd.read_csv(csv_path)
    bars = ta.Snapshot.from_frames({SYMBOL: frame})
    print(f"{len(bars)} bars of {SYMBOL}")

    # 2. The document, checked with its periods still open.
    text = (HERE / "ma_cross.yaml").read_text()
    checked = ta.check_spec(text)
    print("holes:", ", ".join(f"{h.name} ({checked.param_types[h.name]})" for h in checked.holes))

    # 3. Loaded with the periods.
    spec = ta.load_spec(text, params=PERIODS)

    # 4. and 5. Two chunks; the state goes to a file between them and the
    # second chunk runs on a new wallet object (its book comes from the state).
    half = len(bars) // 2
    first, state = spec.run_resumable(wallet(), bars[:half])
    state_path.write_text(state.to_json())
    resumed = ta.RunState(state_path.read_text())
    second, final = spec.run_resumable(wallet(), bars[half:], resume=resumed)
    print(f"chunks: {state} then {final}, state file {state_path.stat().st_size} bytes")

    # 6. The same as one run on a fresh wallet.
    whole = spec.run(wallet(), bars)
    same_curve = first.equity_curve + second.equity_curve == whole.equity_curve
    same_fills = fill_rows(first) + fill_rows(second, half) == fill_rows(whole)
    print(f"resumed == one run: curve {same_curve}, fills {same_fills}")

    # 7. The report, a few metrics and the whole metrics document.
    equity = whole.equity_array
    returns = ta.metrics.per_bar_returns(whole.equity_curve, whole.initial_equity)
    sharpe = ta.metrics.sharpe(returns, 0.0, 252.0)
    print(f"{len(whole.fills)} fills, first {whole.fills[0]}")
    print(f"equity {equity[0]:.2f} -> {equity[-1]:.2f} (low {equity.min():.2f}), "
          f"total return {100 * ta.metrics.total_return(whole.equity_curve, whole.initial_equity):.2f} %, "
          f"sharpe {sharpe:.4f}")
    doc = ta.evaluate_report(whole)
    print(f"evaluate_report: max drawdown {doc['drawdown']['max_pct']:.2f} %, {doc['trades']['total']} trades, "
          f"win rate {doc['trades']['win_rate_pct']:.1f} %")

    # 8. The same rules from the builder, run over the DataFrame.
    fast, slow = ta.sma(ta.close(), PERIODS["FAST"]), ta.sma(ta.close(), PERIODS["SLOW"])
    built = (ta.Strategy(SYMBOL)
             .long_on(fast.crosses_above(slow), fast.crosses_below(slow))
             .short_on(fast.crosses_below(slow), fast.crosses_above(slow)))
    by_builder = built.run(wallet(), frame)
    print(f"builder == document: fills {fill_rows(by_builder) == fill_rows(whole)}, "
          f"curve {by_builder.equity_curve == whole.equity_curve}")

    if state_dir is not None:
        state_dir.cleanup()
    return 0 if same_curve and same_fills and fill_rows(by_builder) == fill_rows(whole) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
