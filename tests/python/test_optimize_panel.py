"""optimize over a panel: each member's documents against a run of its own,
the pooled means and their support, `panel_axis=`, the member keys,
`shrink=` and the thread counts."""
import functools
import math
import operator
import pathlib
import struct

import pandas as pd
import pytest

import kavora as ta

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC = (ROOT / "examples" / "ma_cross.yaml").read_text()
SYMBOL_DOC = DOC.replace("root: SAMPLE", "root: !param SYMBOL")
FRAME = pd.read_csv(ROOT / "examples" / "data" / "sample_daily.csv")
CASH = 10_000.0
COSTS = {"commission": {"percentage": {"rate": 0.002}}}
GRID = [{"FAST": [5, 10], "SLOW": "20..40:10"}]
DAY = 86_400_000
DASH = "\u2014"


def bars(symbol="SAMPLE", scale=1.0, shift=0, count=None):
    return [ta.Snapshot({symbol: ta.Atom(ta.Candle(r.open * scale, r.high * scale, r.low * scale, r.close * scale,
                                                   r.volume), time=int(r.time) + shift)})
            for r in FRAME.iloc[:count].itertuples()]


# The sample bars as they are, doubled and a week later, halved and only the first 300.
MEMBERS = {"plain": bars(), "shifted": bars(scale=2.0, shift=7 * DAY), "short": bars(scale=0.5, count=300)}


def bits(x):
    return None if x is None else struct.pack("<d", x)


def flat(doc):
    return {f"{section}.{name}": value for section, figures in doc.items() if isinstance(figures, dict)
            for name, value in figures.items() if not isinstance(value, (dict, list))}


def flat_bits(doc):
    return {k: bits(v) if isinstance(v, float) else v for k, v in flat(doc).items()}


def alone(doc, params, member_bars, symbol="SAMPLE"):
    wallet = ta.PaperWallet(CASH)
    wallet.set_costs_for(symbol, COSTS)
    return ta.load_spec(doc, params=params).evaluate(wallet, member_bars)


def digest(sweep):
    out = []
    for r in sweep:
        demeaned = None if r.demeaned is None else tuple(map(bits, r.demeaned[:2])) + tuple(r.demeaned[2:])
        out.append((r.values, {k: bits(v) for k, v in r.metrics.items()}, r.metrics_support, r.ruin_bar, demeaned,
                    {m: flat_bits(d) for m, d in r.metrics_panel.items()}))
    return out, sweep.member_winners, sweep.departed, sweep.independent_searches, repr(sweep.shrinkage)


def test_members_alone_and_pooled_means():
    s = ta.optimize(DOC, panel=MEMBERS, grid=GRID, cash=CASH, costs=COSTS)
    assert len(s) == 6 and len(s.metric_columns) == 68
    for row in s:
        assert list(row.metrics_panel) == list(MEMBERS)
        assert row.metrics_windowed is None and row.metrics_panel_windowed is None
        docs = {}
        for name, member_bars in MEMBERS.items():
            expect = flat_bits(alone(DOC, row.values, member_bars))
            got = flat_bits(row.metrics_panel[name])
            assert got == expect, (row.values, name)
            docs[name] = flat(row.metrics_panel[name])
        # The pooled mean over the members that define the figure, summed in member order.
        for label, key in s.metric_columns:
            values = [float(d[key]) for d in docs.values()
                      if type(d.get(key)) in (int, float) and math.isfinite(d[key])]
            if not values:
                assert row.metrics[label] is None and row.metrics_support[label] is None
                continue
            mean = functools.reduce(operator.add, values, -0.0) / len(values)
            assert bits(row.metrics[label]) == bits(mean), key
            assert row.metrics_support[label] == (len(values), 3)
    # The shorter member trades on fewer bars than the others.
    first = s.rows[0].metrics_panel
    assert first["short"]["run"]["bars"] == 300 and first["plain"]["run"]["bars"] == len(FRAME)


def test_panel_axis_binds_each_members_key():
    panel = {"BTC": bars("BTC"), "ETH": bars("ETH", scale=3.0, count=400)}
    # The member's key replaces a fixed value of the same name.
    s = ta.optimize(SYMBOL_DOC, panel=panel, panel_axis="SYMBOL", params={"SYMBOL": "SAMPLE"}, grid=GRID, cash=CASH,
                    costs=COSTS)
    assert s.columns == ["FAST", "SLOW"]
    for row in s:
        for name, member_bars in panel.items():
            expect = alone(SYMBOL_DOC, {**row.values, "SYMBOL": name}, member_bars, name)
            assert flat_bits(row.metrics_panel[name]) == flat_bits(expect), (row.values, name)
    # Without the axis, one document is read for every member: here it names
    # a symbol that neither member carries.
    with pytest.raises(ta.SpecError, match="^optimize: panel member `BTC` has no bars for `SAMPLE`"):
        ta.optimize(SYMBOL_DOC, panel=panel, params={"SYMBOL": "SAMPLE"}, grid=GRID)
    # A numeric key is bound as a number: each member runs its own FAST.
    s = ta.optimize(DOC, panel={5: bars(), 10: bars()}, panel_axis="FAST", grid=[{"SLOW": [20, 30]}], cash=CASH,
                    costs=COSTS)
    for row in s:
        assert list(row.metrics_panel) == ["5", "10"]
        for key, name in [(5, "5"), (10, "10")]:
            expect = alone(DOC, {"FAST": key, **row.values}, bars())
            assert flat_bits(row.metrics_panel[name]) == flat_bits(expect)


PANEL_KEYS = [
    ("names", {"BTC": "b", "ETH": "b"}, ["BTC", "ETH"]),
    ("a list", ["b", "b"], ["member[0]", "member[1]"]),
    ("a tuple of one", ("b",), ["member[0]"]),
    ("numbers and bools", {3: "b", -2: "b", 2.5: "b", 1.0: "b", False: "b"}, ["3", "-2", "2.5", "1.0", "false"]),
    ("1 and \"1\"", {1: "b", "1": "b"},
     (ValueError, f"`panel=` has two members named `1` {DASH} member names label the pooled support counts, so they "
                  "have to be distinct")),
    ("True and \"true\"", {True: "b", "true": "b"},
     (ValueError, f"`panel=` has two members named `true` {DASH} member names label the pooled support counts, so "
                  "they have to be distinct")),
    ("a NaN key", {math.nan: "b"},
     (TypeError, f"`panel=` mapping keys must be str, int, float or bool {DASH} the key labels the member *and* is "
                 "what `panel_axis=` substitutes for its `!param`, so it has to be a value a document can hold")),
    ("an infinite key", {math.inf: "b"}, (TypeError, None)),
    ("a tuple key", {("a",): "b"}, (TypeError, None)),
    ("an empty dict", {}, (ValueError, f"`panel=` is empty {DASH} pooling needs at least one member")),
    ("an empty list", [], (ValueError, f"`panel=` is empty {DASH} pooling needs at least one member")),
    ("not iterable", 5, (TypeError, "`panel=` expected a mapping of name -> snapshots, or a sequence of snapshot "
                                    "streams")),
]


@pytest.mark.parametrize("what, panel, outcome", PANEL_KEYS, ids=[c[0] for c in PANEL_KEYS])
def test_panel_keys(what, panel, outcome):
    short = bars(count=80)
    if isinstance(panel, dict):
        panel = {k: short for k in panel}
    elif isinstance(panel, (list, tuple)):
        panel = [short for _ in panel]
    call = functools.partial(ta.optimize, DOC, panel=panel, grid=[{"FAST": 3, "SLOW": 8}])
    if isinstance(outcome, list):
        s = call()
        assert list(s.rows[0].metrics_panel) == outcome
        assert all(support == (len(outcome), len(outcome)) for support in s.rows[0].metrics_support.values()
                   if support is not None)
        return
    exc, text = outcome
    with pytest.raises(exc) as e:
        call()
    if text is not None:
        assert str(e.value) == text


def test_shrink_fills_the_panel_readings():
    s = ta.optimize(DOC, panel=MEMBERS, grid=GRID, cash=CASH, costs=COSTS, best_by="sharpe", shrink=True, windowed=100)
    assert s.shrunk is True
    shrinkage = s.shrinkage
    assert isinstance(shrinkage, ta.PanelShrinkage)
    assert shrinkage.cells == 18 and shrinkage.support == 1.0 and shrinkage.disagreement is not None
    # Each row is ranked by its member-demeaned mean.
    means = []
    for row in s:
        assert isinstance(row.demeaned, ta.DemeanedScore)
        assert row.demeaned.defined == 3 and row.demeaned.members == 3
        assert row.metrics_windowed is None
        assert [len(w) for w in row.metrics_panel_windowed.values()] == [5, 5, 3]
        means.append(row.demeaned.mean)
    assert means == sorted(means, reverse=True)
    # Every member picks one of the grid's rows; those that differ from the best row depart.
    points = [r.values for r in s]
    assert list(s.member_winners) == list(MEMBERS)
    assert all(w in points for w in s.member_winners.values())
    assert s.departed == [m for m, w in s.member_winners.items() if w != s.best.values]
    assert isinstance(s.independent_searches, float) and 1.0 <= s.independent_searches <= 3.0
    # Without shrink the scores are there, the member picks are not.
    plain = ta.optimize(DOC, panel=MEMBERS, grid=GRID, cash=CASH, costs=COSTS, best_by="sharpe", windowed=100)
    assert all(r.demeaned is not None for r in plain) and plain.shrinkage is not None
    assert plain.member_winners == {} and plain.departed == [] and plain.independent_searches is None
    # Unranked, no analysis runs.
    unranked = ta.optimize(DOC, panel=MEMBERS, grid=GRID, cash=CASH, windowed=100)
    assert unranked.shrinkage is None and all(r.demeaned is None for r in unranked)


def repeated(first, end, times, scale=1.0):
    """The sample bars first..end, laid end to end `times` times, one day apart."""
    part = FRAME.iloc[first:end]
    return [ta.Snapshot({"SAMPLE": ta.Atom(ta.Candle(r.open * scale, r.high * scale, r.low * scale, r.close * scale,
                                                     r.volume), time=(k * len(part) + i) * DAY)})
            for k in range(times) for i, r in enumerate(part.itertuples())]


def test_members_that_disagree_depart():
    # Each member repeats one stretch of the bars, so its windows (one
    # repeat each) are close replicates: the first half twice over (once
    # doubled) against the second half.
    panel = {"early": repeated(0, 250, 6), "late": repeated(250, 500, 6), "early2": repeated(0, 250, 6, 2.0)}
    s = ta.optimize(DOC, panel=panel, grid=[{"FAST": [5, 10, 15], "SLOW": "20..60:10"}], cash=CASH,
                    best_by="sharpe", shrink=True, windowed=250)
    assert s.shrinkage.disagreement > 0.5
    winners = s.member_winners
    assert winners["early"] == winners["early2"] != winners["late"]
    assert s.departed == [m for m, w in winners.items() if w != s.best.values] and s.departed
    assert 1.0 < s.independent_searches <= 3.0


def test_thread_counts_give_identical_pooled_sweeps():
    grid = [{"FAST": "2..12:2", "SLOW": "15..45:5"}]
    runs = [ta.optimize(DOC, panel=MEMBERS, grid=grid, cash=CASH, costs=COSTS, best_by="sharpe", shrink=True,
                        windowed=100, jobs=j) for j in (1, 8)]
    assert digest(runs[0]) == digest(runs[1])
    assert len(runs[0]) == 42
