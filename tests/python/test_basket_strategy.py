"""Basket selection rules (Selection and the four module functions), the
BasketStrategy builder and its run over multi-symbol snapshots."""
import inspect
import pickle

import numpy as np
import pytest

import kavora as ta
import kavora._testing as hooks
from _bars import fill_rows, report_key, snapshots
from _notes import noted

PanicException = hooks.PanicException
STRICT = (
    "BasketStrategy: the installed strict universe requires every listed symbol to be present in every snapshot, "
    "but bar {bar} carries no \"B\". Either fix the data feed or install a lax universe (`any_of` / "
    "`Floating`) if silent skipping is what you want."
)
ABC = snapshots(A=[10.0] * 4, B=[20.0] * 4, C=[30.0] * 4)
SCORES = {"A": 1.0, "B": 1.0, "C": 0.5}


def scored(rule, scores=SCORES, size=0.2):
    """A basket scoring each symbol by a constant, every leg at `size`."""
    return ta.BasketStrategy().scored_by(lambda s: ta.value(scores[s])).sized_by(lambda s: ta.value(size)).selection(rule)


def picks(report, bar=1):
    """The sides filled on `bar`, by symbol."""
    return {sym: side for b, sym, side, _, _ in fill_rows(report) if b == bar}


def test_selection_surface():
    assert ta.Selection.__module__ == "kavora"
    assert ta.Selection.__doc__.startswith("A composed basket selection rule \u2014 built by `ta.top_bottom` /\n")
    with pytest.raises(TypeError):
        ta.Selection()
    for rule in [ta.everything(), ta.top_bottom(3, 3), ta.threshold(0.1, -0.1), ta.quantile(0.2, 0.2)]:
        assert repr(rule) == "Selection(...)"
    with pytest.raises(TypeError):
        pickle.dumps(ta.everything())
    sigs = {
        "everything": "()",
        "top_bottom": "(longs, shorts, of=None)",
        "threshold": "(long_min, short_max, of=None)",
        "quantile": "(long_q, short_q, of=None)",
    }
    for name, sig in sigs.items():
        assert str(inspect.signature(getattr(ta, name))) == sig
    assert ta.quantile.__doc__.splitlines()[0] == "Long the top `long_q` quantile by score, short the bottom `short_q`"


@pytest.mark.parametrize(
    "call, exc, name",
    [
        (lambda: ta.top_bottom(-1, 2), OverflowError, "longs"),
        (lambda: ta.top_bottom(1, 2**64), OverflowError, "shorts"),
        (lambda: ta.top_bottom(1.5, 2), TypeError, "longs"),
        (lambda: ta.top_bottom(1, 2, of="x"), TypeError, "of"),
        (lambda: ta.threshold("a", 0.0), TypeError, "long_min"),
        (lambda: ta.quantile(0.5, None), TypeError, "short_q"),
        (lambda: ta.quantile(0.5, 0.5, of=ta.BasketStrategy()), TypeError, "of"),
        # The numbers convert before `of` is looked at.
        (lambda: ta.threshold(0.0, "b", of="x"), TypeError, "short_max"),
    ],
)
def test_rule_arguments(call, exc, name):
    with pytest.raises(exc) as info:
        call()
    assert noted(info.value, name)


@pytest.mark.parametrize(
    "rule, longs, shorts",
    [
        # A and B tie at 1.0: A sorts first.
        (ta.top_bottom(1, 1), {"A"}, {"C"}),
        (ta.top_bottom(1, 3), {"A"}, {"A", "B", "C"}),
        (ta.top_bottom(0, 0), set(), set()),
        (ta.top_bottom(2, 2, of=None), {"A", "B"}, {"B", "C"}),
        (ta.quantile(1.5, -0.2), {"A", "B", "C"}, set()),
        (ta.quantile(0.5, float("nan")), {"A", "B"}, set()),
        (ta.threshold(1.0, 0.5), {"A", "B"}, {"C"}),
        # 1.0 and 0.5 pass both tests: on both sides (the long pick wins the order).
        (ta.threshold(0.5, 1.0), {"A", "B", "C"}, set()),
        (ta.top_bottom(1, 1, of=ta.threshold(0.9, 0.6)), {"A"}, {"C"}),
        (ta.everything(), {"A", "B", "C"}, set()),
    ],
)
def test_rules_pick_at_the_first_rebalance(rule, longs, shorts):
    r = scored(rule).balance_sides(False).run(ta.PaperWallet(1000.0), ABC)
    got = picks(r)
    assert {s for s, side in got.items() if side == "buy"} == longs
    assert {s for s, side in got.items() if side == "sell"} == shorts - longs


def test_nested_rules_narrow_and_copies_stay_independent():
    scores = {"A": 0.9, "B": 0.7, "C": 0.6, "D": 0.2, "E": -0.6, "F": -0.8, "G": -0.9}
    bars = snapshots(**{s: [10.0] * 3 for s in scores})
    inner = ta.threshold(0.5, -0.5)
    nested = ta.top_bottom(2, 2, of=inner)
    r = scored(nested, scores, 0.1).run(ta.PaperWallet(1000.0), bars)
    assert picks(r) == {"A": "buy", "B": "buy", "F": "sell", "G": "sell"}
    # The inner rule, passed to a second rule as well, is copied into each.
    other = ta.quantile(1.0, 1.0, of=inner)
    r = scored(other, scores, 0.1).run(ta.PaperWallet(1000.0), bars)
    assert picks(r) == {"A": "buy", "B": "buy", "C": "buy", "E": "sell", "F": "sell", "G": "sell"}


def test_nesting_is_capped_before_a_rebalance_could_overflow_the_stack():
    rule = ta.everything()
    for _ in range(999):
        rule = ta.top_bottom(5, 5, of=rule)
    with pytest.raises(ValueError) as info:
        ta.top_bottom(5, 5, of=rule)
    assert str(info.value) == "a selection rule nests at most 1000 levels; this one would nest 1001"
    # Each level keeps all three on both sides; a long pick wins over a short one.
    r = scored(rule).run(ta.PaperWallet(1000.0), ABC)
    assert picks(r) == {"A": "buy", "B": "buy", "C": "buy"}


def test_basket_surface():
    assert ta.BasketStrategy.__module__ == "kavora"
    assert ta.BasketStrategy.__doc__.startswith(
        "An N-symbol cross-sectional basket: score every symbol, then a selection rule\npicks the longs / shorts."
    )
    assert repr(ta.BasketStrategy().top_bottom(1, 1).all_of(["A"])) == "BasketStrategy(...)"
    params = {
        "scored_by": ["self", "factory"],
        "sized_by": ["self", "factory"],
        "top_bottom": ["self", "longs", "shorts", "of"],
        "threshold": ["self", "long_min", "short_max", "of"],
        "quantile": ["self", "long_q", "short_q", "of"],
        "selection": ["self", "rule"],
        "balance_sides": ["self", "balance"],
        "rebalance_on": ["self", "signal"],
        "all_of": ["self", "symbols"],
        "any_of": ["self", "symbols"],
        "run": ["self", "wallet", "snapshots"],
    }
    for name, names in params.items():
        assert list(inspect.signature(getattr(ta.BasketStrategy, name)).parameters) == names, name
    with pytest.raises(TypeError):
        ta.BasketStrategy(1)
    with pytest.raises(TypeError):
        pickle.dumps(ta.BasketStrategy())


def factory_text(method, kind, got):
    return (
        f"{method}() takes a per-symbol factory \u2014 a callable `sym -> {kind}` \u2014 but got {got}. Each symbol "
        "needs its own chain, rooted on that symbol, so the argument has to be a function of the symbol: "
        f"`.{method}(lambda sym: rsi(close(pick(sym)), 14))`."
    )


@pytest.mark.parametrize(
    "call, exc, check",
    [
        (lambda b: b.scored_by(42), TypeError, factory_text("scored_by", "Indicator", "int")),
        (lambda b: b.sized_by("rsi"), TypeError, factory_text("sized_by", "Indicator", "str")),
        (lambda b: b.balance_sides(1), TypeError, "balance"),
        (lambda b: b.balance_sides(None), TypeError, "balance"),
        (lambda b: b.selection(None), TypeError, "rule"),
        (lambda b: b.all_of("BTC"), TypeError, "symbols"),
        (lambda b: b.any_of(["A", 1]), TypeError, "symbols"),
        (lambda b: b.rebalance_on(ta.close()), TypeError, "signal"),
        (lambda b: b.top_bottom(-1, 1), OverflowError, "longs"),
        (lambda b: b.rebalance_on(ta.identity() > 0.0), ValueError,
         "a strategy signal must be candle- or snapshot-rooted, not a bare value (Real) signal"),
    ],
)
def test_builder_refusals(call, exc, check):
    with pytest.raises(exc) as info:
        call(ta.BasketStrategy())
    if " " in check:
        assert str(info.value) == check
    else:
        assert noted(info.value, check)


def test_settings_replace_each_other_and_leave_the_receiver():
    base = ta.BasketStrategy().scored_by(lambda s: ta.value(SCORES[s])).sized_by(lambda s: ta.value(0.2))
    # The second rule replaces the first; a nested one narrows.
    replaced = base.top_bottom(1, 1).threshold(1.0, 0.5)
    assert picks(replaced.run(ta.PaperWallet(1000.0), ABC)) == {"A": "buy", "B": "buy", "C": "sell"}
    assert base.run(ta.PaperWallet(1000.0), ABC).fills == []
    lax = base.top_bottom(3, 3).all_of(["A", "B"]).any_of(["C"])
    assert picks(lax.run(ta.PaperWallet(1000.0), ABC)) == {"C": "buy"}
    on = base.top_bottom(1, 1).balance_sides(False)
    for flag in (True, np.bool_(True)):
        assert report_key(on.balance_sides(flag).run(ta.PaperWallet(1000.0), ABC)) == report_key(
            base.top_bottom(1, 1).balance_sides().run(ta.PaperWallet(1000.0), ABC)
        )


def test_a_bare_basket_never_trades_and_factories_run_once_per_symbol_and_run():
    assert ta.BasketStrategy().run(ta.PaperWallet(100.0), ABC).fills == []
    calls = []

    def score(sym):
        calls.append(sym)
        return ta.close(ta.pick(sym))

    b = ta.BasketStrategy().scored_by(score).top_bottom(1, 1)
    assert calls == []
    b.run(ta.PaperWallet(1000.0), ABC)
    assert sorted(calls) == ["A", "B", "C"]
    b.run(ta.PaperWallet(1000.0), ABC)
    assert sorted(calls) == ["A", "A", "B", "B", "C", "C"]


def test_without_a_universe_the_basket_is_ready_from_the_first_bar():
    r = scored(ta.top_bottom(1, 1)).run(ta.PaperWallet(1000.0), ABC)
    assert {b for b, *_ in fill_rows(r)} == {1}
    # A symbol first seen later starts its chains on that bar.
    late = snapshots(A=[10.0] * 6, B=[None, None, None, 5.0, 5.0, 5.0])
    b = ta.BasketStrategy().scored_by(lambda s: ta.sma(ta.close(ta.pick(s)), 2)).sized_by(lambda s: ta.value(0.3))
    r = b.top_bottom(0, 1).run(ta.PaperWallet(1000.0), late)
    got = sorted((bar, sym, side) for bar, sym, side, _, _ in fill_rows(r))
    assert got == [(2, "A", "sell"), (5, "A", "buy"), (5, "B", "sell")]


def test_a_strict_universe_waits_for_every_listed_symbol_and_stops_on_a_missing_one():
    late = snapshots(A=[10.0] * 5, B=[None, 20.0, 20.0, 20.0, 20.0])
    b = ta.BasketStrategy().scored_by(lambda s: ta.close(ta.pick(s))).sized_by(lambda s: ta.value(0.3))
    b = b.top_bottom(1, 0).all_of(["A", "B"])
    w = ta.PaperWallet(1000.0)
    with pytest.raises(ta.SpecError) as info:
        b.run(w, late)
    assert str(info.value) == STRICT.format(bar=0)
    # Without the first bar both are there from the start: trading begins at once.
    r = b.run(w, late[1:])
    assert fill_rows(r)[0][:3] == (1, "B", "buy")
    gone = late[1:3] + [{"A": late[0]["A"]}]
    w = ta.PaperWallet(1000.0)
    with pytest.raises(ta.SpecError) as info:
        b.run(w, gone)
    assert str(info.value) == STRICT.format(bar=2)
    # The wallet keeps what the run did before the stop.
    assert w.positions() == {"B": pytest.approx(15.0)}


def test_factory_failures_stop_the_run_on_the_symbols_first_bar():
    def boom(sym):
        if sym == "B":
            raise ValueError("no data for " + sym)
        return ta.close(ta.pick(sym))

    w = ta.PaperWallet(1000.0)
    with pytest.raises(ta.SpecError) as info:
        ta.BasketStrategy().scored_by(boom).run(w, ABC)
    assert str(info.value) == "source factory raised for symbol 'B': ValueError: no data for B"
    with pytest.raises(ta.SpecError) as info:
        ta.BasketStrategy().sized_by(lambda s: None).run(w, ABC)
    assert str(info.value) == "source factory for symbol 'A' must return a kavora.Indicator"
    # A candle-rooted score reads the bar's sole priced entry: three stop it.
    with pytest.raises(ta.SpecError) as info:
        ta.BasketStrategy().scored_by(lambda s: ta.close()).run(w, ABC)
    assert str(info.value).startswith("Snapshot::sole_atom_or_panic: no leaf named an asset, and this bar carries 3")
    w = ta.PaperWallet(0.0)
    with pytest.raises(ta.WalletError) as info:
        ta.BasketStrategy().run(w, [])
    assert str(info.value) == "initial_equity must be strictly positive"


def test_each_run_gets_its_own_copy_of_the_rebalance_gate():
    gate = ta.sma(ta.close(ta.pick("A")), 3) > 10.5
    bars = snapshots(A=[10.0, 11.0, 12.0, 9.0, 8.0, 12.0, 13.0], B=[20.0, 19.0, 21.0, 22.0, 18.0, 17.0, 23.0])
    b = ta.BasketStrategy().scored_by(lambda s: ta.close(ta.pick(s))).sized_by(lambda s: ta.value(0.3))
    b = b.top_bottom(1, 1).rebalance_on(gate)
    first = b.run(ta.PaperWallet(1000.0), bars)
    # The gate waits for its average and then fires only while it is above 10.5.
    assert first.fills and min(bar for bar, *_ in fill_rows(first)) == 3
    assert report_key(b.run(ta.PaperWallet(1000.0), bars)) == report_key(first)
