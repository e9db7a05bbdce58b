"""optimize over the sample bars: the rows, their metrics against single
evaluations, ranking, windows, smoothing, the result classes and the
worker thread's protocol."""
import math
import pathlib
import pickle
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pandas as pd
import pytest

import kavora as ta
import kavora._testing as hooks
from _threads import SIGINT_CHILD_HEAD, counted_during

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC = (ROOT / "examples" / "ma_cross.yaml").read_text()
FRAME = pd.read_csv(ROOT / "examples" / "data" / "sample_daily.csv")
BARS = [ta.Snapshot({"SAMPLE": ta.Atom(ta.Candle(r.open, r.high, r.low, r.close, r.volume), time=int(r.time))})
        for r in FRAME.itertuples()]
GRID = [{"FAST": [5, 10], "SLOW": "20..40:10"}]
POINTS = [{"FAST": f, "SLOW": s} for f in (5, 10) for s in (20, 30, 40)]
CASH = 10_000.0
COSTS = {"commission": {"percentage": {"rate": 0.002}}}


def bits(x):
    return None if x is None else struct.pack("<d", x)


def digest(sweep):
    return [(r.values, {k: bits(v) for k, v in r.metrics.items()}, r.ruin_bar, bits(r.smoothed)) for r in sweep]


def flat(doc):
    return {f"{section}.{name}": value for section, figures in doc.items() if isinstance(figures, dict)
            for name, value in figures.items() if not isinstance(value, (dict, list))}


def test_plan_order_then_ranked():
    s = ta.optimize(DOC, BARS, grid=GRID, cash=CASH)
    assert [r.values for r in s] == POINTS
    assert s.best is None
    assert all(r.smoothed is None and r.support is None and r.demeaned is None for r in s)
    ranked = ta.optimize(DOC, BARS, grid=GRID, cash=CASH, best_by="sharpe")
    assert ranked.best is ranked.rows[0]
    sharpe = [r.metrics["risk_adjusted.sharpe"] for r in ranked]
    assert sharpe == sorted(sharpe, reverse=True)
    assert sorted(map(str, (r.values for r in ranked))) == sorted(map(str, POINTS))


def with_nan_close(bars, at):
    out = list(bars)
    a = bars[at]["SAMPLE"]
    c = a.candle
    out[at] = ta.Snapshot({"SAMPLE": ta.Atom(ta.Candle(c.open, c.high, c.low, math.nan, c.volume), time=a.time)})
    return out


NAN_BARS = with_nan_close(BARS, 250)
SLIPPY = {"commission": {"percentage": {"rate": 0.002}}, "slippage": {"bps": {"bps": 10.0}}}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("bars, costs", [(BARS, COSTS), (NAN_BARS, SLIPPY)], ids=["clean", "nan-close"])
def test_rows_equal_single_evaluations(bars, costs):
    # A figure the document leaves out or writes as null is None in the row,
    # never NaN; every other figure, the costs section's included, is the same
    # number to the bit.
    s = ta.optimize(DOC, bars, grid=GRID, cash=CASH, costs=costs)
    assert len(s.metric_columns) == 68
    for row in s:
        wallet = ta.PaperWallet(CASH)
        wallet.set_costs_for("SAMPLE", costs)
        expect = flat(ta.load_spec(DOC, params=row.values).evaluate(wallet, bars))
        for label, key in s.metric_columns:
            assert bits(row.metrics[label]) == bits(expect.get(key)), (row.values, key)
        assert row.ruin_bar is None and row.ruined is False
        assert row.metrics["costs.total_commission"] > 0.0
    if bars is NAN_BARS:
        assert all(r.metrics["returns.mean_bar"] is None and r.metrics["risk_adjusted.sharpe"] is None for r in s)
        windowed = ta.optimize(DOC, bars, grid=GRID, cash=CASH, windowed=100)
        assert all(not any(isinstance(v, float) and math.isnan(v) for v in r.metrics.values()) for r in windowed)


def test_thread_counts_give_identical_sweeps():
    grid = [{"FAST": "2..12:2", "SLOW": "15..45:5"}]
    runs = [ta.optimize(DOC, BARS, grid=grid, cash=CASH, costs=COSTS, best_by="sharpe", jobs=j) for j in (1, 2, 8)]
    assert digest(runs[0]) == digest(runs[1]) == digest(runs[2])
    assert len(runs[0]) == 42


def test_metric_names_give_canonical_columns():
    s = ta.optimize(DOC, BARS, grid=GRID, metric_names=["sharpe", "drawdown.max_pct", "sharpe"])
    assert s.metric_columns == [("risk_adjusted.sharpe", "risk_adjusted.sharpe"),
                                ("drawdown.max_pct", "drawdown.max_pct"),
                                ("risk_adjusted.sharpe", "risk_adjusted.sharpe")]
    assert list(s.rows[0].metrics) == ["risk_adjusted.sharpe", "drawdown.max_pct"]  # a repeat leaves one key
    assert len(ta.optimize(DOC, BARS, grid=GRID, metric_names=[]).metric_columns) == 68
    with pytest.raises(ta.SpecError, match="^optimize: .*nope"):
        ta.optimize(DOC, BARS, grid=GRID, metric_names=["nope"])
    with pytest.raises(ta.SpecError) as e:
        ta.optimize(DOC, BARS, grid=GRID, best_by="run.bars")
    assert str(e.value).startswith("optimize: best_by `run.bars` names a metric with no built-in direction")


def test_windowed_ranks_on_mean_minus_half_spread():
    s = ta.optimize(DOC, BARS, grid=GRID, cash=CASH, windowed=100, risk_aversion=0.5, best_by="sharpe")
    keys = []
    for row in s:
        assert row.metrics_panel is None and row.metrics_support is None
        values = [w["risk_adjusted"].get("sharpe") for w in row.metrics_windowed]
        values = [v for v in values if v is not None]
        mean = sum(values) / len(values)
        spread = math.sqrt(sum((v - mean) ** 2 for v in values) / len(values))
        assert row.metrics["risk_adjusted.sharpe"] == pytest.approx(mean, rel=1e-12)
        keys.append(mean - 0.5 * spread)
    assert len(s.rows[0].metrics_windowed) == 5
    assert keys == sorted(keys, reverse=True)
    assert ta.optimize(DOC, BARS, grid=GRID).rows[0].metrics_windowed is None


def test_smoothing_fills_smoothed_and_support():
    grid = [{"FAST": [4, 6, 8], "SLOW": [20, 30, 40]}]
    s = ta.optimize(DOC, BARS, grid=grid, best_by="sharpe", smooth="box:1")
    assert all(r.smoothed is not None for r in s)
    assert {r.support for r in s} == {4 / 9, 6 / 9, 1.0}  # corners, edges, centre
    smoothed = [r.smoothed for r in s]
    assert smoothed == sorted(smoothed, reverse=True)


def test_no_document_message_has_one_prefix():
    with pytest.raises(ta.SpecError) as e:
        ta.optimize(DOC, [], grid=GRID, windowed=10)
    assert str(e.value) == ("optimize: first grid point produced no metrics document \u2014 the strategy may not run "
                            "over the provided data (empty snapshot stream?)")


def test_sweep_and_row_classes():
    s = ta.optimize(DOC, BARS, grid=[{"FAST": [5, 10, 15], "SLOW": [20, 30, 40, 50]}], metric_names=["sharpe"],
                    best_by="sharpe")
    assert repr(s) == "Sweep(rows=12, columns=2)"
    assert repr(s[0]) == "SweepRow(axes=2, metrics=1)"
    rows = s.rows
    assert len(s) == len(rows) == 12
    assert list(s) == rows and all(a is b for a, b in zip(s, rows))
    assert s[-1] is rows[-1] and s[0] is s.best
    assert s[0:2] == rows[0:2] and s[0:2] is not s[0:2]
    assert s.rows is not s.rows
    with pytest.raises(IndexError):
        s[12]
    with pytest.raises(TypeError):
        s["FAST"]
    assert s.columns == ["FAST", "SLOW"] and s.columns is not s.columns
    assert s.shrunk is False and s.shrinkage is None and s.independent_searches is None
    assert s.member_winners == {} and s.departed == []
    assert s[0].values is not s[0].values and s[0].values == s[0].values
    for cls, obj in ((ta.Sweep, s), (ta.SweepRow, s[0])):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            pickle.dumps(obj)
        assert cls.__doc__ in (None, "")
        assert cls.__module__ == "kavora"
    for name in ("ruined", "support", "demeaned", "ruin_bar", "smoothed", "metrics_panel", "metrics_support",
                 "metrics_windowed", "metrics_panel_windowed"):
        assert getattr(ta.SweepRow, name).__doc__, name
    for name in ("shrunk", "departed", "shrinkage", "member_winners", "independent_searches"):
        assert getattr(ta.Sweep, name).__doc__, name
    with pytest.raises(AttributeError):
        s.rows = []


def test_two_subgrids_and_an_unranked_ruined_sweep():
    s = ta.optimize(DOC, BARS, grid=[{"FAST": [5, 6], "SLOW": 30}, {"FAST": 7, "SLOW": [20, 25]}])
    assert s.columns == ["FAST", "SLOW"]
    assert [r.values for r in s] == [{"FAST": 5, "SLOW": 30}, {"FAST": 6, "SLOW": 30}, {"FAST": 7, "SLOW": 20},
                                     {"FAST": 7, "SLOW": 25}]
    with_x = DOC + "  x: !param { key: X, default: 0 }\n"   # a placeholder only the second subgrid sets
    other = ta.optimize(with_x, BARS, grid=[{"FAST": [5, 6], "SLOW": 30}, {"SLOW": [20, 25], "X": 1}],
                        params={"FAST": 3})
    assert other.columns == ["FAST", "SLOW", "X"]
    assert other.rows[0].values == {"FAST": 5, "SLOW": 30, "X": None}
    # Ruin on every row: a ranked sweep still has its first row as the best.
    ruined = ta.optimize(DOC, BARS, grid=GRID, cash=CASH, leverage=100.0, best_by="sharpe")
    assert all(r.ruined for r in ruined) and ruined.best is ruined.rows[0]
    assert [r.values for r in ruined] == POINTS


@pytest.mark.parametrize("best, winner, departs", [
    ([10, 20], [10, 20], False),
    ([10, 20], [10.0, 20], True),   # 10 and 10.0 differ as JSON values
    ([10, None], [10, 20], True),
    ([10, 20], [10], True),
    ([None, "a"], [None, "a"], False),
])
def test_departed_compares_json_values(best, winner, departs):
    assert hooks.sweep_departed(best, [("M", winner)]) == (["M"] if departs else [])


def test_other_threads_run_during_a_sweep():
    grid = [{"FAST": "2..30", "SLOW": "31..60"}]
    s, during = counted_during(lambda: ta.optimize(DOC, BARS, grid=grid, jobs=2))
    assert len(s) == 29 * 30
    assert during > 1000


CHILD = SIGINT_CHILD_HEAD + textwrap.dedent(
    """
    try:
        ta.optimize(doc, bars, grid=[{"FAST": "2..100", "SLOW": "101..400"}], jobs=2)
        print("finished")
    except KeyboardInterrupt:
        print("KeyboardInterrupt", time.perf_counter() - sent[0])
    print("after", len(ta.optimize(doc, bars[:200], grid=[{"FAST": 3, "SLOW": 5}])))
    """
)


def test_ctrl_c_stops_a_long_sweep():
    out = subprocess.run([sys.executable, "-c", CHILD, str(ROOT / "examples" / "ma_cross.yaml")],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split("\n")
    word, latency = lines[0].split()
    assert word == "KeyboardInterrupt"
    # 20 ms of polling plus the two points running (each a few ms on 2e4 bars); the bound
    # is far above that, even on a loaded machine, and guards a sweep that runs to its end
    # (minutes).
    assert float(latency) < 30.0, latency
    assert lines[1] == "after 1"
