"""A trend preset run end to end on a paper account through the private
backtest hook: the report as plain data, argument errors, and the check on
the GOOG sample data shipped with the `backtesting` package when present."""
import math

import pytest

import kavora._testing as hooks


def closes_to_columns(closes):
    opens = closes[:1] + closes[:-1]
    return {
        "open": opens,
        "high": [max(o, c) + 0.5 for o, c in zip(opens, closes)],
        "low": [min(o, c) - 0.5 for o, c in zip(opens, closes)],
        "close": closes,
        "volume": [1.0] * len(closes),
    }


def zigzag(n):
    return [100.0 + 10.0 * math.sin(i / 6.0) for i in range(n)]


def test_report_shape_and_reversals():
    bars = closes_to_columns(zigzag(120))
    r = hooks.backtest_preset("ma_crossover", "AAA", {"fast": 2, "slow": 5}, bars, funds=1000.0)
    assert set(r) == {
        "equity_curve", "initial_equity", "fills", "rejections", "ruin_bar", "carry_coverage", "attribution",
    }
    assert len(r["equity_curve"]) == 120
    assert r["initial_equity"] == 1000.0
    assert r["ruin_bar"] is None and r["attribution"] is None
    fills = r["fills"]
    assert len(fills) >= 4
    # A stop-and-reverse system: sides alternate and every fill is at the open.
    assert all(a["side"] != b["side"] for a, b in zip(fills, fills[1:]))
    assert all(f["kind"] == "market" and f["symbol"] == "AAA" for f in fills)
    assert [f["bar"] for f in fills] == sorted(f["bar"] for f in fills)
    assert r["rejections"] == []
    # The same run from a sequence of snapshot dicts and with params in order.
    import kavora as ta

    snaps = [
        {"AAA": ta.Candle(o, h, l, c, v)}
        for o, h, l, c, v in zip(*(bars[k] for k in ("open", "high", "low", "close", "volume")))
    ]
    again = hooks.backtest_preset("ma_crossover", "AAA", (2, 5), snaps, funds=1000.0)
    assert again["equity_curve"] == r["equity_curve"]


def test_commission_costs_and_donchian():
    bars = closes_to_columns(zigzag(200))
    free = hooks.backtest_preset("donchian_breakout", "X", {"period": 10}, bars, funds=1e6)
    paid = hooks.backtest_preset("donchian_breakout", "X", [10], bars, funds=1e6, commission_rate=0.002)
    assert len(free["fills"]) == len(paid["fills"]) > 0
    assert all(f["commission"] == 0.0 for f in free["fills"])
    assert all(f["commission"] > 0.0 for f in paid["fills"])
    assert paid["equity_curve"][-1] < free["equity_curve"][-1]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("nope", "X", {}, {"close": [1.0]}), {"funds": 1.0}, "name must be ma_crossover or donchian_breakout"),
        (("ma_crossover", "X", {"fast": 0, "slow": 3}, {"close": [1.0]}), {"funds": 1.0},
         "window period must be greater than zero"),
        (("ma_crossover", "X", {"fast": 2}, {"close": [1.0]}), {"funds": 1.0}, "params is missing `slow`"),
        (("ma_crossover", "X", (2, 3), {"close": [1.0]}), {"funds": 0.0}, "funds must be > 0"),
    ],
)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(ValueError, match=message):
        hooks.backtest_preset(*args, **kwargs)
    with pytest.raises(TypeError):
        hooks.backtest_preset("ma_crossover", "X", (2, 3), {"close": [1.0]})  # funds is required


def test_goog_sample():
    test = pytest.importorskip("backtesting.test")
    r = hooks.backtest_preset("ma_crossover", "GOOG", {"fast": 10, "slow": 20}, test.GOOG, funds=10_000_000,
                              commission_rate=0.002)
    fills = r["fills"]
    assert len(fills) == 94
    first, last = fills[0], fills[-1]
    assert (first["side"], first["bar"], round(first["price"], 2)) == ("sell", 63, 169.02)
    assert (last["side"], last["bar"], round(last["price"], 2)) == ("buy", 2087, 702.24)
