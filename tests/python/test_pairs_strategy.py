"""PairsStrategy: the builder's surface, the conversion of its chains (the
leg-less refusal), and its run over multi-symbol snapshots."""
import inspect
import math

import pytest

import kavora as ta
import kavora._testing as hooks
from _bars import fill_rows, flat, report_key, snapshots
from _notes import noted

PanicException = hooks.PanicException
BARE_SIGNAL = "a strategy signal must be candle- or snapshot-rooted, not a bare value (Real) signal"
BARE_SOURCE = "a sizing source must be candle- or snapshot-rooted (or a constant), not a bare value (Real) source"


def leg_less(kind):
    return (
        f"a pairs strategy privileges neither leg, so this {kind} has no series to read: it is candle-rooted and the "
        "bar carries both legs. Name the series on each leaf \u2014 `close(pick(\"BTC\"))` rather than `close()`. "
        "Calendar leaves need it too, even though they only read the bar's timestamp: `day_of_week(pick(\"BTC\"))` "
        "(either leg will do \u2014 they share the time)."
    )


SPREAD = ta.close(ta.pick("BTC")) - ta.close(ta.pick("ETH"))
# BTC swings around ETH's flat 100: the spread crosses -5 and +5 every few bars.
SWING = snapshots(BTC=[100.0 + 10.0 * math.sin(i / 3.0) for i in range(60)], ETH=[100.0] * 60)


def pair():
    return ta.PairsStrategy("BTC", "ETH")


def test_class_surface():
    assert ta.PairsStrategy.__module__ == "kavora"
    assert str(inspect.signature(ta.PairsStrategy)) == "(left, right)"
    assert ta.PairsStrategy.__doc__.startswith(
        "A two-leg pairs strategy, long / flat / short **on the spread**\n`close(left) \u2212 close(right)`."
    )
    params = {
        "long_spread_on": ["self", "enter", "exit"],
        "on": ["self", "enter", "exit"],
        "short_spread_on": ["self", "enter", "exit"],
        "long_spread_stop_loss": ["self", "level"],
        "spread_stop_loss": ["self", "level"],
        "long_spread_take_profit": ["self", "level"],
        "spread_take_profit": ["self", "level"],
        "short_spread_stop_loss": ["self", "level"],
        "short_spread_take_profit": ["self", "level"],
        "position_sizing": ["self", "source"],
        "rebalance_on": ["self", "signal"],
        "run": ["self", "wallet", "snapshots"],
    }
    for name, names in params.items():
        assert list(inspect.signature(getattr(ta.PairsStrategy, name)).parameters) == names, name
    assert inspect.getdoc(ta.PairsStrategy.on).startswith("Alias for `long_spread_on`, kept for callers written")
    assert "close(left) \u2212\nclose(right)" in ta.PairsStrategy.long_spread_stop_loss.__doc__
    p = pair()
    with pytest.raises(AttributeError):
        p.anything = 1
    with pytest.raises(TypeError):
        type("Sub", (ta.PairsStrategy,), {})


@pytest.mark.parametrize("left, right", [("BTC", "ETH"), ("a'b", 'c"d'), ("", ""), ("X", "X")])
def test_repr_writes_the_legs_raw(left, right):
    assert repr(ta.PairsStrategy(left, right)) == f"PairsStrategy(left='{left}', right='{right}')"


def test_constructor_arguments():
    with pytest.raises(TypeError) as info:
        ta.PairsStrategy(1, 2)
    assert noted(info.value, "left")
    with pytest.raises(TypeError) as info:
        ta.PairsStrategy("BTC", None)
    assert noted(info.value, "right")
    with pytest.raises(TypeError):
        ta.PairsStrategy("BTC")


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda p: p.long_spread_on(ta.close() > 1.0), ValueError, leg_less("signal")),
        (lambda p: p.on(SPREAD > 0, ta.day_of_week() > 1), ValueError, leg_less("signal")),
        (lambda p: p.short_spread_on(ta.close() > 1.0, ta.close() > 2.0), ValueError, leg_less("signal")),
        (lambda p: p.rebalance_on(ta.close() > 1.0), ValueError, leg_less("signal")),
        (lambda p: p.spread_stop_loss(ta.sma(ta.close(), 3)), ValueError, leg_less("source")),
        (lambda p: p.short_spread_take_profit(ta.close()), ValueError, leg_less("source")),
        (lambda p: p.position_sizing(ta.close()), ValueError, leg_less("source")),
        (lambda p: p.long_spread_on(ta.identity() > 1.0), ValueError, BARE_SIGNAL),
        (lambda p: p.position_sizing(ta.sma(ta.identity(), 2)), ValueError, BARE_SOURCE),
        # enter is converted before exit.
        (lambda p: p.long_spread_on(ta.identity() > 1.0, ta.close() > 1.0), ValueError, BARE_SIGNAL),
    ],
)
def test_chains_that_name_no_series_are_refused(call, exc, text):
    with pytest.raises(exc) as info:
        call(pair())
    assert str(info.value) == text


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda p: p.long_spread_stop_loss(1.5), "level"),
        (lambda p: p.spread_take_profit(SPREAD > 0), "level"),
        (lambda p: p.position_sizing(0.5), "source"),
        (lambda p: p.long_spread_on(SPREAD), "enter"),
        (lambda p: p.on(SPREAD > 0, 1), "exit"),
        (lambda p: p.rebalance_on(None), "signal"),
    ],
)
def test_wrong_argument_classes_raise_type_error_naming_the_argument(call, name):
    with pytest.raises(TypeError) as info:
        call(pair())
    assert noted(info.value, name)


def test_constants_are_accepted_as_levels_and_sizing():
    p = pair().long_spread_on(SPREAD < -5).spread_stop_loss(ta.value(-100.0)).position_sizing(ta.value(0.5))
    r = p.run(ta.PaperWallet(1000.0), SWING)
    # Each leg enters at a value fraction of 0.5 * 0.5 of the equity.
    legs = {sym: (side, units * price) for _, sym, side, units, price in fill_rows(r)[:2]}
    assert legs["BTC"][0] == "buy" and legs["ETH"][0] == "sell"
    assert legs["BTC"][1] == pytest.approx(250.0) and legs["ETH"][1] == pytest.approx(250.0)


def test_aliases_build_the_same_strategy():
    w = lambda: ta.PaperWallet(1000.0)  # noqa: E731
    long_exit = (SPREAD < -5, SPREAD > 0)
    assert report_key(pair().on(*long_exit).run(w(), SWING)) == report_key(pair().long_spread_on(*long_exit).run(w(), SWING))
    stops = [(ta.PairsStrategy.spread_stop_loss, ta.PairsStrategy.long_spread_stop_loss, -8.0),
             (ta.PairsStrategy.spread_take_profit, ta.PairsStrategy.long_spread_take_profit, 3.0)]
    for alias, name, level in stops:
        base = pair().long_spread_on(SPREAD < -5)
        a = alias(base, ta.value(level)).run(w(), SWING)
        b = name(base, ta.value(level)).run(w(), SWING)
        assert a.fills and report_key(a) == report_key(b)


def test_a_second_side_call_clears_the_exit_and_methods_leave_the_receiver():
    with_exit = pair().long_spread_on(SPREAD < -5, SPREAD > 0)
    none_exit = with_exit.long_spread_on(SPREAD < -5, None)
    no_exit = with_exit.long_spread_on(SPREAD < -5)
    assert with_exit is not none_exit
    flat_at_end = with_exit.run(ta.PaperWallet(1000.0), SWING)
    held = no_exit.run(ta.PaperWallet(1000.0), SWING)
    assert report_key(held) == report_key(none_exit.run(ta.PaperWallet(1000.0), SWING))
    # Without an exit the first long spread is never closed: one fill per leg.
    assert len(held.fills) == 2 and len(flat_at_end.fills) > 2
    # The receiver still has no side at all.
    assert pair().run(ta.PaperWallet(1000.0), SWING).fills == []


def test_fills_go_to_their_legs_and_a_third_symbols_fill_is_only_recorded():
    w = ta.PaperWallet(1000.0)
    w.update("SOL", 10.0)
    w.set("SOL", "buy", 1.0)  # pending when the run begins; fills at the first bar's open
    bars = [dict(b, SOL=flat(10.0)) for b in SWING]
    p = pair().long_spread_on(SPREAD < -5, SPREAD > 0).short_spread_on(SPREAD > 5, SPREAD < 0)
    r = p.run(w, bars)
    rows = fill_rows(r)
    assert rows[0] == (0, "SOL", "buy", 1.0, 10.0)
    legs = [row for row in rows if row[1] != "SOL"]
    assert len(legs) >= 8 and len(rows) == len(legs) + 1
    # Each exit closes exactly what each leg's position held: the legs end flat.
    units = {"BTC": 0.0, "ETH": 0.0}
    for _, sym, side, u, _ in legs:
        units[sym] += u if side == "buy" else -u
    positions = w.positions()
    for sym in ("BTC", "ETH"):
        assert positions.get(sym, 0.0) == pytest.approx(units[sym], abs=1e-9)
    assert positions["SOL"] == 1.0


def test_only_the_short_side_trades_when_only_it_is_wired():
    r = pair().short_spread_on(SPREAD > 5, SPREAD < 0).run(ta.PaperWallet(1000.0), SWING)
    first = [row for row in fill_rows(r) if row[1] == "BTC"]
    assert first and all(side == "sell" for _, _, side, _, _ in first[::2])


def test_missing_legs_and_an_empty_run():
    w = ta.PaperWallet(500.0)
    r = pair().long_spread_on(SPREAD < -5).run(w, [])
    assert (r.equity_curve, r.initial_equity, r.fills, r.rejections, r.ruin_bar) == ([], 500.0, [], [], None)
    only_left = snapshots(BTC=[100.0, 90.0, 80.0])
    r = pair().long_spread_on(SPREAD < -5).run(ta.PaperWallet(500.0), only_left)
    assert r.equity_curve == [500.0] * 3 and r.fills == []


def test_bars_are_converted_before_the_wallet_is_looked_at():
    consumed = []

    def gen():
        for b in SWING[:3]:
            consumed.append(1)
            yield b
        raise KeyError("feed broke")

    w = ta.PaperWallet(100.0)
    before = w.snapshot_state()
    with pytest.raises(KeyError):
        pair().run(w, gen())
    assert len(consumed) == 3 and w.snapshot_state() == before
    with pytest.raises(TypeError) as info:
        pair().run(None, [1.5])
    assert str(info.value) == "this indicator consumes a Snapshot; pass a Snapshot or a dict[str, Atom|Candle]"
    with pytest.raises(TypeError) as info:
        pair().run(None, 5)
    assert str(info.value) == "snapshot-rooted feed(): expected an iterable of Snapshot (or dict) values"
    with pytest.raises(TypeError) as info:
        pair().run(None, SWING)
    assert str(info.value) == "wallet must be a PaperWallet, an OkxWallet, a CoinbaseWallet, or a KrakenWallet"


def test_a_wallet_without_equity_stops_the_run_with_the_book_message():
    w = ta.PaperWallet(0.0)
    with pytest.raises(ta.WalletError) as info:
        pair().run(w, SWING)
    assert str(info.value) == "initial_equity must be strictly positive"
    assert pair().run(ta.PaperWallet(1e-9), SWING[:2]).initial_equity == 1e-9


def test_a_chain_fed_in_python_after_wiring_does_not_change_the_builder():
    sig = ta.close(ta.pick("BTC")) < ta.sma(ta.close(ta.pick("BTC")), 3)
    p = pair().long_spread_on(sig)
    before = report_key(p.run(ta.PaperWallet(1000.0), SWING))
    for b in SWING[:10]:
        sig.update(b)
    assert report_key(p.run(ta.PaperWallet(1000.0), SWING)) == before
