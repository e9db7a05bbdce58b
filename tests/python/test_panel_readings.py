"""PanelDecomposition, PanelShrinkage, PanelBreadth and DemeanedScore: the
verdicts, the reprs, the tuple behaviour and the member-winners dict."""
import math

import pytest

import kavora as ta
from kavora import _testing as hooks

AGREE = "the members agree \u2014 pooling is buying variance reduction"
SHARED = "mostly shared, with member-specific structure on top"
DISAGREE = "the members substantially disagree about the optimum"
SEPARATE = "the members are separate problems \u2014 the pooled winner is a compromise"
BARELY = " \u2014 but the grid barely moves this metric"


@pytest.mark.parametrize("lam, row_variance, verdict, matters", [
    (0.0, 1.0, AGREE, True),
    (0.1499, 1.0, AGREE, True),
    (0.15, 1.0, SHARED, True),
    (0.5, 1.0, DISAGREE, True),
    (0.85, 1.0, SEPARATE, True),
    (0.9, 1.0, SEPARATE, True),
    (math.nan, 1.0, SEPARATE, True),
    (0.9, 0.001, SEPARATE + BARELY, False),
    (0.15, 0.05, SHARED + BARELY, False),  # exactly 0.05 x interaction_variance
    (0.15, 0.0500001, SHARED, True),
    (None, 0.001, "not estimable without replication", False),
    (0.3, math.nan, SHARED + BARELY, False),
])
def test_verdict(lam, row_variance, verdict, matters):
    s = hooks.panel_shrinkage(lam, row_variance, 1.0)
    assert s.verdict == verdict
    assert s.parameter_matters is matters


@pytest.mark.parametrize("fields, text", [
    (dict(disagreement=0.0125, row_variance=1.0, interaction_variance=0.5, support=0.005, cells=12),
     'PanelShrinkage(disagreement=0.013, support=0.01, cells=12, parameter_matters=True, '
     'verdict="the members agree \u2014 pooling is buying variance reduction")'),
    (dict(disagreement=0.12345, row_variance=1.0, interaction_variance=0.5, support=0.0125, cells=1),
     'PanelShrinkage(disagreement=0.123, support=0.01, cells=1, parameter_matters=True, '
     'verdict="the members agree \u2014 pooling is buying variance reduction")'),
    (dict(disagreement=None, row_variance=0.0, interaction_variance=1.0, support=2.675, cells=0),
     'PanelShrinkage(disagreement=None, support=2.67, cells=0, parameter_matters=False, '
     'verdict="not estimable without replication")'),
    (dict(disagreement=math.nan, row_variance=1.0, interaction_variance=0.0, support=math.inf),
     'PanelShrinkage(disagreement=NaN, support=inf, cells=0, parameter_matters=True, '
     'verdict="the members are separate problems \u2014 the pooled winner is a compromise")'),
])
def test_shrinkage_repr(fields, text):
    assert repr(hooks.panel_shrinkage(**fields)) == text


@pytest.mark.parametrize("make, text", [
    (lambda: hooks.demeaned_score(1.23456, 0.00005, 2, 3), "DemeanedScore(mean=1.2346, std=0.0001, defined=2, members=3)"),
    (lambda: hooks.demeaned_score(2.00045, -math.inf, 0, 3), "DemeanedScore(mean=2.0004, std=-inf, defined=0, members=3)"),
    (lambda: hooks.demeaned_score(None, None, 0, 4), "DemeanedScore(mean=NaN, std=NaN, defined=0, members=4)"),
    (lambda: hooks.panel_breadth(-0.2, 3, 3), "PanelBreadth(effective=3.0000, mean_correlation=-0.2000, members=3, pairs=3)"),
    (lambda: hooks.panel_breadth(0.8, 30, 435), "PanelBreadth(effective=1.2397, mean_correlation=0.8000, members=30, pairs=435)"),
    (lambda: hooks.panel_breadth(1.0, 5, 10), "PanelBreadth(effective=1.0000, mean_correlation=1.0000, members=5, pairs=10)"),
])
def test_quad_reprs(make, text):
    assert repr(make()) == text


def test_breadth_readings():
    b = hooks.panel_breadth(-0.2, 3, 3)
    assert (b.effective, b.mean_correlation, b.members, b.pairs) == (3.0, -0.2, 3, 3)
    assert hooks.panel_breadth(1.0, 4, 6).effective == 1.0
    assert hooks.panel_breadth(0.8, 30, 435).effective == pytest.approx(1.2, abs=0.05)


@pytest.mark.parametrize("make, fields", [
    (lambda: hooks.demeaned_score(0.5, 0.25, 2, 3), (0.5, 0.25, 2, 3)),
    (lambda: hooks.panel_breadth(0.5, 3, 2), (1.5, 0.5, 3, 2)),
])
def test_tuple_behaviour(make, fields):
    x = make()
    assert x == fields and fields == x
    assert not (x != fields)
    assert x != fields[:3] and x != (0, 0, 0, 0)
    assert hash(x) == hash(fields)
    a, b, c, d = x
    assert (a, b, c, d) == fields
    assert len(x) == 4
    assert x[-1] == fields[-1] and x[0] == fields[0]
    assert x[1:] == fields[1:] and x[::-1] == fields[::-1]
    assert list(x) == list(fields) and tuple(x) == fields
    assert fields[2] in x
    with pytest.raises(IndexError):
        x[4]
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"x {op} fields", {"x": x, "fields": fields})
        with pytest.raises(TypeError):
            eval(f"x {op} x", {"x": x})
    assert make() == x and {x: 1}[fields] == 1
    # Either class equals the other when the fields are equal.
    assert hooks.demeaned_score(1.5, 0.5, 3, 2) == hooks.panel_breadth(0.5, 3, 2)
    assert isinstance(x.__class__.__name__, str)


def test_equality_raises_a_failing_truth_value():
    class Bad:
        def __eq__(self, other):
            return self

        def __bool__(self):
            raise ZeroDivisionError("no truth")

    x = hooks.demeaned_score(0.5, 0.25, 2, 3)
    with pytest.raises(ZeroDivisionError):
        x == (Bad(), 0.25, 2, 3)


@pytest.mark.parametrize("cls", [ta.PanelDecomposition, ta.PanelShrinkage, ta.PanelBreadth, ta.DemeanedScore])
def test_readings_cannot_be_created_or_changed(cls):
    with pytest.raises(TypeError):
        cls()
    assert cls.__module__ == "kavora"


def test_no_setters():
    s = hooks.panel_shrinkage(0.5, 1.0, 1.0)
    with pytest.raises(AttributeError):
        s.disagreement = 0.1
    b = hooks.panel_breadth(0.5, 3, 2)
    with pytest.raises(AttributeError):
        b.pairs = 1


# ---- PanelDecomposition over real tables ----

def test_unreplicated_decomposition():
    t = ta.ScoreTable.from_cells([[[1.0], [2.0], [4.0]], [[2.0], [5.0], [3.0]], [[0.5], [1.0], [2.5]]])
    d = t.decompose()
    s = d.summary
    assert s.disagreement is None and s.residual_variance is None
    assert s.verdict == "not estimable without replication"
    assert (s.support, s.mean_replicates, s.balanced) == (0.0, 1.0, True)
    assert d.shrunk is None and d.selection_breadth is None
    assert len(d.demeaned) == 3 and all(len(r) == 3 for r in d.demeaned)
    assert all(v is not None for row in d.interactions for v in row)
    assert len(d.row_effects) == 3 and len(d.member_effects) == 3
    assert isinstance(d.grand_mean, float)
    assert repr(d) == "PanelDecomposition(disagreement=None, cells=9, rows=3, members=3)"


def test_empty_row_reads_live_rows():
    cells = [[[float(r + m), float(r * m) + 0.5] for m in range(4)] for r in range(5)]
    cells[3] = [[], [], [], []]
    d = ta.ScoreTable.from_cells(cells).decompose()
    assert repr(d).startswith("PanelDecomposition(disagreement=")
    assert repr(d).endswith(", cells=16, rows=4, members=4)")
    assert d.row_effects[3] is None
    assert d.demeaned[3] == [None] * 4 and d.interactions[3] == [None] * 4 and d.shrunk[3] == [None] * 4
    s = d.summary
    assert s.support == 1.0 and s.live_rows == 4 and s.cells == 16
    b = d.selection_breadth
    assert isinstance(b, ta.PanelBreadth) and b.members == 4 and b.pairs == 6
    assert d.summary is not d.summary  # every read builds a new object


def test_winners_to_py():
    got = hooks.winners_to_py(["FAST", "SLOW", "X"], [("BTC", [2, 10.5]), ("ETH", [None, "a", True, 9])])
    assert got == {"BTC": {"FAST": 2, "SLOW": 10.5}, "ETH": {"FAST": None, "SLOW": "a", "X": True}}
    assert list(got) == ["BTC", "ETH"] and list(got["ETH"]) == ["FAST", "SLOW", "X"]
    assert hooks.winners_to_py([], []) == {}
