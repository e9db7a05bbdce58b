"""The metrics document of a run through kavora._testing.metrics_from_report,
over the plain-data form of a run report."""
import math

import pytest

import kavora._testing as hooks


def fill(bar, side, units, price, symbol="BTC"):
    return {"bar": bar, "symbol": symbol, "side": side, "units": units, "price": price}


def test_document_shape_and_key_order():
    report = {"equity_curve": [1000.0, 1010.0, 1005.0, 1020.0], "initial_equity": 1000.0}
    m = hooks.metrics_from_report(report)
    assert list(m) == ["drawdown", "returns", "risk_adjusted", "run", "trades"]
    for section in m.values():
        assert list(section) == sorted(section)
    assert m["run"]["bars"] == 4 and isinstance(m["run"]["bars"], int)
    assert m["run"]["bars_per_year"] == 252.0
    assert "period_start" not in m["run"] and "ruin_bar" not in m["run"]
    assert m["returns"]["total"] == pytest.approx(0.02)
    assert "sharpe" in m["risk_adjusted"]
    assert m["trades"]["total"] == 0 and "win_rate_pct" not in m["trades"]


def test_absent_members_are_empty():
    m = hooks.metrics_from_report({})
    assert m["run"]["bars"] == 0
    assert m["run"]["final_equity"] == m["run"]["initial_equity"] == 0.0
    assert "cagr_pct" not in m["returns"]
    assert m["returns"]["var_95"] == 0.0


def test_settings_and_seconds():
    report = {
        "equity_curve": [100.0, 101.0, 99.0, 104.0],
        "initial_equity": 100.0,
        "fills": [fill(0, "buy", 1.0, 100.0), fill(3, "sell", 1.0, 104.0)],
        "rejections": [{"bar": 2, "symbol": "BTC"}],
        "ruin_bar": None,
        "carry_coverage": (0, 0),
    }
    m = hooks.metrics_from_report(report, bars_per_year=365.0, risk_free_rate=0.05, seconds_per_bar=60.0)
    assert m["run"]["bars_per_year"] == 365.0 and m["run"]["risk_free_rate"] == 0.05
    assert m["trades"]["average_seconds"] == m["trades"]["max_seconds"] == 180.0
    assert m["trades"]["exposure_pct"] == 75.0
    assert "average_seconds" not in hooks.metrics_from_report(report)["trades"]


def test_losers_only_profit_factor_is_negative_zero():
    report = {
        "equity_curve": [1000.0, 990.0, 980.0],
        "initial_equity": 1000.0,
        "fills": [fill(0, "buy", 1.0, 100.0), fill(1, "sell", 1.0, 90.0)],
    }
    pf = hooks.metrics_from_report(report)["trades"]["profit_factor"]
    assert pf == 0.0 and math.copysign(1.0, pf) == -1.0


def test_non_finite_is_none_and_ruin_bar_kept():
    report = {"equity_curve": [1e308, 1.7e308, 0.0], "initial_equity": 1e-300, "ruin_bar": 2}
    m = hooks.metrics_from_report(report)
    assert m["returns"]["best_bar"] is None
    assert m["run"]["ruin_bar"] == 2


def test_bad_reports():
    with pytest.raises(TypeError):
        hooks.metrics_from_report([1.0, 2.0])
    with pytest.raises(ValueError, match="fill is missing `price`"):
        hooks.metrics_from_report({"equity_curve": [1.0], "fills": [{"bar": 0, "symbol": "A", "side": "buy", "units": 1}]})
    with pytest.raises(ValueError, match="side"):
        hooks.metrics_from_report({"fills": [fill(0, "long", 1.0, 1.0)]})


def test_a_preset_run_end_to_end():
    closes = [100.0 + 10.0 * math.sin(i / 6.0) for i in range(300)]
    opens = closes[:1] + closes[:-1]
    bars = {
        "open": opens,
        "high": [max(o, c) + 0.5 for o, c in zip(opens, closes)],
        "low": [min(o, c) - 0.5 for o, c in zip(opens, closes)],
        "close": closes,
        "volume": [1.0] * len(closes),
    }
    r = hooks.backtest_preset("ma_crossover", "AAA", {"fast": 2, "slow": 5}, bars, funds=1000.0)
    m = hooks.metrics_from_report(r)
    assert m["run"]["bars"] == 300
    assert m["run"]["final_equity"] == r["equity_curve"][-1]
    assert m["trades"]["total_fills"] == len(r["fills"]) > 0
    assert m["trades"]["total"] > 0
    assert m["trades"]["wins"] + m["trades"]["losses"] + m["trades"]["flat"] == m["trades"]["total"]
    assert m["returns"]["total"] == pytest.approx(r["equity_curve"][-1] / 1000.0 - 1.0)
