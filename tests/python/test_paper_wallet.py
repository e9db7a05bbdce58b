"""PaperWallet from Python: construction, the common surface, the paper-only
members, costs, retention, snapshots and borrows."""
import copy
import inspect
import json
import math
import pickle

import pytest

import kavora as ta
from _notes import noted

YEAR = 31_557_600.0


def fed(funds=1000.0, price=100.0, symbol="BTC", **kw):
    w = ta.PaperWallet(funds, **kw)
    w.update(symbol, price)
    return w


def bar(o, h, l, c, v=1000.0):
    return ta.Candle(o, h, l, c, v)


def test_a_fresh_wallet():
    w = ta.PaperWallet(1000.0)
    assert (w.funds, w.equity, w.leverage("never seen"), w.deployment, w.margin_rate) == (1000.0, 1000.0, 1.0, 1.0, 0.0)
    assert w.maintenance_margin is None and w.quote_ccy is None
    assert w.data_sources == [] and w.can_short is True
    assert w.retention == 10000 and w.carry_coverage() == (0, 0)
    assert w.orders() == [] and w.positions() == {} and w.poll_fills() == []
    assert w.price("BTC") is None and w.position("BTC") == 0.0
    assert ta.PaperWallet(funds=5.0, quote_ccy="USDT").quote_ccy == "USDT"


def test_leverage_and_the_gross_cap():
    w = ta.PaperWallet(1.0, leverage=2.0, max_gross=3.0)
    assert (w.leverage("X"), w.deployment) == (3.0, 2.0)
    w = ta.PaperWallet(1.0, leverage=2.0)
    assert (w.leverage("X"), w.deployment) == (2.0, 2.0)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(leverage=0), ValueError, "leverage must be finite and > 0, got 0"),
        (dict(leverage=math.inf), ValueError, "leverage must be finite and > 0, got inf"),
        (dict(max_gross=-1), ValueError, "max_gross must be finite and > 0, got -1"),
        (dict(max_gross=math.nan), ValueError, "max_gross must be finite and > 0, got NaN"),
        (dict(margin_rate=-0.01), ValueError, "margin_rate must be finite and >= 0, got -0.01"),
        (dict(maintenance_margin=0), ValueError, "maintenance_margin must be finite and in (0, 1], got 0"),
        (dict(maintenance_margin=1.5), ValueError, "maintenance_margin must be finite and in (0, 1], got 1.5"),
        (dict(maintenance_margin=math.nan), ValueError, "maintenance_margin must be finite and in (0, 1], got NaN"),
        (dict(funds=math.nan), ValueError, "funds must be finite, got NaN"),
        (dict(funds=-math.inf), ValueError, "funds must be finite, got -inf"),
        (dict(bar_freq="0h"), ValueError, None),
        (dict(bar_freq=60), TypeError, 'expected a Frequency or a str token (e.g. "1h", "1d")'),
        (dict(leverage=None), TypeError, "leverage"),
        (dict(margin_rate=None), TypeError, "margin_rate"),
        (dict(funds=None), TypeError, "funds"),
        (dict(quote_ccy=3), TypeError, "quote_ccy"),
        (dict(max_gross="2"), TypeError, "max_gross"),
        # Conversions come before the checks, in signature order.
        (dict(leverage=0, maintenance_margin="x"), TypeError, "maintenance_margin"),
    ],
)
def test_constructor_refusals(kwargs, error, message):
    kwargs.setdefault("funds", 1000.0)
    with pytest.raises(error) as e:
        ta.PaperWallet(**kwargs)
    if error is ValueError or (error is TypeError and message.startswith("expected")):
        if message is not None:
            assert str(e.value) == message
        assert not getattr(e.value, "__notes__", None)
    else:
        assert noted(e.value, message)


def test_constructor_accepts_edge_settings():
    assert ta.PaperWallet(1.0, maintenance_margin=1.0).maintenance_margin == 1.0
    assert math.copysign(1, ta.PaperWallet(1.0, margin_rate=-0.0).margin_rate) == 1.0
    assert ta.PaperWallet(0.0).funds == 0.0 and ta.PaperWallet(-5.0).equity == -5.0
    assert ta.PaperWallet(1.0, max_gross=None, maintenance_margin=None, bar_freq=None).leverage("X") == 1.0
    with pytest.raises(TypeError):
        ta.PaperWallet(1.0, 2.0)  # leverage is keyword-only
    with pytest.raises(TypeError):
        ta.PaperWallet(1.0, leverge=2.0)
    with pytest.raises(TypeError):
        type("Mine", (ta.PaperWallet,), {})


def test_bar_freq_sets_the_year_fraction_of_margin_interest():
    # Cash of -1000 for one bar of an hour at 10% a year.
    for freq in ("1h", ta.Frequency("1h")):
        w = ta.PaperWallet(1000.0, margin_rate=0.1, leverage=3.0, bar_freq=freq)
        w.update("BTC", 100.0)
        w.set_position("BTC", 20.0)
        w.update("BTC", 100.0)
        assert w.funds == -1000.0
        w.update("BTC", 100.0)
        assert w.funds == pytest.approx(-1000.0 - 1000.0 * 0.1 * 3600.0 / YEAR, rel=1e-12)


def test_the_first_trade():
    w = fed(1000.0, 100)
    assert w.price("BTC") == 100.0
    assert w.set("BTC", "buy", 2) is None
    fills = w.update("BTC", 101)
    assert len(fills) == 1
    o = fills[0]
    assert (o.kind, o.side, o.units, o.price, o.id) == ("market", "buy", 2.0, 101.0, 0)
    assert [repr(x) for x in w.orders()] == [repr(o)]
    assert (w.funds, w.equity, w.position("BTC"), w.positions()) == (798.0, 1000.0, 2.0, {"BTC": 2.0})
    assert w.update("BTC", 101) == []


def test_update_with_a_candle_or_a_number():
    w = ta.PaperWallet(1000.0)
    assert w.update("BTC", 100) == []
    snap = json.loads(w.snapshot_state())
    assert snap["bars"]["BTC"] == {"open": 100.0, "high": 100.0, "low": 100.0, "close": 100.0, "volume": 0.0}

    w.update("BTC", ta.Candle(1, 3, 0.5, 2, 7))
    assert w.price("BTC") == 2.0
    with pytest.raises(TypeError) as e:
        w.update("BTC", "100")
    assert not getattr(e.value, "__notes__", None)
    with pytest.raises(TypeError) as e:
        w.update(5, 100.0)
    assert noted(e.value, "symbol")


def test_stops_take_profits_and_limits():
    w = fed(1000.0, 100.0)
    w.set("BTC", "buy", 5)
    w.update("BTC", 100.0)
    assert w.set_stop("BTC", 90.0) is None
    assert w.set_take_profit("BTC", 120.0, size=ta.Size.position_frac(0.5)) is None
    (tp,) = w.update("BTC", bar(110.0, 125.0, 105.0, 115.0))
    assert (tp.kind, tp.side, tp.units, tp.price) == ("take_profit", "sell", 2.5, 120.0)
    (stop,) = w.update("BTC", bar(85.0, 86.0, 80.0, 82.0))  # a gap below the trigger fills at the open
    assert (stop.kind, stop.units, stop.price) == ("stop", 2.5, 85.0)
    assert w.position("BTC") == 0.0

    assert w.set_limit("BTC", "long", 1, 80.0) is None
    assert w.update("BTC", bar(85.0, 86.0, 84.0, 85.0)) == []
    (lim,) = w.update("BTC", bar(82.0, 83.0, 79.0, 80.0))
    assert (lim.kind, lim.side, lim.units, lim.price) == ("limit", "buy", 1.0, 80.0)


def test_cancels():
    w = fed(1000.0, 100.0)
    w.set("BTC", "buy", 1)  # id 0
    w.set_limit("BTC", "buy", 1, 50.0)  # id 1
    assert w.cancel(0) is None and w.cancel(12345) is None
    assert w.update("BTC", 100.0) == []
    w.cancel(1)  # a resting limit is not cancelled by id
    assert json.loads(w.snapshot_state())["limits"] != {}
    w.cancel_limit("BTC")
    assert json.loads(w.snapshot_state())["limits"] == {}
    assert w.cancel_limit("ETH") is None and w.cancel_protective("ETH") is None
    with pytest.raises(OverflowError) as e:
        w.cancel(-1)
    assert noted(e.value, "id")
    with pytest.raises(OverflowError) as e:
        w.cancel(2**64)
    assert noted(e.value, "id")


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda w: w.set("BTC", "hold", "x"), ValueError, "side must be 'buy' or 'sell'"),
        (lambda w: w.set("BTC", "buy", "2"), TypeError, "size must be a number of units or a Size"),
        (lambda w: w.set("BTC", " buy", 1), ValueError, "side must be 'buy' or 'sell'"),
        (lambda w: w.set("ETH", "sell", ta.Size.value_frac(1.0)), ta.WalletError, "no price has been fed for this symbol"),
        (lambda w: w.set("BTC", "buy", math.nan), ta.WalletError, "the requested quantity is not a finite number"),
        (lambda w: w.set("BTC", "buy", 1e9), ta.WalletError, "insufficient funds for this buy"),
        (lambda w: w.set_position("BTC", math.inf), ta.WalletError, "the requested quantity is not a finite number"),
        (lambda w: w.set_limit("BTC", "buy", 1, 0.0), ta.WalletError, "the fed price is not strictly positive"),
        (lambda w: w.set_limit("BTC", "hold", object(), 1.0), ValueError, "side must be 'buy' or 'sell'"),
        (lambda w: w.set_limit("BTC", "buy", object(), 1.0), TypeError, "size must be a number of units or a Size"),
        (lambda w: w.set_stop("BTC", 90.0, 1.0), TypeError, "'float' object cannot be converted to 'Size'"),
        (lambda w: w.set_stop("BTC", math.nan), ta.WalletError, "the requested quantity is not a finite number"),
        (lambda w: w.set(1, "buy", 1), TypeError, None),
        (lambda w: w.set_position("BTC", None), TypeError, None),
    ],
)
def test_order_request_errors(call, error, message):
    w = fed(1000.0, 100.0)
    with pytest.raises(error) as e:
        call(w)
    if message is not None:
        assert str(e.value) == message
    if "cannot be converted" in (message or ""):
        assert noted(e.value, "size")
    assert w.position("BTC") == 0.0 and w.funds == 1000.0


def test_side_vocabulary():
    for side, units in (("BUY", 1.0), ("Long", 1.0), ("Sell", -1.0), ("SHORT", -1.0)):
        w = fed(1000.0, 100.0)
        w.set("BTC", side, 1)
        w.update("BTC", 100.0)
        assert w.position("BTC") == units
    w = fed(1000.0, 100.0)
    w.set("BTC", "buy", True)  # a bool is one unit
    w.update("BTC", 100.0)
    assert w.position("BTC") == 1.0


def test_close_and_set_position():
    w = fed(1000.0, 100.0)
    w.set_position("BTC", -3)
    w.update("BTC", 100.0)
    assert w.position("BTC") == -3.0 and w.funds == 1300.0
    w.close("BTC")
    (o,) = w.update("BTC", 90.0)
    assert (o.side, o.units, o.price) == ("buy", 3.0, 90.0)
    assert w.positions() == {} and w.funds == 1030.0


def test_adjust_funds():
    w = ta.PaperWallet(1000.0)
    w.adjust_funds(-1000.0)
    assert w.funds == 0.0
    w = ta.PaperWallet(1000.0)
    for delta, message in ((-1000.01, "insufficient funds for this buy"),
                           (math.nan, "the requested quantity is not a finite number"),
                           (math.inf, "the requested quantity is not a finite number"),
                           (-math.inf, "the requested quantity is not a finite number")):
        with pytest.raises(ta.WalletError) as e:
            w.adjust_funds(delta)
        assert str(e.value) == message
        assert w.funds == 1000.0
    w.adjust_funds(5)
    assert (w.funds, json.loads(w.snapshot_state())["initial_funds"]) == (1005.0, 1000.0)
    with pytest.raises(TypeError) as e:
        w.adjust_funds("5")
    assert noted(e.value, "delta")


def blotter(n):
    w = fed(1e9, 1.0)
    for i in range(n):
        w.set_position("BTC", float(i % 2 + 1))
        w.update("BTC", 1.0)
    assert len(w.orders()) == n
    return w


@pytest.mark.parametrize("entries, kept", [(9, 9), (10, 5), (0, 0)])
def test_retention(entries, kept):
    w = blotter(entries)
    ids = [o.id for o in w.orders()]
    w.retention = 5
    assert w.retention == 5
    assert [o.id for o in w.orders()] == ids[len(ids) - kept:]


def test_retention_zero_none_and_refusals():
    w = blotter(3)
    w.retention = None
    assert w.retention is None and len(w.orders()) == 3
    w.retention = 0
    assert w.orders() == []
    w.set_position("BTC", 7.0)
    w.update("BTC", 1.0)
    assert w.orders() == []
    for bad, error in ((-1, OverflowError), (1.5, TypeError), ("3", TypeError)):
        with pytest.raises(error) as e:
            w.retention = bad
        assert noted(e.value, "entries")
    assert w.retention == 0
    with pytest.raises(AttributeError):
        del w.retention


def test_reset_restarts_ids_and_keeps_costs():
    w = fed(1000.0, 100.0)
    w.set_costs_for("BTC", {"commission": {"fixed": {"amount": 1.5}}})
    w.set("BTC", "buy", 1)
    w.set("BTC", "buy", 2)
    w.update("BTC", 100.0)
    w.reset()
    assert (w.funds, w.positions(), w.orders(), w.price("BTC")) == (1000.0, {}, [], None)
    w.update("BTC", 100.0)
    w.set("BTC", "buy", 1)
    (o,) = w.update("BTC", 100.0)
    assert o.id == 0 and o.commission == 1.5


def test_carry_coverage_counts_survive_reset():
    w = fed(1000.0, 100.0)
    w.set_costs_for("BTC", {"carry": {"default": {"funding": {}}}})
    w.set("BTC", "buy", 1)
    w.update("BTC", 100.0)
    w.update("BTC", 100.0)
    wanted, got = w.carry_coverage()
    assert wanted >= 1 and got == 0
    w.reset()
    assert w.carry_coverage() == (wanted, got)


def test_snapshot_is_compact_json_and_restores_into_another_wallet():
    a = ta.PaperWallet(1000.0)
    text = a.snapshot_state()
    assert " " not in text and list(json.loads(text)) == sorted(json.loads(text))
    b = ta.PaperWallet(50.0, leverage=3.0)
    b.set_costs_for("BTC", {"commission": {"fixed": {"amount": 2.0}}})
    b.update("BTC", 10.0)
    assert b.restore_state(text) is None
    assert (b.funds, json.loads(b.snapshot_state())["initial_funds"], b.deployment) == (1000.0, 1000.0, 3.0)
    assert b.price("BTC") is None
    b.update("BTC", 10.0)
    b.set("BTC", "buy", 1)
    assert b.update("BTC", 10.0)[0].commission == 2.0


def test_snapshot_round_trip_carries_the_book():
    w = fed(1000.0, 100.0)
    w.set("BTC", "buy", 3)
    w.update("BTC", bar(100.0, 101.0, 99.0, 100.5))
    w.set_stop("BTC", 90.0)
    w.set_limit("ETH", "buy", ta.Size.funds_frac(0.1), 5.0)
    w.set("BTC", "sell", 1)
    text = w.snapshot_state()
    other = ta.PaperWallet(1.0)
    other.restore_state(text)
    assert other.snapshot_state() == text
    assert [repr(x) for x in other.update("BTC", 95.0)] == [repr(x) for x in w.update("BTC", 95.0)]


@pytest.mark.parametrize(
    "state, prefix",
    [
        ("not json", "parsing wallet state: "),
        ("{}", "restoring wallet state: wallet: "),
        ('{"positions": 3}', "restoring wallet state: wallet: "),
    ],
)
def test_restore_refusals_change_nothing(state, prefix):
    w = fed(1000.0, 100.0)
    w.set("BTC", "buy", 1)
    w.update("BTC", 100.0)
    before = w.snapshot_state()
    with pytest.raises(ValueError) as e:
        w.restore_state(state)
    assert str(e.value).startswith(prefix) and type(e.value) is ValueError
    assert w.snapshot_state() == before
    with pytest.raises(TypeError) as e:
        w.restore_state(b"{}")
    assert noted(e.value, "state")


def test_costs_from_a_shorthand_dict_change_the_next_fill():
    w = fed(1000.0, 100.0)
    w.set("BTC", "buy", 1)
    assert w.update("BTC", 100.0)[0].commission == 0.0
    w.set_costs_for("BTC", {"commission": {"percentage": {"rate": 0.01}}})
    w.set("BTC", "buy", 2)
    assert w.update("BTC", 100.0)[0].commission == pytest.approx(1.0)
    w.set_costs_for("BTC", None)  # cost-free again
    w.set("BTC", "buy", 3)
    assert w.update("BTC", 100.0)[0].commission == 0.0


def test_costs_by_interval_and_config_objects():
    costs = ta.TradingCostsConfig({"commission": {"default": {"fixed": {"amount": 1.0}},
                                                  "by_interval": {"1h": {"fixed": {"amount": 2.0}}}}})
    w = fed(1000.0, 100.0)
    for freq, expected in ((None, 1.0), ("1h", 2.0), (ta.Frequency("1h"), 2.0), ("dollar-1e6", 1.0)):
        w.set_costs_for("BTC", costs, freq)
        w.set("BTC", "buy", w.position("BTC") + 1)
        assert w.update("BTC", 100.0)[0].commission == expected
    with pytest.raises(TypeError) as e:
        w.set_costs_for("BTC", costs, 60)
    assert str(e.value).startswith("expected a str stream id")


def test_set_costs_for_all():
    w = ta.PaperWallet(1000.0)
    with pytest.raises(ValueError) as e:
        w.set_costs_for_all(["BTC", "ETH", "BTC"], {"commission": {"fixed": {"amount": 1.0}}})
    assert str(e.value) == 'set_costs_for_all: symbol "BTC" appears more than once'
    assert w.set_costs_for_all([], "not costs at all", 12) is None
    with pytest.raises(TypeError) as e:
        w.set_costs_for_all("BTC", None)
    assert noted(e.value, "symbols")
    with pytest.raises(ta.SpecError):
        w.set_costs_for_all(["BTC", "ETH"], {"commission": {"fixed": {}}})
    w.set_costs_for_all(("BTC", "ETH"), {"commission": {"fixed": {"amount": 1.0}}})
    for s in ("BTC", "ETH", "SOL"):
        w.update(s, 10.0)
        w.set(s, "buy", 1)
        assert w.update(s, 10.0)[0].commission == (0.0 if s == "SOL" else 1.0)


def test_costs_refusals():
    w = fed(1000.0, 100.0)
    cases = [
        ([1], ValueError, "TradingCostsConfig expects a dict mapping (e.g. {'commission': {'percentage': ...}})"),
        ({"meta": {}}, ValueError, "TradingCostsConfig: unknown leg `meta` (expected commission/spread/slippage/carry)"),
        ({1: 2}, TypeError, "dict keys must be strings when converting to JSON"),
        ({"commission": {"fixed": {}}}, ta.SpecError, "invalid `costs=` dict: "),
        (object(), TypeError, "cannot convert Python value to JSON: object"),
        # Carry names no shorthand model, so a bare carry model is not rewritten.
        ({"carry": {"annual": {"rate": 0.05}}}, ta.SpecError, "invalid `costs=` dict: "),
    ]
    for costs, error, message in cases:
        with pytest.raises(error) as e:
            w.set_costs_for("BTC", costs)
        assert str(e.value).startswith(message)
    w.set("BTC", "buy", 1)
    assert w.update("BTC", 100.0)[0].commission == 0.0


def test_borrows_refuse_reentry():
    w = fed(1000.0, 100.0)

    class Reads:
        def __float__(self):
            return w.funds

    class Writes:
        def __float__(self):
            w.update("BTC", 1.0)
            return 1.0

    for call, message in ((lambda: w.set_position("BTC", Reads()), "Already mutably borrowed"),
                          (lambda: w.set("BTC", "buy", Writes()), "Already borrowed"),
                          (lambda: w.adjust_funds(Writes()), "Already borrowed"),
                          (lambda: w.set_stop("BTC", Writes()), "Already borrowed")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert e.value.args == (message,)
    assert w.funds == 1000.0 and w.position("BTC") == 0.0 and w.price("BTC") == 100.0


def test_not_picklable_nor_copyable():
    w = ta.PaperWallet(1.0)
    with pytest.raises(TypeError):
        pickle.dumps(w)
    with pytest.raises(TypeError):
        copy.copy(w)
    with pytest.raises(AttributeError):
        w.anything = 1
    assert repr(w).startswith("<kavora.PaperWallet object at ")


SURFACE = [
    "position", "price", "equity", "funds", "can_short", "quote_ccy", "data_sources", "leverage", "update", "set",
    "set_position", "close", "set_stop", "set_take_profit", "set_limit", "cancel", "cancel_limit",
    "cancel_protective", "poll_fills", "snapshot_state", "restore_state",
]
SIGNATURES = {
    "position": "(symbol)", "price": "(symbol)", "leverage": "(symbol)", "update": "(symbol, bar)",
    "set": "(symbol, side, size)", "set_position": "(symbol, target)", "close": "(symbol)",
    "set_stop": "(symbol, trigger, size=None)", "set_take_profit": "(symbol, trigger, size=None)",
    "set_limit": "(symbol, side, size, limit)", "cancel": "(id)", "cancel_limit": "(symbol)",
    "cancel_protective": "(symbol)", "poll_fills": "()", "snapshot_state": "()", "restore_state": "(state)",
    "positions": "()", "orders": "()", "carry_coverage": "()", "adjust_funds": "(delta)", "reset": "()",
    "set_costs_for": "(symbol, costs, freq=None)", "set_costs_for_all": "(symbols, costs, freq=None)",
}
FIRST_LINES = {
    "funds": "The available cash balance.",
    "equity": "Mark-to-market equity: funds plus each position valued at its fed price.",
    "update": "Feed `symbol`'s current bar and return the orders that filled on it (the\nfill stream",
    "set_limit": "Rest a limit order on `symbol`: drive the position to `side · size` once",
    "reset": "Restore the wallet to its freshly-constructed state",
    "carry_coverage": "`(bars that wanted a carry rate, bars that got one)`.",
    "retention": "How many blotter / rejection entries this wallet keeps, or `None` if it\nkeeps every one.",
}


def test_signatures_and_docstrings():
    assert str(inspect.signature(ta.PaperWallet)) == (
        "(funds, *, quote_ccy=None, leverage=1.0, max_gross=None, margin_rate=0.0, maintenance_margin=None, "
        "bar_freq=None)"
    )
    assert ta.PaperWallet.__doc__.startswith(
        "A paper-trading wallet a strategy trades into: funds, per-symbol positions,\nthe prices fed to it, and "
        "a blotter of executed orders."
    )
    w = ta.PaperWallet(1.0)
    for name in SURFACE:
        assert hasattr(w, name)
    for name, sig in SIGNATURES.items():
        assert str(inspect.signature(getattr(w, name))) == sig, name
    for name, first in FIRST_LINES.items():
        assert getattr(ta.PaperWallet, name).__doc__.startswith(first), name


def test_the_paper_trading_example_runs(capsys):
    import pathlib
    import runpy

    path = pathlib.Path(__file__).resolve().parents[2] / "examples" / "paper_trading.py"
    runpy.run_path(str(path), run_name="example")["main"]([str(path)])
    out = capsys.readouterr().out
    assert "500 bars, " in out and "fills, commission paid" in out


def listed_in_full(rows):
    """The bars with an entry without a symbol each, which keeps a bar from
    being held as it stands: the account lists and marks each entry."""
    listed = []
    for row in rows:
        snap = ta.Snapshot(row)
        snap.push(ta.Frequency("1d"), ta.Atom(bar(1.0, 1.0, 1.0, 1.0)))
        listed.append(snap)
    return listed


CROSS_OF = """root: A
long:
  enter: !crosses_above {{lhs: !sma {{period: 2}}, rhs: !sma {{period: {slow}}}}}
  exit: !crosses_below {{lhs: !sma {{period: 2}}, rhs: !sma {{period: {slow}}}}}
"""


# A slow average of 2 never crosses the fast one: a run without orders.
@pytest.mark.parametrize("slow, trades", [(4, True), (2, False)])
def test_wide_bars_mark_every_symbol_as_a_bar_listed_in_full_does(slow, trades):
    # The document trades A; B leaves the bars for a while, C joins late
    # and the order of the symbols changes, so the account's marks outlive
    # the bars they came from.
    layouts = [("A", "B")] * 9 + [("A", "B", "C")] * 8 + [("A", "C")] * 5 + [("C", "A", "B")] * 8 + [("A", "B")] * 3
    s, wide = 11, []
    for i, names in enumerate(layouts):
        row = {}
        for n in names:
            s = (s * 6364136223846793005 + 1442695040888963407) % 2**64
            c = 100.0 + 10.0 * math.sin(i / 2.0) + (s >> 11) / 2**53
            row[n] = bar(c, c + 1.0, c - 1.0, c)
        wide.append(row)
    spec = ta.load_spec(CROSS_OF.format(slow=slow), kind="single")

    def run(bars):
        w = ta.PaperWallet(10_000.0)
        r = spec.run(w, bars)
        return ([(f.bar, f.order.symbol, f.order.units, f.order.price) for f in r.fills], r.equity_curve,
                json.loads(w.snapshot_state()))

    plain = [ta.Snapshot(row) for row in wide]
    listed = listed_in_full(wide)
    first = run(plain)
    assert (len(first[0]) >= 4) == trades
    assert first == run(plain) == run(listed)
    assert first[2]["bars"]["B"]["close"] == wide[-1]["B"].close
    assert first[2]["bars"]["C"]["close"] == wide[-4]["C"].close


BOOK_RULE_OF = """root: {root}
long:
  enter: !crosses_above {{lhs: !ema {{period: 3}}, rhs: !sma {{period: 6}}}}
  exit: !crosses_below {{lhs: !close, rhs: !ema {{period: 3}}}}
  stop_loss: !mul {{lhs: !entry, rhs: 0.99}}
short:
  enter: !crosses_below {{lhs: !ema {{period: 3}}, rhs: !sma {{period: 6}}}}
  exit: !crosses_above {{lhs: !close, rhs: !ema {{period: 3}}}}
sizing: !value 0.5
"""


def test_wide_bars_held_as_they_stand_fill_as_bars_listed_in_full():
    # A second run over the same list holds each bar as it stands, queued
    # requests and resting stops included; a bar with an entry without a
    # symbol is listed in full. A value-sized multi-asset book (several
    # positions priced at the open) and a document with a stop over wide
    # bars fill the same either way.
    names = ["A", "B", "C", "D", "E", "F"]
    s, rows = 5, []
    for i in range(160):
        row = {}
        for k, n in enumerate(names):
            s = (s * 6364136223846793005 + 1442695040888963407) % 2**64
            c = 100.0 + 12.0 * math.sin(i / (3.0 + k)) + (s >> 11) / 2**52
            o = c - 0.4 + (s >> 40) / 2**24
            row[n] = bar(o, max(o, c) + 1.0, min(o, c) - 1.5, c)
        rows.append(row)
    plain = [ta.Snapshot(row) for row in rows]
    listed = listed_in_full(rows)
    rsi = lambda sym: ta.rsi(ta.close(ta.pick(sym)), 5)  # noqa: E731
    multi = (ta.MultiAssetStrategy().long_on(lambda sym: rsi(sym) < 40.0, lambda sym: rsi(sym) > 60.0)
             .position_sizing(lambda sym: ta.value(0.3)))
    spec = ta.load_spec(BOOK_RULE_OF.format(root="C"), kind="single")

    def run(strategy, bars):
        w = ta.PaperWallet(10_000.0)
        r = strategy.run(w, bars)
        return ([(f.bar, f.order.symbol, f.order.units, f.order.price, str(f.order.kind)) for f in r.fills],
                [(x.bar, x.symbol, str(x.error)) for x in r.rejections], r.equity_curve,
                json.loads(w.snapshot_state()))

    for strategy in (multi, spec):
        first = run(strategy, plain)
        assert len(first[0]) >= 10
        assert first == run(strategy, plain) == run(strategy, listed)
    assert any("stop" in f[4].lower() for f in run(spec, plain)[0])
