"""Size and Order: the order vocabulary's value classes, their reprs,
pickling and argument errors, and the kavora.Wallet classification."""
import copy
import inspect
import math
import pickle

import pytest

import kavora as ta
from _notes import noted


@pytest.mark.parametrize(
    "size, text, kind, value",
    [
        (ta.Size.units(-3), "Size.units(-3)", "units", -3.0),
        (ta.Size.value_frac(1.0), "Size.value_frac(1)", "value_frac", 1.0),
        (ta.Size.funds_frac(0.25), "Size.funds_frac(0.25)", "funds_frac", 0.25),
        (ta.Size.position_frac(fraction=1e21), "Size.position_frac(1000000000000000000000)", "position_frac", 1e21),
        (ta.Size.units(1e-7), "Size.units(0.0000001)", "units", 1e-7),
        (ta.Size.units(-0.0), "Size.units(-0)", "units", -0.0),
        (ta.Size.units(float("nan")), "Size.units(NaN)", "units", None),
        (ta.Size.units(-math.inf), "Size.units(-inf)", "units", -math.inf),
        (ta.Size.units(True), "Size.units(1)", "units", 1.0),
    ],
)
def test_size_kinds_values_reprs_and_pickling(size, text, kind, value):
    assert repr(size) == text
    assert size.kind == kind
    if value is None:
        assert math.isnan(size.value)
    else:
        assert size.value == value and math.copysign(1, size.value) == math.copysign(1, value)
    for back in (pickle.loads(pickle.dumps(size)), copy.deepcopy(size)):
        assert back is not size and repr(back) == text and back.kind == kind


def test_size_is_immutable_and_made_only_by_its_constructors():
    with pytest.raises(TypeError):
        ta.Size()
    s = ta.Size.units(1)
    with pytest.raises(AttributeError):
        s.value = 2.0
    with pytest.raises(TypeError):
        type("Sub", (ta.Size,), {})
    assert s != ta.Size.units(1) and s == s
    with pytest.raises(TypeError) as e:
        ta.Size.funds_frac("half")
    assert noted(e.value, "fraction")


@pytest.mark.parametrize(
    "kind, value, error, message",
    [
        ("UNITS", 1.0, ValueError, '_rebuild_size: unknown kind "UNITS"'),
        ("a\tb\n\"", 1.0, ValueError, '_rebuild_size: unknown kind "a\\tb\\n\\""'),
        (3, 1.0, TypeError, "kind"),
        (3, "x", TypeError, "kind"),  # kind is converted first
        ("units", "x", TypeError, "value"),
    ],
)
def test_rebuild_size_errors(kind, value, error, message):
    with pytest.raises(error) as e:
        ta._rebuild_size(kind, value)
    if error is ValueError:
        assert str(e.value) == message and not getattr(e.value, "__notes__", None)
    else:
        assert noted(e.value, message)


def test_order_defaults_and_repr():
    o = ta.Order("BTC", "BUY", 1.0, 100.0)
    assert (o.symbol, o.side, o.units, o.price, o.kind, o.id) == ("BTC", "buy", 1.0, 100.0, "market", 0)
    assert (o.commission, o.requested_units, o.fill_ratio, o.is_materially_fitted) == (0.0, 1.0, 1.0, False)
    assert repr(o) == "Order(symbol='BTC', side='buy', units=1, price=100, kind='market', id=0)"
    assert o != ta.Order("BTC", "BUY", 1.0, 100.0) and o == o
    with pytest.raises(AttributeError):
        o.units = 3.0
    with pytest.raises(TypeError):
        type("Sub", (ta.Order,), {})


@pytest.mark.parametrize(
    "kwargs, text",
    [
        (dict(side="short", units=2.0, price=50.0, kind="Take_Profit", id=7, commission=0.1),
         "Order(symbol='BTC', side='sell', units=2, price=50, kind='take_profit', id=7, commission=0.1)"),
        (dict(side="buy", units=1.0, price=10.0, requested_units=0.5),
         "Order(symbol='BTC', side='buy', units=1, price=10, kind='market', id=0)"),
        (dict(side="buy", units=1.0, price=10.0, requested_units=2.0),
         "Order(symbol='BTC', side='buy', units=1, price=10, kind='market', id=0, requested_units=2)"),
        (dict(side="buy", units=1.0, price=10.0, commission=-0.0),
         "Order(symbol='BTC', side='buy', units=1, price=10, kind='market', id=0)"),
        (dict(side="buy", units=1.0, price=10.0, commission=math.nan),
         "Order(symbol='BTC', side='buy', units=1, price=10, kind='market', id=0, commission=NaN)"),
        (dict(side="sell", units=-3.0, price=-2.5, kind="LIQUIDATION", id=2**64 - 1),
         "Order(symbol='BTC', side='sell', units=-3, price=-2.5, kind='liquidation', id=18446744073709551615)"),
        # NaN units with requested units: the requested value is kept and shown.
        (dict(side="buy", units=math.nan, price=1.0, requested_units=2.0),
         "Order(symbol='BTC', side='buy', units=NaN, price=1, kind='market', id=0, requested_units=2)"),
    ],
)
def test_order_reprs(kwargs, text):
    assert repr(ta.Order("BTC", **kwargs)) == text


@pytest.mark.parametrize(
    "units, requested, stored, ratio, fitted",
    [
        (1.0, None, 1.0, 1.0, False),
        (1.0, 0.5, 1.0, 1.0, False),  # raised to units
        (1.0, 2.0, 2.0, 0.5, True),
        (0.99, 1.0, 1.0, 0.99, False),  # strictly below 0.99 only
        (0.98, 1.0, 1.0, 0.98, True),
        (1.0, math.nan, 1.0, 1.0, False),  # NaN requested gives the units
        (0.0, 0.0, 0.0, 1.0, False),
        (-2.0, -5.0, -2.0, 1.0, False),
    ],
)
def test_requested_units_fill_ratio_and_materiality(units, requested, stored, ratio, fitted):
    o = ta.Order("X", "buy", units, 1.0, requested_units=requested)
    assert o.requested_units == stored
    assert o.fill_ratio == ratio
    assert o.is_materially_fitted is fitted
    assert ta.MATERIALLY_FITTED == 0.99


def test_requested_units_when_units_is_nan():
    o = ta.Order("X", "buy", math.nan, 1.0, requested_units=3.0)
    assert o.requested_units == 3.0
    assert math.isnan(ta.Order("X", "buy", math.nan, 1.0).requested_units)


def test_signed_units():
    assert ta.Order("X", "sell", 2.0, 1.0).signed_units == -2.0
    assert ta.Order("X", "long", 2.0, 1.0).signed_units == 2.0
    zero = ta.Order("X", "sell", 0.0, 1.0).signed_units
    assert zero == 0.0 and math.copysign(1, zero) == -1.0


def test_order_pickles_every_field():
    o = ta.Order("ETH", "sell", 1.5, 2000.0, kind="stop", id=9, commission=0.1, requested_units=3.0)
    for back in (pickle.loads(pickle.dumps(o)), copy.copy(o)):
        assert back is not o
        fields = ("symbol", "side", "units", "price", "kind", "id", "commission", "requested_units")
        assert [getattr(back, f) for f in fields] == ["ETH", "sell", 1.5, 2000.0, "stop", 9, 0.1, 3.0]
    assert ta._rebuild_order("", "buy", 1, 2, "limit", 0, 0, 5).requested_units == 5.0


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("BTC", "hold", 1.0, 1.0), dict(kind="bogus"), ValueError, "side must be 'buy' or 'sell'"),
        (("BTC", " buy", 1.0, 1.0), {}, ValueError, "side must be 'buy' or 'sell'"),
        (("BTC", "buy", 1.0, 1.0), dict(kind=""), ValueError,
         "kind must be 'market', 'stop', 'take_profit', 'limit' or 'liquidation'"),
        (("BTC", "buy", 1.0, 1.0), dict(kind=None), TypeError, "kind"),
        (("BTC", "buy", 1.0, 1.0), dict(commission=None), TypeError, "commission"),
        (("BTC", "buy", 1.0, 1.0), dict(id=-1), OverflowError, "id"),
        (("BTC", "buy", 1.0, 1.0), dict(id=2**64), OverflowError, "id"),
        (("BTC", "buy", 1.0, 1.0), dict(id=1.0), TypeError, "id"),
        ((1, "buy", 1.0, 1.0), {}, TypeError, "symbol"),
        (("BTC", "buy", "1", 1.0), {}, TypeError, "units"),
        # Arguments convert before the side is parsed.
        (("BTC", "hold", 1.0, None), {}, TypeError, "price"),
    ],
)
def test_order_errors(args, kwargs, error, message):
    with pytest.raises(error) as e:
        ta.Order(*args, **kwargs)
    if error is ValueError:
        assert str(e.value) == message
    else:
        assert noted(e.value, message)


def test_rebuild_order_needs_requested_units():
    with pytest.raises(TypeError) as e:
        ta._rebuild_order("BTC", "buy", 1, 2, "market", 0, 0.0, None)
    assert noted(e.value, "requested_units")
    with pytest.raises(TypeError):
        ta.Order("BTC", "buy", 1.0, 1.0, "market")  # kind is keyword-only


def test_wallet_classification():
    w = ta.PaperWallet(1.0)
    assert isinstance(w, ta.Wallet)
    assert ta.Wallet.__module__ == "kavora" and ta.Wallet.__bases__ == (object,)
    assert ta.PaperWallet.__module__ == "kavora" and ta.Order.__module__ == "kavora"
    doc = ta.Wallet.__doc__
    assert doc.startswith("Anything `Strategy.run` / `StrategySpec.run` will trade into.")
    assert (
        "Common surface: position, price, equity, funds, can_short, quote_ccy, data_sources, leverage, update, "
        "set, set_position, close, set_stop, set_take_profit, set_limit, cancel, cancel_limit, cancel_protective, "
        "poll_fills, snapshot_state, restore_state." in doc
    )

    class Mine(ta.Wallet):
        pass

    assert isinstance(Mine(), ta.Wallet) and not isinstance(Mine(), ta.PaperWallet)
    assert not isinstance(object(), ta.Wallet)


def test_signatures_of_the_value_classes():
    assert str(inspect.signature(ta.Order)) == (
        "(symbol, side, units, price, *, kind='market', id=0, commission=0.0, requested_units=None)"
    )
    assert str(inspect.signature(ta.Size.funds_frac)) == "(fraction)"
    assert str(inspect.signature(ta._rebuild_size)) == "(kind, value)"
    assert str(inspect.signature(ta._rebuild_order)) == (
        "(symbol, side, units, price, kind, id, commission, requested_units)"
    )
