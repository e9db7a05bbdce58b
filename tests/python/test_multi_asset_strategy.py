"""MultiAssetStrategy: the builder's surface, its per-symbol factories and
its run, in which the factories are called from the lock-released loop."""
import inspect
import pickle
import pytest

import kavora as ta
import kavora._testing as hooks
from _bars import fill_rows, report_key, snapshots
from _notes import noted
from _threads import counted_during

PanicException = hooks.PanicException
STRICT = (
    "MultiAssetStrategy: the installed strict universe requires every listed symbol to be present in every "
    "snapshot, but bar 3 carries no \"B\". Either fix the data feed or install a lax universe (`any_of` / "
    "`Floating`) if silent skipping is what you want."
)
BARE_SIGNAL = "a strategy signal must be candle- or snapshot-rooted, not a bare value (Real) signal"


def above(level):
    """A factory: long while the symbol's close is above `level`."""
    return lambda sym: ta.close(ta.pick(sym)) > level


def factory_text(method, kind, got):
    return (
        f"{method}() takes a per-symbol factory \u2014 a callable `sym -> {kind}` \u2014 but got {got}. Each symbol "
        "needs its own chain, rooted on that symbol, so the argument has to be a function of the symbol: "
        f"`.{method}(lambda sym: rsi(close(pick(sym)), 14))`."
    )


def test_class_surface():
    m = ta.MultiAssetStrategy()
    assert ta.MultiAssetStrategy.__module__ == "kavora"
    assert str(inspect.signature(ta.MultiAssetStrategy)) == "()"
    assert ta.MultiAssetStrategy.__doc__.startswith(
        "An N-symbol strategy running the same single-asset decision independently on\n"
        "every symbol in a snapshot (any subset long / short / flat at once)."
    )
    assert repr(m) == repr(m.long_on(above(1.0)).all_of(["A"])) == "MultiAssetStrategy(...)"
    params = {
        "long_on": ["self", "enter", "exit"],
        "short_on": ["self", "enter", "exit"],
        "position_sizing": ["self", "factory"],
        "rebalance_on": ["self", "signal"],
        "all_of": ["self", "symbols"],
        "any_of": ["self", "symbols"],
        "run": ["self", "wallet", "snapshots"],
    }
    for name, names in params.items():
        assert list(inspect.signature(getattr(ta.MultiAssetStrategy, name)).parameters) == names, name
    with pytest.raises(TypeError):
        ta.MultiAssetStrategy(1)
    with pytest.raises(TypeError):
        pickle.dumps(m)


@pytest.mark.parametrize(
    "call, exc, check",
    [
        (lambda m: m.long_on(5), TypeError, factory_text("long_on", "Signal", "int")),
        (lambda m: m.short_on(above(1.0), ta.close() > 1.0), TypeError, factory_text("short_on", "Signal", "Signal")),
        (lambda m: m.position_sizing(ta.value(0.5)), TypeError, factory_text("position_sizing", "Indicator", "Indicator")),
        # enter is checked before exit.
        (lambda m: m.long_on("x", 5), TypeError, factory_text("long_on", "Signal", "str")),
        (lambda m: m.all_of("BTC"), TypeError, "symbols"),
        (lambda m: m.any_of([1]), TypeError, "symbols"),
        (lambda m: m.rebalance_on(above(1.0)), TypeError, "signal"),
        (lambda m: m.rebalance_on(ta.identity() > 1.0), ValueError, BARE_SIGNAL),
    ],
)
def test_builder_refusals(call, exc, check):
    with pytest.raises(exc) as info:
        call(ta.MultiAssetStrategy())
    if " " in check:
        assert str(info.value) == check
    else:
        assert noted(info.value, check)


UP = snapshots(A=[10.0, 11.0, 12.0, 13.0], B=[20.0, 19.0, 21.0, 22.0])


def test_sides_trade_every_symbol_independently_and_replace_each_other():
    m = ta.MultiAssetStrategy().long_on(above(0.0)).position_sizing(lambda s: ta.value(0.25))
    r = m.run(ta.PaperWallet(1000.0), UP)
    assert sorted(fill_rows(r)) == [(1, "A", "buy", round(250.0 / 11.0, 9), 11.0), (1, "B", "buy", round(250.0 / 19.0, 9), 19.0)]
    with_exit = m.long_on(above(0.0), lambda s: ta.close(ta.pick(s)) > 11.5)
    assert len(with_exit.run(ta.PaperWallet(1000.0), UP).fills) > 2
    # A second long_on without an exit (or with None) drops the exit again.
    for again in (with_exit.long_on(above(0.0)), with_exit.long_on(above(0.0), None)):
        assert report_key(again.run(ta.PaperWallet(1000.0), UP)) == report_key(r)
    shorts = ta.MultiAssetStrategy().short_on(above(0.0)).position_sizing(lambda s: ta.value(0.25))
    assert {side for _, _, side, _, _ in fill_rows(shorts.run(ta.PaperWallet(1000.0), UP))} == {"sell"}
    assert ta.MultiAssetStrategy().run(ta.PaperWallet(1000.0), UP).fills == []


def test_a_counting_factory_is_called_once_per_symbol_and_run():
    calls = []

    def enter(sym):
        calls.append(sym)
        return ta.close(ta.pick(sym)) > 0.0

    m = ta.MultiAssetStrategy().long_on(enter)
    derived = m.position_sizing(lambda s: ta.value(0.1))
    assert calls == []
    m.run(ta.PaperWallet(1000.0), UP * 3)
    assert sorted(calls) == ["A", "B"]
    # A derived builder shares the callable; every run calls it afresh.
    derived.run(ta.PaperWallet(1000.0), UP)
    assert sorted(calls) == ["A", "A", "B", "B"]
    m.run(ta.PaperWallet(1000.0), [])
    assert len(calls) == 4


def test_a_symbol_first_seen_on_bar_five_gets_its_chains_on_bar_five():
    bars = snapshots(A=[10.0] * 10, B=[None] * 5 + [20.0] * 5)
    m = ta.MultiAssetStrategy().long_on(lambda s: ta.sma(ta.close(ta.pick(s)), 3) > 0.0)
    m = m.position_sizing(lambda s: ta.value(0.2))
    r = m.run(ta.PaperWallet(1000.0), bars)
    # A's average reads from bar 2 (filled at bar 3); B's from bar 5 + 2.
    assert [(b, s) for b, s, *_ in fill_rows(r)] == [(3, "A"), (8, "B")]


def test_a_strict_universe_stops_with_the_account_back_in_the_wallet():
    bars = snapshots(A=[10.0] * 5, B=[20.0, 20.0, 20.0, None, 20.0], C=[5.0] * 5)
    m = ta.MultiAssetStrategy().long_on(above(0.0)).position_sizing(lambda s: ta.value(0.2))
    w = ta.PaperWallet(1000.0)
    with pytest.raises(ta.SpecError) as info:
        m.all_of(["A", "B"]).run(w, bars)
    assert str(info.value) == STRICT
    # Bought A and B at bar 1's open; C is outside the universe.
    assert w.positions() == {"A": pytest.approx(20.0), "B": pytest.approx(10.0)}
    # Lax: the missing B is skipped and C never gets a state.
    seen = []
    lax = m.long_on(lambda s: seen.append(s) or ta.close(ta.pick(s)) > 0.0).any_of(("A", "B"))
    r = lax.run(ta.PaperWallet(1000.0), bars)
    assert sorted(seen) == ["A", "B"] and {s for _, s, *_ in fill_rows(r)} == {"A", "B"}
    # An empty list admits nothing; the last universe call wins.
    assert m.all_of([]).run(ta.PaperWallet(1000.0), bars).fills == []
    assert {s for _, s, *_ in fill_rows(m.all_of(["A"]).any_of(["C"]).run(ta.PaperWallet(1000.0), bars))} == {"C"}
    assert m.all_of(["A", "A"]).run(ta.PaperWallet(1000.0), bars).fills


def raises(sym):
    raise ValueError("no chain for " + sym)


@pytest.mark.parametrize(
    "wire, text",
    [
        (lambda m: m.long_on(raises), "signal factory raised for symbol 'A': ValueError: no chain for A"),
        (lambda m: m.long_on(lambda s: None), "signal factory for symbol 'A' must return a kavora.Signal"),
        (lambda m: m.short_on(above(0.0), lambda s: ta.identity() > 0.0),
         f"signal factory for symbol 'A': ValueError: {BARE_SIGNAL}"),
        (lambda m: m.position_sizing(lambda s: 0.5), "source factory for symbol 'A' must return a kavora.Indicator"),
    ],
)
def test_factory_failures_stop_the_run(wire, text):
    w = ta.PaperWallet(1000.0)
    with pytest.raises(ta.SpecError) as info:
        wire(ta.MultiAssetStrategy()).run(w, UP)
    assert str(info.value) == text
    assert w.positions() == {}


def test_a_factory_touching_the_runs_wallet_stops_the_run():
    w = ta.PaperWallet(1000.0)

    def peeks(sym):
        w.positions()
        return ta.close(ta.pick(sym)) > 0.0

    with pytest.raises(ta.SpecError) as info:
        ta.MultiAssetStrategy().long_on(peeks).run(w, UP)
    assert str(info.value).startswith("signal factory raised for symbol 'A': RuntimeError: Already")
    assert w.funds == 1000.0


def test_bars_first_then_the_wallet_then_the_equity():
    m = ta.MultiAssetStrategy().long_on(above(0.0))
    with pytest.raises(TypeError) as info:
        m.run(None, {"A": 1})
    assert str(info.value) == "this indicator consumes a Snapshot; pass a Snapshot or a dict[str, Atom|Candle]"
    with pytest.raises(TypeError) as info:
        m.run(None, UP)
    assert str(info.value) == "wallet must be a PaperWallet, an OkxWallet, a CoinbaseWallet, or a KrakenWallet"
    calls = []
    with pytest.raises(ta.WalletError) as info:
        ta.MultiAssetStrategy().long_on(lambda s: calls.append(s)).run(ta.PaperWallet(0.0), UP)
    assert str(info.value) == "initial_equity must be strictly positive" and calls == []
    r = m.run(ta.PaperWallet(10.0), [])
    assert (r.equity_curve, r.initial_equity, r.fills) == ([], 10.0, [])


def test_a_run_with_python_factories_goes_on_while_another_thread_works():
    n = 200_000
    bars = snapshots(A=[10.0 + (i % 7) for i in range(n)], B=[20.0 - (i % 5) for i in range(n)])
    m = ta.MultiAssetStrategy().long_on(above(12.0), lambda s: ta.close(ta.pick(s)) < 11.0)
    m = m.short_on(lambda s: ta.close(ta.pick(s)) < 10.5).position_sizing(lambda s: ta.value(0.3))
    r, during = counted_during(lambda: m.run(ta.PaperWallet(1000.0), bars))
    assert len(r.equity_curve) == n and r.fills
    assert during > 1000


def test_a_cycle_through_a_factory_is_collected():
    import gc
    import weakref

    # The factories close over the strategy: a cycle only the collector frees.
    s = None
    def enter(sym):
        return s is not None and ta.close(ta.pick(sym)) > 0
    s = ta.MultiAssetStrategy().long_on(enter).short_on(enter).position_sizing(lambda sym: s)
    alive = weakref.ref(s)
    b = None
    b = ta.BasketStrategy().scored_by(lambda sym: b)
    basket = weakref.ref(b)
    p = None
    p = ta.Portfolio().add("a", ta.MultiAssetStrategy().long_on(lambda sym: p))
    portfolio = weakref.ref(p)
    del s, b, p
    gc.collect()
    assert alive() is None and basket() is None and portfolio() is None
    # A strategy still referenced keeps its factories and runs.
    kept = ta.MultiAssetStrategy().long_on(lambda sym: ta.close(ta.pick(sym)) > 0)
    gc.collect()
    assert repr(kept) == "MultiAssetStrategy(...)"


def test_bars_that_list_their_entries_in_another_order_run_as_in_one_order():
    # Each stretch of bars lists the symbols in a new order (and one stretch
    # lacks C): every pick must read its own symbol's entry wherever it sits.
    import random

    rng, syms, walk = random.Random(3), ["A", "B", "C", "D", "E"], {}
    for k, s in enumerate(syms):
        p, walk[s] = 50.0 + 10 * k, []
        for _ in range(90):
            p *= 1.0 + rng.uniform(-0.03, 0.03)
            walk[s].append(p)
    order, ordered, shuffled = list(syms), [], []
    for i in range(90):
        if i % 7 == 0:
            rng.shuffle(order)
        present = [s for s in order if not (s == "C" and 40 <= i < 50)]
        shuffled.append(ta.Snapshot({s: ta.Candle(walk[s][i], walk[s][i] + 1, walk[s][i] - 1, walk[s][i], 1.0) for s in present}))
        ordered.append(ta.Snapshot({s: ta.Candle(walk[s][i], walk[s][i] + 1, walk[s][i] - 1, walk[s][i], 1.0)
                                    for s in sorted(present)}))
    m = (ta.MultiAssetStrategy()
         .long_on(lambda s: ta.close(ta.pick(s)) > ta.sma(ta.close(ta.pick(s)), 5),
                  lambda s: ta.close(ta.pick(s)) < ta.sma(ta.close(ta.pick(s)), 8))
         .position_sizing(lambda s: ta.value(0.15)))
    expected = report_key(m.run(ta.PaperWallet(1000.0), ordered))
    assert len(expected[2]) > 10
    for _ in range(2):  # the second run reads bars whose layouts are already known
        assert report_key(m.run(ta.PaperWallet(1000.0), shuffled)) == expected
