"""RunReport, Fill, Rejected, Attribution and ChildFill: the result classes of
a run, their reprs, copies, pickling and argument errors."""
import copy
import pickle

import numpy as np
import pytest

import kavora as ta
from kavora import _testing
from _notes import noted


def order(side="buy", units=1.0, price=100.0, symbol="BTC", **kw):
    return ta.Order(symbol, side, units, price, **kw)


def portfolio_report():
    """A two-child portfolio report over three bars, with a refusal and carry
    coverage, built through the test hook."""
    base = ta.RunReport([100.0, 101.0, 99.0], 100.0, fills=[ta.Fill(1, order(units=0.5))])
    return _testing.run_report_with(
        base,
        attribution=(
            ["trend", "carry"],
            [(0, 1, False, order(units=0.5)), (1, 2, True, order("sell", 0.25, 99.5, "ETH"))],
            [[50.0, 50.0], [51.0, 50.0], [48.5, 50.5]],
        ),
        rejections=[(2, "ETH", "InsufficientFunds", "market", 7)],
        carry_coverage=(3, 2),
    )


@pytest.mark.parametrize(
    "args, kw, text",
    [
        (([], 1.0), {}, "RunReport(bars=0, fills=0, rejections=0, initial_equity=1, ruin_bar=None)"),
        (([1, 2, 3], 10), {"ruin_bar": 1}, "RunReport(bars=3, fills=0, rejections=0, initial_equity=10, ruin_bar=Some(1))"),
        (([1, 2, 3], -0.5), {"ruin_bar": 99}, "RunReport(bars=3, fills=0, rejections=0, initial_equity=-0.5, ruin_bar=Some(99))"),
        (((1.5, float("nan")), 1e21), {"fills": [ta.Fill(0, order())]},
         "RunReport(bars=2, fills=1, rejections=0, initial_equity=1000000000000000000000, ruin_bar=None)"),
    ],
)
def test_hand_built_report_stores_everything_unchanged(args, kw, text):
    r = ta.RunReport(*args, **kw)
    assert repr(r) == text
    assert r.rejections == [] and r.carry_coverage is None and r.attribution is None
    assert r.ruin_bar == kw.get("ruin_bar")
    np.testing.assert_array_equal(r.equity_array, np.asarray(args[0], dtype=float))
    assert r.equity_curve == pytest.approx(list(map(float, args[0])), nan_ok=True)


def test_equity_array_and_lists_are_fresh_copies():
    r = ta.RunReport(np.array([1.0, 2.0, 3.0]), 1.0, fills=[ta.Fill(2, order())])
    a, b = r.equity_array, r.equity_array
    assert a.dtype == np.float64 and a.ndim == 1 and a is not b
    a[0] = 99.0
    assert r.equity_curve == [1.0, 2.0, 3.0]
    assert ta.RunReport([], 1.0).equity_array.dtype == np.float64
    f1, f2 = r.fills, r.fills
    assert f1 is not f2 and f1[0] is not f2[0]
    o1, o2 = f1[0].order, f1[0].order
    assert o1 is not o2 and repr(o1) == repr(o2)
    with pytest.raises(AttributeError):
        r.initial_equity = 2.0


def test_materially_fitted_counts_cut_fills():
    fills = [ta.Fill(i, order(units=u, requested_units=q)) for i, (u, q) in
             enumerate([(1.0, 1.0), (0.98, 1.0), (0.5, 1.0), (0.0, 0.0)])]
    assert ta.RunReport([1.0] * 4, 1.0, fills=fills).materially_fitted == (2, 0.5)
    assert ta.RunReport([1.0], 1.0, fills=fills[:1]).materially_fitted is None


@pytest.mark.parametrize(
    "call, exc, name",
    [
        (lambda: ta.RunReport("123", 1.0), TypeError, "equity_curve"),
        (lambda: ta.RunReport([1, "x"], 1.0), TypeError, "equity_curve"),
        (lambda: ta.RunReport([1.0], "1"), TypeError, "initial_equity"),
        (lambda: ta.RunReport([1.0], 1.0, fills=[order()]), TypeError, "fills"),
        (lambda: ta.RunReport([1.0], 1.0, fills="fills"), TypeError, "fills"),
        (lambda: ta.RunReport([1.0], 1.0, ruin_bar=-1), OverflowError, "ruin_bar"),
        (lambda: ta._rebuild_run_report([1.0], 1.0, None, 2.0), TypeError, "ruin_bar"),
        (lambda: ta.Fill(-1, order()), OverflowError, "bar"),
        (lambda: ta.Fill(2**64, order()), OverflowError, "bar"),
        (lambda: ta.Fill(1, "order"), TypeError, "order"),
    ],
)
def test_argument_errors_are_noted(call, exc, name):
    with pytest.raises(exc) as e:
        call()
    assert noted(e.value, name)


def test_fill_repr_and_pickle():
    f = ta.Fill(3, order())
    assert repr(f) == "Fill(bar=3, order=Order(symbol='BTC', side='buy', units=1, price=100, kind='market'))"
    rich = ta.Fill(bar=5, order=order("sell", 0.5, 99.25, kind="stop", id=4, commission=0.1, requested_units=2.0))
    for src in (f, rich):
        back = pickle.loads(pickle.dumps(src))
        assert type(back) is ta.Fill and back is not src and back.bar == src.bar
        a, b = src.order, back.order
        for field in ("symbol", "side", "units", "price", "kind", "id", "commission", "requested_units"):
            assert getattr(a, field) == getattr(b, field)


def test_pickling_keeps_carried_fields_and_drops_run_only_parts():
    r = portfolio_report()
    assert r.attribution is not None and r.carry_coverage == (3, 2) and len(r.rejections) == 1
    for back in (pickle.loads(pickle.dumps(r)), copy.deepcopy(r)):
        assert back.equity_curve == r.equity_curve and back.initial_equity == r.initial_equity
        assert back.ruin_bar == r.ruin_bar and [repr(f) for f in back.fills] == [repr(f) for f in r.fills]
        assert back.rejections == [] and back.carry_coverage is None and back.attribution is None
    ruined = ta.RunReport([1.0], 1.0, ruin_bar=0)
    assert pickle.loads(pickle.dumps(ruined)).ruin_bar == 0


def test_rejected_reads_the_refusal():
    r = portfolio_report()
    (rj,) = r.rejections
    assert (rj.bar, rj.symbol, rj.error, rj.kind, rj.id) == (2, "ETH", "insufficient funds for this buy", "market", 7)
    assert repr(rj) == "Rejected(bar=2, symbol='ETH', error='insufficient funds for this buy', kind='market')"
    assert r.rejections[0] is not rj
    for call in (ta.Rejected, lambda: pickle.dumps(rj), lambda: copy.copy(rj)):
        with pytest.raises(TypeError):
            call()


def test_attribution_views():
    r = portfolio_report()
    a = r.attribution
    assert a is not r.attribution
    assert repr(a) == "Attribution(children=[trend, carry], bars=3, fills=2)"
    assert a.names == ["trend", "carry"] and a.child_count == 2
    assert a.equity == [[50.0, 50.0], [51.0, 50.0], [48.5, 50.5]]
    assert a.child_equity(1) == [50.0, 50.0, 50.5] and a.child_equity(index=0) == [50.0, 51.0, 48.5]
    f1, f2 = a.fills, a.fills
    assert f1 is not f2 and f1[0] is not f2[0]
    assert [(c.child, c.bar, c.crossed, c.order.symbol) for c in f1] == [(0, 1, False, "BTC"), (1, 2, True, "ETH")]
    assert repr(f1[1]) == "ChildFill(child=1, bar=2, crossed=True, order=Order(symbol='ETH', side='sell', units=0.25, price=99.5))"
    with pytest.raises(IndexError, match=r"^child index 2 out of range \(portfolio has 2 children\)$"):
        a.child_equity(2)
    for bad, exc in ((-1, OverflowError), (1.0, TypeError)):
        with pytest.raises(exc) as e:
            a.child_equity(bad)
        assert noted(e.value, "index")
    for call in (ta.Attribution, ta.ChildFill, lambda: pickle.dumps(a), lambda: copy.copy(f1[0])):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(AttributeError):
        f1[0].crossed = False


def test_classes_are_final_and_named_in_kavora():
    for cls in (ta.RunReport, ta.Fill, ta.Rejected, ta.Attribution, ta.ChildFill):
        assert cls.__module__ == "kavora"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    r = ta.RunReport([1.0], 1.0)
    with pytest.raises(AttributeError):
        r.extra = 1
    assert ta.RunReport.__text_signature__ == "(equity_curve, initial_equity, *, fills=None, ruin_bar=None)"
    assert ta.Fill.__text_signature__ == "(bar, order)"
    assert ta.RunReport.__doc__.startswith("The result of `Strategy.run`")
