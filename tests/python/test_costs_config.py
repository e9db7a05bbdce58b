"""TradingCostsConfig and the Python-JSON bridges every `costs=` argument
goes through (reached through kavora._testing for the bridges)."""
import math
import pickle

import pytest

import kavora as ta
import kavora._testing as hooks


class Indexed:
    def __index__(self):
        return 7


class Floaty:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "null"),
        (True, "true"),
        (False, "false"),
        (1, "1"),
        (-5, "-5"),
        (1.0, "1.0"),
        (math.nan, "null"),
        (-math.inf, "null"),
        (2**63 - 1, "9223372036854775807"),
        (-(2**63), "-9223372036854775808"),
        (2**64, "1.8446744073709552e19"),  # beyond 64 bits: a float
        (Indexed(), "7"),
        (Floaty(), "2.5"),
        ("é", '"é"'),
        ({"b": 1, "a": [2]}, '{"a":[2],"b":1}'),
        ((1, 2), "[1,2]"),
        ([1, 2], "[1,2]"),
        ({1, 2}, "[1,2]"),
        (range(2), "[0,1]"),
        (b"ab", "[97,98]"),
        ((x for x in "ab"), '["a","b"]'),
        ({"k": {"n": (None, [True])}}, '{"k":{"n":[null,[true]]}}'),
    ],
)
def test_py_to_json(value, text):
    assert hooks.json_text(value) == text


@pytest.mark.parametrize(
    "value, error, message",
    [
        ({1: 2}, TypeError, "dict keys must be strings when converting to JSON"),
        ({"a": {2.0: 1}}, TypeError, "dict keys must be strings when converting to JSON"),
        (object(), TypeError, "cannot convert Python value to JSON: object"),
        ([1, object()], TypeError, "cannot convert Python value to JSON: object"),
        (10**400, TypeError, "cannot convert Python value to JSON: int"),
    ],
)
def test_py_to_json_refusals(value, error, message):
    with pytest.raises(error) as e:
        hooks.json_text(value)
    assert str(e.value) == message


def test_py_to_json_passes_iterator_errors_and_ends_self_reference():
    def broken():
        yield 1
        raise KeyError("boom")

    with pytest.raises(KeyError):
        hooks.json_text(broken())
    holder = []
    holder.append(holder)
    looped = {}
    looped["me"] = looped
    for value in (holder, looped, "\ud800"):  # a lone surrogate yields itself when iterated
        with pytest.raises(RecursionError):
            hooks.json_text(value)


def test_json_to_py():
    assert hooks.json_to_py("18446744073709551615") == 2**64 - 1
    assert hooks.json_to_py("-3") == -3 and type(hooks.json_to_py("2.0")) is float
    assert hooks.json_to_py("{}") == {} and hooks.json_to_py("[]") == []
    assert list(hooks.json_round_trip({"b": 1, "a": 2})) == ["a", "b"]
    assert hooks.json_round_trip([True, 1, 1.0, None]) == [True, 1, 1.0, None]
    sections = hooks.empty_metrics_to_py()
    assert {"run", "returns", "risk_adjusted", "drawdown", "trades"} <= set(sections)


@pytest.mark.parametrize(
    "mapping, text",
    [
        (None, "TradingCostsConfig(<zero-cost>)"),
        ({}, "TradingCostsConfig(<zero-cost>)"),
        ({"commission": {}, "spread": {"default": None}}, "TradingCostsConfig(<zero-cost>)"),
        ({"commission": {"percentage": {"rate": 0.001}}}, "TradingCostsConfig(scoped=0, defaults=true)"),
        ({"spread": {"by_symbol": {"BTC": {"bps": {"bps": 1.0}}, "ETH": {"bps": {"bps": 2.0}}}}},
         "TradingCostsConfig(scoped=2, defaults=false)"),
        ({"commission": {"default": {"fixed": {"amount": 1.0}},
                         "scoped": [{"symbol": "BTC", "freq": "1h", "model": {"none": None}}]},
          "slippage": {"by_interval": {"1d": {"none": None}}}},
         "TradingCostsConfig(scoped=2, defaults=true)"),
        # A default slippage model shows the multiple its stops and take-profits slip by.
        ({"slippage": {"bps": {"bps": 5}}}, "TradingCostsConfig(scoped=0, defaults=true, slippage=bps(bps=5.0, "
         "stop_multiplier=1.5))"),
        ({"slippage": {"volume_participation": {"coefficient": 0.1, "stop_multiplier": 2.0}}},
         "TradingCostsConfig(scoped=0, defaults=true, slippage=volume_participation(coefficient=0.1, exponent=0.5, "
         "stop_multiplier=2.0))"),
    ],
)
def test_trading_costs_config_reprs(mapping, text):
    assert repr(ta.TradingCostsConfig(mapping)) == text
    assert repr(ta.TradingCostsConfig(mapping=mapping)) == text


@pytest.mark.parametrize(
    "mapping, error, message",
    [
        ([1], ValueError, "TradingCostsConfig expects a dict mapping (e.g. {'commission': {'percentage': ...}})"),
        ({"meta": {}}, ValueError, "TradingCostsConfig: unknown leg `meta` (expected commission/spread/slippage/carry)"),
        ({"zz": 1, "bb": 2}, ValueError, "TradingCostsConfig: unknown leg `bb` (expected commission/spread/slippage/carry)"),
        ({1: {}}, TypeError, "dict keys must be strings when converting to JSON"),
        ({"carry": {"annual": {"rate": 0.05}}}, ta.SpecError, "invalid TradingCostsConfig: "),
        # A leg of one key that is no model: the leg's models, not only the keys of the full form.
        ({"slippage": {"bogus": {"bps": 1.0}}}, ValueError,
         "unknown slippage model `bogus` \N{EM DASH} a slippage leg is one model (`none`, `bps`, `volume_participation`) "
         "or written in full (`default`, `by_symbol`, `by_interval`, `scoped`)"),
        ({"commission": {"percent": {"rate": 0.1}}}, ValueError,
         "unknown commission model `percent` \N{EM DASH} a commission leg is one model (`none`, `fixed`, `percentage`, "
         "`per_unit`, `composite`, `max`) or written in full (`default`, `by_symbol`, `by_interval`, `scoped`)"),
        ({"commission": {"percentage": {"rate": 0.1}, "by_symbol": {}}}, ta.SpecError, "invalid TradingCostsConfig: "),
    ],
)
def test_trading_costs_config_refusals(mapping, error, message):
    with pytest.raises(error) as e:
        ta.TradingCostsConfig(mapping)
    assert str(e.value).startswith(message)
    assert error is not ValueError or str(e.value) == message


def test_trading_costs_config_is_reusable_and_not_picklable():
    costs = ta.TradingCostsConfig({"commission": {"fixed": {"amount": 0.5}}})
    for symbol in ("BTC", "ETH"):
        w = ta.PaperWallet(1000.0)
        w.update(symbol, 10.0)
        w.set_costs_for(symbol, costs)
        w.set(symbol, "buy", 1)
        assert w.update(symbol, 10.0)[0].commission == 0.5
    with pytest.raises(TypeError):
        pickle.dumps(costs)
    assert str(__import__("inspect").signature(ta.TradingCostsConfig)) == "(mapping=None)"


NEGATIVE_COSTS = [
    ({"commission": {"percentage": {"rate": -0.5}}}, "commission `percentage`: `rate` must not be negative, got -0.5"),
    ({"commission": {"fixed": {"amount": -1}}}, "commission `fixed`: `amount` must not be negative, got -1.0"),
    ({"commission": {"per_unit": {"rate": -0.01}}}, "commission `per_unit`: `rate` must not be negative, got -0.01"),
    ({"commission": {"by_symbol": {"X": {"composite": {"parts": [{"fixed": {"amount": -2}}]}}}}},
     "commission `fixed`: `amount` must not be negative, got -2.0"),
    ({"spread": {"bps": {"bps": -5}}}, "spread `bps`: `bps` must not be negative, got -5.0"),
    ({"spread": {"absolute": {"amount": -0.02}}}, "spread `absolute`: `amount` must not be negative, got -0.02"),
    ({"slippage": {"bps": {"bps": -10}}}, "slippage `bps`: `bps` must not be negative, got -10.0"),
    ({"slippage": {"volume_participation": {"coefficient": -0.1}}},
     "slippage `volume_participation`: `coefficient` must not be negative, got -0.1"),
]


@pytest.mark.parametrize("costs, message", NEGATIVE_COSTS)
def test_a_negative_cost_is_refused_in_dict_and_document_form(costs, message):
    # A negative fee was priced as no fee at all: the run equalled the free run.
    w = ta.PaperWallet(1000.0)
    with pytest.raises(ta.SpecError) as e:
        w.set_costs_for("X", costs)
    assert str(e.value) == "invalid `costs=` dict: " + message
    with pytest.raises(ta.SpecError) as e:
        ta.TradingCostsConfig(costs)
    assert str(e.value) == "invalid TradingCostsConfig: " + message
    # The wallet is left as it was.
    w.set_costs_for("X", {"commission": {"percentage": {"rate": 0.0}}})
