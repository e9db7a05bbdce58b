"""optimize(walkforward=) over one stream: the composite against the
winners' own runs stitched by hand, thread counts, the result classes, and
Ctrl-C on the worker thread."""
import pickle
import struct
import subprocess
import sys
import textwrap
import pathlib

import pandas as pd
import pytest

import kavora as ta
from _threads import SIGINT_CHILD_HEAD

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC = (ROOT / "examples" / "ma_cross.yaml").read_text()
FRAME = pd.read_csv(ROOT / "examples" / "data" / "sample_daily.csv")
BARS = [ta.Snapshot({"SAMPLE": ta.Atom(ta.Candle(r.open, r.high, r.low, r.close, r.volume), time=int(r.time))})
        for r in FRAME.itertuples()]
GRID = [{"FAST": "4..12:4", "SLOW": "20..40:10"}]
CASH = 10_000.0
COSTS = {"commission": {"percentage": {"rate": 0.002}}}


def bits(x):
    return None if x is None else struct.pack("<d", x)


def walk(wf, **kw):
    kw.setdefault("grid", GRID)
    kw.setdefault("best_by", "sharpe")
    return ta.optimize(DOC, BARS, cash=CASH, costs=COSTS, walkforward=wf, **kw)


def own_run(values):
    wallet = ta.PaperWallet(CASH)
    wallet.set_costs_for("SAMPLE", COSTS)
    return ta.load_spec(DOC, params=values).run(wallet, BARS)


def fill_row(f, bar):
    o = f.order
    return (bar, o.symbol, o.side, bits(o.units), bits(o.price))


def held_before(fills, bar):
    """The signed units the fills before `bar` leave."""
    units = 0.0
    for f in fills:
        if f.bar < bar:
            units = units + f.order.units if f.order.side == "buy" else units - f.order.units
            units = 0.0 if abs(units) <= 1e-8 else units
    return units


def boundary(units, close, bar):
    """A market fill of `units` at `close` under COSTS, and what it takes from the equity."""
    fee = abs(units) * close * COSTS["commission"]["percentage"]["rate"]
    return (bar, "SAMPLE", "buy" if units > 0 else "sell", bits(abs(units)), bits(close)), -fee


@pytest.mark.parametrize("wf", [(200, 50), (200, 50, 10)])
def test_composite_is_one_deployment_of_the_winners(wf):
    # Each fold's winner takes over flat: what it holds as its window opens is
    # bought at the close before it, what it holds at the window's last bar is
    # sold at that close (the last fold keeps its own), each paying its
    # commission; the folds' documents are these pieces.
    w = walk(wf)
    embargo = wf[2] if len(wf) == 3 else 0
    assert (w.is_bars, w.oos_bars, w.embargo_bars) == (wf[0], wf[1], embargo)
    assert w.prefix_skip == 41  # SLOW 40 and one bar for the crossing
    assert w.folds[-1].oos_range[1] == len(BARS)
    equity, fills, level, boundary_fees, last_units = [], [], CASH, 0, 0.0
    for k, fold in enumerate(w):
        a, b = fold.is_range
        c, d = fold.oos_range
        assert (a, b) == (41 + 50 * k, 41 + 50 * k + 200) and c == b + embargo
        report = own_run(fold.values)
        curve = report.equity_curve
        before = curve[c - 1]
        scale = level / before if before > 0.0 else 1.0
        offset = len(equity)
        piece = curve[c:d]
        opening = held_before(report.fills, c)
        if opening != 0.0:
            row, change = boundary(opening, BARS[c - 1]["SAMPLE"].candle.close, offset)
            fills.append(row)
            piece = [e + change for e in piece]
            boundary_fees += 1
        fills += [fill_row(f, offset + f.bar - c) for f in report.fills if c <= f.bar < d]
        closing = held_before(report.fills, d)
        if k + 1 < len(w) and closing != 0.0:
            row, change = boundary(-closing, BARS[d - 1]["SAMPLE"].candle.close, offset + d - c - 1)
            fills.append(row)
            piece[-1] += change
            boundary_fees += 1
        last_units = closing
        equity += [e * scale for e in piece]
        level = equity[-1]
        assert fold.oos_metrics["run"]["bars"] == d - c
        assert fold.is_metrics["run"]["bars"] == b - a
    assert boundary_fees >= 2
    assert [bits(x) for x in w.composite_equity] == [bits(x) for x in equity]
    assert [fill_row(f, f.bar) for f in w.composite_fills] == fills
    # The fills balance: what the composite holds at the end is the last fold's own.
    net = 0.0
    for f in w.composite_fills:
        net += f.order.units if f.order.side == "buy" else -f.order.units
    assert net == pytest.approx(last_units, abs=1e-9)
    # Its trades are the folds' trades pooled.
    t = w.composite_metrics["trades"]
    folds = [f.oos_metrics["trades"] for f in w]
    for key in ("total", "wins", "losses", "flat", "long_trades", "short_trades", "total_fills"):
        assert t[key] == sum(f[key] for f in folds), key
    assert t["largest_loss"] == min(f["largest_loss"] for f in folds if "largest_loss" in f)
    assert t["largest_win"] == max(f["largest_win"] for f in folds if "largest_win" in f)
    assert t["max_bars"] == max(f["max_bars"] for f in folds if "max_bars" in f)
    assert t["min_bars"] == min(f["min_bars"] for f in folds if "min_bars" in f)
    assert w.composite_metrics["run"]["bars"] == len(equity)
    assert w.composite_metrics["returns"]["total_pct"] == pytest.approx((equity[-1] / CASH - 1.0) * 100.0,
                                                                        rel=1e-12)


def test_unranked_and_smoothed_folds():
    # Without best_by: the first grid point every fold, no smoothing record.
    plain = ta.optimize(DOC, BARS, grid=GRID, cash=CASH, walkforward=(200, 50), smooth="box:1")
    assert all(f.values == {"FAST": 4, "SLOW": 20} for f in plain)
    assert all(f.is_smoothed is None and f.is_support is None for f in plain)
    smoothed = walk((200, 50), smooth="box:1")
    assert all(f.is_smoothed is not None and 0.0 < f.is_support <= 1.0 for f in smoothed)


def digest(w):
    return ([bits(x) for x in w.composite_equity], [fill_row(f, f.bar) for f in w.composite_fills],
            [(f.fold, f.values, f.is_range, f.oos_range, bits(f.is_smoothed)) for f in w],
            [(f.is_metrics, f.oos_metrics) for f in w], w.composite_metrics, w.prefix_skip)


def test_thread_counts_give_identical_results():
    grid = [{"FAST": "2..12:2", "SLOW": "15..45:5"}]
    runs = [walk((150, 50, 5), grid=grid, jobs=j, smooth="triangle:2") for j in (1, 2, 8)]
    assert digest(runs[0]) == digest(runs[1]) == digest(runs[2])
    assert len(runs[0]) >= 5


def test_result_protocol_and_reprs():
    w = walk([200, 50, 10])  # a list of three ints
    n = len(w)
    assert n == len(w.folds) == 5
    assert repr(w) == "WalkForwardResult(folds=5, is=200, oos=50, embargo=10)"
    assert repr(walk((200, 50))).endswith("embargo=0)")
    f0 = w[0]
    assert repr(f0) == f"WalkForwardFold(fold=0, is=({f0.is_range[0]}, {f0.is_range[1]}), " \
                       f"oos=({f0.oos_range[0]}, {f0.oos_range[1]}))"
    assert repr(f0) == "WalkForwardFold(fold=0, is=(41, 241), oos=(251, 291))"
    # Fresh lists of the same fold objects.
    a, b = w.folds, w.folds
    assert a is not b and all(x is y for x, y in zip(a, b))
    assert w[-1] is a[-1] and w[-1].fold == n - 1
    assert w[1:3] == a[1:3] and isinstance(w[1:3], list) and len(w[1:3]) == 2
    assert list(iter(w)) == a
    with pytest.raises(IndexError):
        w[n]
    with pytest.raises(TypeError):
        w["x"]
    # Every read converts afresh.
    eq = w.composite_equity
    eq.append(0.0)
    assert len(w.composite_equity) == len(eq) - 1
    for name in ("composite_fills", "composite_metrics", "columns", "metric_columns"):
        assert getattr(w, name) is not getattr(w, name)
    for name in ("values", "is_metrics", "oos_metrics"):
        x = getattr(f0, name)
        assert x == getattr(f0, name) and x is not getattr(f0, name)
    assert w.columns == ["FAST", "SLOW"] and w.cash == CASH
    assert isinstance(f0.is_range, tuple) and isinstance(w.composite_fills[0], ta.Fill)
    assert len(w.metric_columns) == 68 and all(x == y for x, y in w.metric_columns)
    assert "own units, prices and commissions" in type(w).composite_fills.__doc__
    # Read-only, no constructor, no pickling.
    for cls in (ta.WalkForwardResult, ta.WalkForwardFold):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(AttributeError):
        w.cash = 1.0
    with pytest.raises(AttributeError):
        f0.fold = 3
    with pytest.raises(TypeError):
        pickle.dumps(w)
    with pytest.raises(TypeError):
        pickle.dumps(f0)


def test_a_column_of_another_subgrid_is_none():
    grid = [{"FAST": [5, 10], "SLOW": 30}, {"FAST": 5, "SLOW": [35, 40], "EXTRA": [1, 2]}]
    text = DOC + "  extra: !param { key: EXTRA, default: 0 }\n"
    w = ta.optimize(text, BARS, cash=CASH, costs=COSTS, walkforward=(200, 50), grid=grid, best_by="sharpe")
    assert w.columns == ["EXTRA", "FAST", "SLOW"]
    seen = {f.values["EXTRA"] is None for f in w}
    for f in w:
        assert list(f.values) == ["EXTRA", "FAST", "SLOW"]
        if f.values["SLOW"] == 30:
            assert f.values["EXTRA"] is None
        else:
            assert f.values["EXTRA"] in (1, 2)
    assert True in seen


@pytest.mark.parametrize("wf, message", [
    ((100, 100, 100), "walkforward: embargo (100 bars) >= OS (100 bars) \u2014 the entire out-of-sample window "
                      "would be embargoed"),
    ((400, 100), "walkforward: one IS+OOS fold (400+100 = 500 bars) doesn't fit into the usable range (459 bars, "
                 "after skipping 41 for readiness) \u2014 shrink the windows or extend the input"),
])
def test_layout_errors_carry_one_prefix(wf, message):
    with pytest.raises(ta.SpecError) as e:
        walk(wf)
    assert str(e.value) == message


def test_worker_errors():
    with pytest.raises(ta.SpecError) as e:
        ta.optimize(DOC, [], grid=GRID, walkforward=(10, 5))
    assert str(e.value).startswith("walkforward: prefix skip (41 bars) is >= total bars (0)")
    with pytest.raises(ta.SpecError) as e:
        walk((200, 50), best_by="run.bars")
    assert str(e.value).startswith("walkforward: best_by `run.bars` names a metric with no built-in direction")
    with pytest.raises(ta.SpecError, match="^walkforward: .*nope"):
        walk((200, 50), metric_names=["nope"])
    with pytest.raises(ta.SpecError, match="^walkforward: "):
        ta.optimize(DOC, BARS, grid=GRID, walkforward=(200, 50), kind="pairs")


CHILD = SIGINT_CHILD_HEAD + textwrap.dedent(
    """
    try:
        ta.optimize(doc, bars, grid=[{"FAST": "2..100", "SLOW": "101..120"}], walkforward=(2000, 500),
                    best_by="sharpe", jobs=2)
        print("finished")
    except KeyboardInterrupt:
        print("KeyboardInterrupt", time.perf_counter() - sent[0])
    print("after", len(ta.optimize(doc, bars[:400], grid=[{"FAST": 3, "SLOW": 5}], walkforward=(200, 100))))
    """
)


def test_ctrl_c_stops_a_long_walkforward():
    out = subprocess.run([sys.executable, "-c", CHILD, str(ROOT / "examples" / "ma_cross.yaml")],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split("\n")
    word, latency = lines[0].split()
    assert word == "KeyboardInterrupt"
    # a guard only, far above the few ms a stop takes: the whole walk-forward takes minutes
    assert float(latency) < 30.0, latency
    assert lines[1] == "after 1"
