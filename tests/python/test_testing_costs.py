"""A costs document resolved for one symbol through
kavora._testing.resolve_costs: each leg's model and its fields."""
import math

import pytest

import kavora._testing as hooks


def test_resolve_costs_precedence_and_fields():
    costs = {
        "commission": {
            "default": {"fixed": {"amount": 1}},
            "by_symbol": {"BTC": {"max": {"lhs": {"fixed": {"amount": 1}}, "rhs": {"percentage": {"rate": 0.001}}}}},
            "scoped": [["BTC", "1h", "none"]],
        },
        "slippage": {"default": {"volume_participation": {"coefficient": 0.1}}},
        "carry": {"default": {"annual": {"rate": 0.05, "long": -1.0}}, "by_symbol": {"ETH": {"funding": {}}}},
    }
    btc = hooks.resolve_costs(costs, "BTC")
    assert btc["commission"] == {
        "model": "MaxCommission",
        "lhs": {"model": "FixedCommission", "amount": 1.0},
        "rhs": {"model": "PercentageCommission", "rate": 0.001},
    }
    assert hooks.resolve_costs(costs, "BTC", "1h")["commission"] == {"model": "NoCommission"}
    assert hooks.resolve_costs(costs, "ETH", interval="1h")["commission"]["amount"] == 1.0
    assert btc["spread"] == {"model": "NoSpread"}
    assert btc["slippage"] == {
        "model": "VolumeParticipationSlippage", "coefficient": 0.1, "exponent": 0.5, "stop_multiplier": 1.5}
    assert btc["carry"] == {
        "model": "AnnualRate", "long_rate": 0.0, "short_rate": 0.05, "is_no_op": False, "needs_year_fraction": True}
    assert hooks.resolve_costs(costs, "ETH")["carry"]["column"] == "funding_rate"
    assert hooks.resolve_costs({}, "X") == {
        "commission": {"model": "NoCommission"},
        "spread": {"model": "NoSpread"},
        "slippage": {"model": "NoSlippage"},
        "carry": {"model": "NoCarry", "is_no_op": True, "needs_year_fraction": False},
    }


def test_resolve_costs_errors():
    with pytest.raises(ValueError, match=r"^unknown field `model`, expected one of `default`, `by_symbol`, `by_interval`, `scoped`$"):
        hooks.resolve_costs({"commission": {"model": "none"}}, "BTC")
    # A non-finite float arrives as null: a required number is then missing.
    with pytest.raises(ValueError, match=r"^invalid type: null, expected f64$"):
        hooks.resolve_costs({"spread": {"default": {"bps": {"bps": math.nan}}}}, "BTC")
    deep = "none"
    for _ in range(100):
        deep = {"max": {"lhs": deep, "rhs": "none"}}
    with pytest.raises(ValueError, match="commission models nest deeper than 64 levels"):
        hooks.resolve_costs({"commission": {"default": deep}}, "BTC")
    with pytest.raises(TypeError):
        hooks.resolve_costs({"commission": {1: "none"}}, "BTC")
