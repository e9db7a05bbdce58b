"""optimize(panel=, walkforward=): the member time checks, panel_axis,
a ragged panel's folds and composites, pooled(), and the result classes."""
import pathlib
import pickle
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import kavora as ta
from _threads import SIGINT_CHILD_HEAD

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC = (ROOT / "examples" / "ma_cross.yaml").read_text()
ROWS = list(pd.read_csv(ROOT / "examples" / "data" / "sample_daily.csv").itertuples())
GRID = [{"FAST": [5, 10], "SLOW": "20..40:10"}]
CASH = 10_000.0
DASH = "\u2014"


def bits(x):
    return struct.pack("<d", x)


def bars_of(symbol, rows, flip=False):
    out = []
    for r in rows:
        c = ta.Candle(r.open, r.high, r.low, r.close, r.volume)
        if flip:  # another path over the same clock
            p = 20_000.0 / r.close
            c = ta.Candle(p, p, p, p, r.volume)
        out.append(ta.Snapshot({symbol: ta.Atom(c, time=int(r.time))}))
    return out


BARS = bars_of("SAMPLE", ROWS)
FLAT = [ta.Snapshot({"SAMPLE": ta.Atom(ta.Candle(100.0, 100.0, 100.0, 100.0, 1.0), time=int(r.time))}) for r in ROWS]


def pooled_walk(panel, wf=(150, 50), **kw):
    kw.setdefault("grid", GRID)
    kw.setdefault("best_by", "sharpe")
    return ta.optimize(DOC, panel=panel, cash=CASH, walkforward=wf, **kw)


def own_curve(doc, values, bars):
    return ta.load_spec(doc, params=values).run(ta.PaperWallet(CASH), bars).equity_curve


def test_member_time_errors():
    untimed = list(BARS)
    untimed[2] = ta.Snapshot({"SAMPLE": ta.Atom(ta.Candle(1.0, 1.0, 1.0, 1.0, 1.0))})
    with pytest.raises(ta.SpecError) as e:
        pooled_walk({"A": BARS, "Z": untimed})
    assert str(e.value) == (f"pooled walkforward: pooled panel: member `Z` has no bar time at index 2 {DASH} pooling "
                            f"lays folds out on a shared clock, so every member's bars must carry a `time`")
    repeated = list(BARS)
    repeated[5] = BARS[4]
    t = int(ROWS[4].time)
    with pytest.raises(ta.SpecError) as e:
        pooled_walk({"A": BARS, "Z": repeated})
    assert str(e.value) == (f"pooled walkforward: pooled panel: member `Z` is not strictly ascending in time at "
                            f"index 5 ({t} then {t}) {DASH} a member's bars must be ordered and de-duplicated "
                            f"before pooling")
    with pytest.raises(ta.SpecError, match="at index 1 "):
        pooled_walk({"A": BARS, "Z": BARS[::-1]})


def test_layout_error_under_its_context():
    with pytest.raises(ta.SpecError) as e:
        pooled_walk({"A": BARS, "B": BARS}, wf=(150, 50, 50))
    assert str(e.value) == (
        "pooled walkforward: pooled walkforward over 2 members on a shared clock of 500 bars (the union of every "
        "member's, of which 41 are the readiness prefix): walkforward: embargo (50 bars) >= OS (50 bars) "
        f"{DASH} the entire out-of-sample window would be embargoed")


def test_panel_axis_binds_each_member():
    doc = DOC.replace("root: SAMPLE", "root: !param SYM")
    panel = {"BTC": bars_of("BTC", ROWS), "ETH": bars_of("ETH", ROWS, flip=True)}
    grid = [{"FAST": [5, 10], "SLOW": [20, 30], "SYM": "XXX"}]  # replaced member by member
    w = ta.optimize(doc, panel=panel, panel_axis="SYM", grid=grid, cash=CASH, walkforward=(150, 50),
                    best_by="sharpe")
    assert w.members == ["BTC", "ETH"] and w.columns == ["FAST", "SLOW"]
    for composite in w.composites:
        member = composite.member
        equity, level = [], CASH
        for fold in w:
            curve = own_curve(doc, {**fold.values, "SYM": member}, panel[member])
            c, d = fold.oos_range
            equity += [e * (level / curve[c - 1]) for e in curve[c:d]]
            level = equity[-1]
        assert [bits(x) for x in composite.equity] == [bits(x) for x in equity]
    assert w.composites[0].equity != w.composites[1].equity
    # Without panel_axis every member runs the grid point's own SYM, which
    # names no symbol of the bars: nothing trades.
    idle = ta.optimize(doc, panel=panel, grid=grid, cash=CASH, walkforward=(150, 50), best_by="sharpe")
    assert all(set(c.equity) == {CASH} and c.fills == [] for c in idle.composites)


def test_ragged_panel():
    # B lists from bar 250 (ready at 291), D stops at bar 291, C never trades.
    panel = {"A": BARS, "B": BARS[250:], "C": FLAT, "D": BARS[:291]}
    w = pooled_walk(panel)
    assert w.axis_len == 500 and w.prefix_skip == 41 and len(w) == 6
    for fold in w[:2]:
        assert "B" not in fold.metrics_is and "B" not in fold.metrics_oos
    first = w[2]
    assert "B" in first.metrics_oos and "B" not in first.metrics_is
    assert repr(w[3]) == "PanelFold(fold=3, is=(191, 341), oos=(341, 391), members=3/4)"
    for f in w:
        assert f.is_support_members == len(f.metrics_is) and f.oos_support_members == len(f.metrics_oos)
    b = w.composites[1]
    assert b.member == "B" and len(b.equity) == sum(f.metrics_oos["B"]["run"]["bars"] for f in w if "B" in f.metrics_oos)
    curve = own_curve(DOC, first.values, panel["B"])
    c0 = first.oos_range[0] - 250
    assert bits(b.equity[0]) == bits(curve[c0] * (CASH / curve[c0 - 1]))
    assert repr(b) == 'MemberComposite(member="B", bars=209)'
    # pooled(): C never trades, so it drops out of the Sharpe ratio.
    mean, std, defined, members = w.pooled("sharpe")
    assert (defined, members) == (3, 4)
    assert w.pooled(metric="risk_adjusted.sharpe") == (mean, std, defined, members)
    assert w.pooled("total_fills")[2:] == (4, 4)
    with pytest.raises(ValueError, match="^pooled\\(\\): "):
        w.pooled("nope")
    with pytest.raises(TypeError):
        w.pooled(3)


def test_result_protocol():
    w = pooled_walk({"A": BARS, "B": bars_of("SAMPLE", ROWS, flip=True)}, metric_names=["sharpe"])
    n = len(w)
    assert repr(w) == f"PanelWalkForwardResult(folds={n}, members=2, is=150, oos=50, embargo=0)"
    a, b = w.folds, w.folds
    assert a is not b and a[0] is b[0] and w.composites[0] is w.composites[0]
    assert w[-1] is a[-1] and w[-1].fold == n - 1 and isinstance(w[1:3], list) and len(w[1:3]) == 2
    assert list(w) == a
    with pytest.raises(IndexError):
        w[n]
    assert w.metric_columns == [("risk_adjusted.sharpe", "risk_adjusted.sharpe")]
    assert w.departures == {} and w.cash == CASH
    assert all(f.member_winners == {} and f.departed == [] and f.shrinkage is None for f in w)
    assert isinstance(w.effective_breadth, ta.PanelBreadth)
    eq = w.composites[0].equity
    eq.clear()
    assert len(w.composites[0].equity) > 0
    assert isinstance(w.composites[0].fills[0], ta.Fill)
    for cls in (ta.PanelWalkForwardResult, ta.PanelFold, ta.MemberComposite):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(AttributeError):
        w.cash = 1.0
    with pytest.raises(TypeError):
        pickle.dumps(w[0])


def test_one_member_and_short_shrink_spans():
    one = pooled_walk({"A": BARS})
    single = ta.optimize(DOC, BARS, grid=GRID, cash=CASH, walkforward=(150, 50), best_by="sharpe")
    assert [f.values for f in one] == [f.values for f in single]
    assert [bits(x) for x in one.composites[0].equity] == [bits(x) for x in single.composite_equity]
    assert one.effective_breadth is None
    assert one.pooled("sharpe")[1:] == (0.0, 1, 1)
    # Every in-sample span under 60 bars: no fold can be split into
    # replicates, so no disagreement is measured and every member trades
    # the pooled pick.
    short = pooled_walk({"A": BARS, "B": bars_of("SAMPLE", ROWS, flip=True)}, wf=(50, 50), shrink=True)
    assert len(short) == 8
    assert all(f.shrinkage is None for f in short)
    assert all(f.member_winners == {} and f.departed == [] for f in short)
    assert short.departures == {}


CHILD = SIGINT_CHILD_HEAD + textwrap.dedent(
    """
    try:
        ta.optimize(doc, panel={"A": bars, "B": bars}, grid=[{"FAST": "2..100", "SLOW": "101..110"}],
                    walkforward=(2000, 500), best_by="sharpe", jobs=2)
        print("finished")
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    """
)


def test_ctrl_c_stops_a_pooled_walkforward():
    out = subprocess.run([sys.executable, "-c", CHILD, str(ROOT / "examples" / "ma_cross.yaml")],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[0] == "KeyboardInterrupt"


def sine_bars(period, seed, n=1200):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    prices = 100.0 + 10.0 * np.sin(2.0 * np.pi * t / period) + rng.normal(0.0, 0.2, n)
    return [ta.Snapshot({"SAMPLE": ta.Atom(ta.Candle(p, p, p, p, 1.0), time=i * 60_000)}) for i, p in enumerate(prices)]


def test_shrink_lets_members_depart_and_trade_their_own_picks():
    # Two fast cycles and one slow one: the slow member prefers other periods.
    panel = {"A": sine_bars(40, 1), "B": sine_bars(150, 2), "C": sine_bars(40, 3)}
    w = ta.optimize(DOC, panel=panel, grid=[{"FAST": [2, 3, 5, 8], "SLOW": [10, 20, 40]}], cash=CASH,
                    walkforward=(300, 100), best_by="sharpe", shrink=True)
    counts = {}
    for f in w:
        assert list(f.member_winners) == ["A", "B", "C"]
        assert f.departed == [m for m, v in f.member_winners.items() if v != f.values]
        assert f.shrinkage is not None and f.shrinkage.disagreement is not None
        for m in f.departed:
            counts[m] = counts.get(m, 0) + 1
    assert counts and list(w.departures.items()) == sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))
    # Each member's composite is its own picks' runs stitched.
    for composite in w.composites:
        equity, level = [], CASH
        for f in w:
            curve = own_curve(DOC, f.member_winners[composite.member], panel[composite.member])
            c, d = f.oos_range
            equity += [e * (level / curve[c - 1]) for e in curve[c:d]]
            level = equity[-1]
        assert [bits(x) for x in composite.equity] == [bits(x) for x in equity]


def test_each_members_composite_is_one_deployment():
    # With costs: every member's segments take over flat and, but in the last
    # fold, end flat, so its fills balance to what its last pick holds and
    # its trades are its folds' own.
    costs = {"commission": {"percentage": {"rate": 0.002}}}
    panel = {"A": BARS, "B": bars_of("SAMPLE", ROWS, flip=True)}
    w = pooled_walk(panel, costs=costs)
    boundary = 0
    for u, composite in enumerate(w.composites):
        wallet = ta.PaperWallet(CASH)
        wallet.set_costs_for("SAMPLE", costs)
        own = ta.load_spec(DOC, params=w.folds[-1].values).run(wallet, panel[composite.member])
        held = 0.0
        for f in own.fills:
            held = held + f.order.units if f.order.side == "buy" else held - f.order.units
        net = sum(f.order.units if f.order.side == "buy" else -f.order.units for f in composite.fills)
        assert net == pytest.approx(held, abs=1e-9)
        folds = [f.metrics_oos[composite.member]["trades"] for f in w]
        for key in ("total", "wins", "losses", "total_fills"):
            assert composite.metrics["trades"][key] == sum(f[key] for f in folds), key
        bars_in = [f.oos_range[1] - f.oos_range[0] for f in w]
        ends = {sum(bars_in[:k + 1]) - 1 for k in range(len(bars_in) - 1)}
        boundary += sum(1 for f in composite.fills if f.bar in ends and f.order.commission > 0.0)
    assert boundary > 0
