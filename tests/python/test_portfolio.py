"""Portfolio: the builder's surface and refusals, and its run: the capital
split, the per-child attribution, ruin and the refused build."""
import inspect
import math
import pickle

import pytest

import kavora as ta
import kavora._testing as hooks
from _bars import fill_rows, snapshots
from _notes import noted

PanicException = hooks.PanicException
NESTED = (
    "Portfolio.add: a Portfolio cannot be a child of a Portfolio \u2014 an inner portfolio's account is never priced. "
    "Flatten the children into one portfolio, or run them separately."
)
KIND = "Portfolio.add: strategy must be a Strategy, PairsStrategy, BasketStrategy or MultiAssetStrategy"

A = ta.close(ta.pick("A"))
B = ta.close(ta.pick("B"))
# A trends up and down, B swings: the children trade against each other on A.
BARS = snapshots(
    A=[100.0 + 20.0 * math.sin(i / 9.0) for i in range(120)],
    B=[50.0 + 5.0 * math.sin(i / 2.0) for i in range(120)],
)


def trend():
    return ta.Strategy("A").long_on(A > ta.sma(A, 5), A < ta.sma(A, 5)).position_sizing(ta.value(0.8))


def revert():
    return ta.Strategy("A").short_on(A > ta.sma(A, 3), A < ta.sma(A, 3)).position_sizing(ta.value(0.5))


def signed(rows):
    return sum(units if side == "buy" else -units for side, units in rows)


def test_class_surface():
    assert ta.Portfolio.__module__ == "kavora"
    assert ta.Portfolio.__doc__.startswith("N *different* strategies sharing one account.")
    assert str(inspect.signature(ta.Portfolio)) == "()"
    for name, names in {
        "add": ["self", "name", "strategy"],
        "weights": ["self", "weights"],
        "rebalance_on": ["self", "signal"],
        "run": ["self", "wallet", "snapshots"],
    }.items():
        assert list(inspect.signature(getattr(ta.Portfolio, name)).parameters) == names
    empty = ta.Portfolio()
    two = empty.add("trend", trend()).add("revert", revert())
    assert repr(empty) == "Portfolio(children=[])"
    assert repr(two) == "Portfolio(children=[trend, revert])"
    assert repr(ta.Portfolio().add("a'b", trend())) == "Portfolio(children=[a'b])"
    with pytest.raises(TypeError):
        pickle.dumps(two)
    with pytest.raises(TypeError):
        ta.Portfolio(1)


@pytest.mark.parametrize(
    "call, exc, check",
    [
        (lambda p: p.add(1, trend()), TypeError, "name"),
        # The name is checked before the strategy, also for a nested portfolio.
        (lambda p: p.add("trend", ta.Portfolio()), ValueError, "Portfolio.add: duplicate child name `trend`"),
        (lambda p: p.add("x", ta.Portfolio()), ValueError, NESTED),
        (lambda p: p.add("x", 5), ValueError, KIND),
        (lambda p: p.add("x", ta.everything()), ValueError, KIND),
        (lambda p: p.weights("12"), TypeError, "weights"),
        (lambda p: p.weights([1.0, "a"]), TypeError, "weights"),
        (lambda p: p.weights([0.5, -0.1]), ValueError, "Portfolio.weights: weights must be non-negative"),
        (lambda p: p.weights([float("nan"), -1.0]), ValueError, "Portfolio.weights: weights must be non-negative"),
        (lambda p: p.weights([1.0, float("nan")]), ValueError, "Portfolio.weights: weights must be finite"),
        (lambda p: p.weights([float("inf"), 1.0]), ValueError, "Portfolio.weights: weights must be finite"),
        (lambda p: p.rebalance_on(A), TypeError, "signal"),
    ],
)
def test_builder_refusals_in_their_order(call, exc, check):
    p = ta.Portfolio().add("trend", trend())
    with pytest.raises(exc) as info:
        call(p)
    if " " in check:
        assert str(info.value) == check
    else:
        assert noted(info.value, check)
    assert repr(p) == "Portfolio(children=[trend])"


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda: ta.Portfolio(), "Portfolio.run: add at least one child strategy first"),
        (lambda: ta.Portfolio().add("a", trend()).add("b", revert()).weights([1, 1, 1]),
         "Portfolio.weights: 3 weights for 2 children"),
        (lambda: ta.Portfolio().add("a", trend()).add("b", revert()).weights([0, 0]),
         "Portfolio.weights: weights must not sum to zero"),
        (lambda: ta.Portfolio().add("a", trend()).add("b", revert()).weights([1, 0]),
         "Portfolio.weights: child `b` has weight 0 and no capital to trade"),
    ],
)
def test_a_refused_build_leaves_the_wallet_as_it_was(build, text):
    for held in (False, True):
        w = ta.PaperWallet(1000.0)
        if held:
            w.update("Z", 10.0)
            w.set_position("Z", 3.0)
            w.update("Z", 10.0)
        before = w.snapshot_state()
        with pytest.raises(ValueError) as info:
            build().run(w, BARS)
        assert str(info.value) == text
        assert w.snapshot_state() == before
    # The wallet's type and the bars are looked at first.
    with pytest.raises(TypeError):
        build().run(None, BARS)
    with pytest.raises(TypeError):
        build().run(ta.PaperWallet(1.0), [3])


def test_a_preset_child_may_have_weight_zero_and_an_empty_account_stops():
    p = ta.Portfolio().add("hold", ta.buy_and_hold("A")).add("trend", trend()).weights([0, 1])
    r = p.run(ta.PaperWallet(1000.0), BARS)
    assert r.attribution.equity[0] == [0.0, 1000.0]
    with pytest.raises(ta.WalletError) as info:
        ta.Portfolio().add("trend", trend()).run(ta.PaperWallet(0.0), BARS)
    assert str(info.value) == "PortfolioBuilder::with_initial_equity: equity must be strictly positive"


def test_weights_split_the_capital_and_the_attribution_adds_up():
    w = ta.PaperWallet(10_000.0)
    p = ta.Portfolio().add("trend", trend()).add("revert", revert())
    r = p.weights([0.7, 0.3]).run(w, BARS)
    att = r.attribution
    assert att.names == ["trend", "revert"] and att.child_count == 2
    assert att.equity[0] == [7000.0, 3000.0]
    assert len(att.equity) == len(r.equity_curve) == len(BARS)
    for row, total in zip(att.equity, r.equity_curve):
        assert sum(row) == pytest.approx(total, rel=1e-12, abs=1e-9)
    assert att.fills and r.fills
    assert signed((f.order.side, f.order.units) for f in att.fills) == pytest.approx(
        signed((f.order.side, f.order.units) for f in r.fills), abs=1e-9
    )
    assert {f.child for f in att.fills} == {0, 1}
    assert att.child_equity(1) == [row[1] for row in att.equity]
    # Weights 7 and 3 split the same way; no weights split equally.
    assert p.weights([7, 3]).run(ta.PaperWallet(10_000.0), BARS).attribution.equity[0] == [7000.0, 3000.0]
    three = p.add("third", revert()).run(ta.PaperWallet(9_000.0), BARS)
    assert three.attribution.equity[0] == [3000.0, 3000.0, 3000.0]
    # Each read builds a new Attribution with the same contents.
    assert r.attribution is not r.attribution and r.attribution.equity == att.equity


def test_every_kind_of_child_and_the_same_builder_twice():
    spread = A - B * 2.0
    pairs = ta.PairsStrategy("A", "B").long_spread_on(spread < -5, spread > 0).short_spread_on(spread > 5, spread < 0)
    multi = ta.MultiAssetStrategy().long_on(lambda s: ta.close(ta.pick(s)) > ta.sma(ta.close(ta.pick(s)), 4))
    basket = ta.BasketStrategy().scored_by(lambda s: ta.close(ta.pick(s)) - ta.sma(ta.close(ta.pick(s)), 4))
    basket = basket.sized_by(lambda s: ta.value(0.3)).top_bottom(1, 1)
    t = trend()
    p = ta.Portfolio().add("t1", t).add("t2", t).add("pairs", pairs).add("multi", multi).add("basket", basket)
    r = p.run(ta.PaperWallet(5000.0), BARS)
    att = r.attribution
    assert att.equity[0] == [1000.0] * 5
    assert {f.child for f in att.fills} == {0, 1, 2, 3, 4}
    for row, total in zip(att.equity, r.equity_curve):
        assert sum(row) == pytest.approx(total, rel=1e-12, abs=1e-9)
    # The two copies of one builder run as two independent, equal children.
    assert att.child_equity(0) == att.child_equity(1)


def test_rows_from_the_ruin_bar_on_are_zero():
    short_all = ta.Strategy("A").short_on(A > 0.0).position_sizing(ta.value(1.0))
    bars = snapshots(A=[10.0, 10.0, 10.0, 30.0, 40.0, 50.0])
    r = ta.Portfolio().add("short", short_all).add("idle", ta.Strategy("A")).run(ta.PaperWallet(1000.0), bars)
    assert r.ruin_bar == 3
    att = r.attribution
    assert att.equity[:3] == [[500.0, 500.0]] * 3
    assert att.equity[3:] == [[0.0, 0.0]] * 3
    assert r.equity_curve[3:] == [0.0] * 3


def test_the_ruin_flatten_is_attributed_on_the_ruin_bar():
    # Both children hold at leverage 5; A's fall ruins the account on bar 4,
    # whose flatten the children take on that bar, as the account does.
    a = [10.0, 10.0, 10.0, 7.0, 1.0, 2.0, 3.0]
    bars = [{"A": ta.Candle(p, p, p, p, 1.0), "B": ta.Candle(50.0, 50.0, 50.0, 50.0, 1.0)} for p in a]
    p = ta.Portfolio().add("a", ta.buy_and_hold("A")).add("b", ta.buy_and_hold("B"))
    r = p.run(ta.PaperWallet(1000.0, leverage=5.0), bars)
    assert r.ruin_bar == 4
    assert [f.bar for f in r.fills] == [1, 1, 4, 4]
    assert [f.bar for f in r.attribution.fills] == [1, 1, 4, 4]
    for bar, sym in ((1, "A"), (1, "B"), (4, "A"), (4, "B")):
        account = signed((f.order.side, f.order.units) for f in r.fills if (f.bar, f.order.symbol) == (bar, sym))
        children = signed((f.order.side, f.order.units) for f in r.attribution.fills
                          if (f.bar, f.order.symbol) == (bar, sym))
        assert account != 0.0 and children == pytest.approx(account, abs=1e-9)


def test_an_empty_run_and_a_rebalance_gate():
    r = ta.Portfolio().add("trend", trend()).run(ta.PaperWallet(100.0), [])
    assert (r.equity_curve, r.attribution.names, r.attribution.fills, r.attribution.equity) == ([], ["trend"], [], [])
    p = ta.Portfolio().add("trend", trend()).add("revert", revert()).weights([0.5, 0.5])
    gated = p.rebalance_on(A > ta.sma(A, 10))
    r = gated.run(ta.PaperWallet(1000.0), BARS)
    drift = p.run(ta.PaperWallet(1000.0), BARS)
    assert r.attribution.equity != drift.attribution.equity
    for row, total in zip(r.attribution.equity, r.equity_curve):
        assert sum(row) == pytest.approx(total, rel=1e-12, abs=1e-9)


def test_children_added_later_do_not_change_a_portfolio_already_made():
    t = trend()
    p = ta.Portfolio().add("trend", t)
    later = t.short_on(A < 0.0)
    assert later is not t
    assert p.run(ta.PaperWallet(1000.0), BARS).attribution.names == ["trend"]
    assert fill_rows(p.run(ta.PaperWallet(1000.0), BARS)) == fill_rows(ta.Portfolio().add("x", trend()).run(ta.PaperWallet(1000.0), BARS))


def test_a_netted_buy_that_fills_as_a_sell_still_adds_up():
    # On bar 2 one child sells its 50 A and the other buys 50.5 from flat: a
    # small net buy, sent as a value fraction that the next open, 10 % up,
    # fills as a sell; the holders carry that sell.
    doc = ta.load_spec("""
children:
  - strategy: { root: A, long: { enter: !lt {lhs: !close, rhs: 100.5}, exit: !gt {lhs: !close, rhs: 100.5} }, sizing: 0.5 }
  - strategy: { root: A, long: { enter: !gt {lhs: !close, rhs: 100.5} }, sizing: 0.51 }
""")
    prices = [(100.0, 100.0), (100.0, 100.0), (100.0, 101.0), (111.0, 111.0), (111.0, 111.0)]
    bars = [{"A": ta.Candle(o, max(o, c), min(o, c), c, 1.0)} for o, c in prices]
    r = doc.run(ta.PaperWallet(20_000.0), bars)
    att = r.attribution
    assert [(f.bar, f.order.side) for f in r.fills] == [(1, "buy"), (3, "sell")]
    for row, total in zip(att.equity, r.equity_curve):
        assert sum(row) == pytest.approx(total, rel=1e-12)
    child = signed((f.order.side, f.order.units) for f in att.fills)
    account = signed((f.order.side, f.order.units) for f in r.fills)
    assert child == pytest.approx(account, abs=1e-9)


def test_a_wallet_holding_positions_splits_only_the_rest():
    w = ta.PaperWallet(10_000.0)
    w.update("Z", 100.0)
    w.set_position("Z", 20.0)
    w.update("Z", 100.0)
    bars = [dict(b, Z=ta.Candle(100.0, 100.0, 100.0, 100.0, 1.0)) for b in BARS]
    r = ta.Portfolio().add("trend", trend()).add("revert", revert()).run(w, bars)
    # The account's equity less the 2000 held in Z.
    assert r.initial_equity == 8000.0
    assert r.attribution.equity[0] == [4000.0, 4000.0]
    assert all(f.order.symbol == "A" for f in r.fills)
    assert w.position("Z") == 20.0
