"""Strategy documents run end to end through kavora._testing.run_document:
the SMA-cross document against the backtest preset on GOOG, chunked runs
resumed from their state, and the document and resume errors as SpecError."""
import json

import pytest

import kavora as ta

hooks = pytest.importorskip("kavora._testing")

SMA_CROSS = """
long:
  enter: !crosses_above {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
  exit: !crosses_below {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
short:
  enter: !crosses_below {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
  exit: !crosses_above {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
"""
COMMISSION = {"commission": {"percentage": {"rate": 0.002}}}


def walk(n, seed=5):
    p, s, closes = 100.0, seed, []
    for _ in range(n):
        s = (s * 6364136223846793005 + 1442695040888963407) % 2**64
        p += ((s >> 11) / 2**53 - 0.5) * 4.0
        closes.append(p)
    return {"open": closes, "high": [c + 1 for c in closes], "low": [c - 1 for c in closes], "close": closes,
            "volume": [1000.0] * n}


def fills_key(report, shift=0):
    return [(f["bar"] + shift, f["side"], f["units"], f["price"]) for f in report["fills"]]


def test_goog_sma_cross_document_matches_the_preset():
    test = pytest.importorskip("backtesting.test")
    doc = hooks.run_document(SMA_CROSS, test.GOOG, symbol="GOOG", kind="single", funds=10_000_000, costs=COMMISSION)
    preset = hooks.backtest_preset("ma_crossover", "GOOG", {"fast": 10, "slow": 20}, test.GOOG, funds=10_000_000,
                                   commission_rate=0.002)
    assert len(doc["report"]["fills"]) == 94
    assert fills_key(doc["report"]) == fills_key(preset)
    assert doc["report"]["equity_curve"] == preset["equity_curve"]
    same = hooks.run_document("ma_crossover: {fast: 10, slow: 20}", test.GOOG, symbol="GOOG", funds=10_000_000,
                              costs=COMMISSION)
    assert fills_key(same["report"]) == fills_key(doc["report"])
    assert isinstance(doc["metrics"], dict) and doc["metrics"]
    state = json.loads(doc["state"])
    assert list(state) == ["format_version", "kind", "last_bar", "bars_seen", "strategy", "wallet", "symbols"]
    assert (state["format_version"], state["kind"], state["bars_seen"]) == (2, "single", len(test.GOOG))
    assert state["symbols"] == ["GOOG"]


def test_chunks_resumed_from_their_state_equal_one_run():
    bars = walk(300)
    whole = hooks.run_document(SMA_CROSS, bars, symbol="X", kind="single", costs=COMMISSION)
    assert len(whole["report"]["fills"]) > 4
    state, curve, fills, start = None, [], [], 0
    for end in (37, 38, 150, 299, 300):
        part = {k: v[start:end] for k, v in bars.items()}
        r = hooks.run_document(SMA_CROSS, part, symbol="X", kind="single", costs=COMMISSION, resume=state)
        curve += r["report"]["equity_curve"]
        fills += fills_key(r["report"], start)
        state, start = r["state"], end
    assert curve == whole["report"]["equity_curve"]
    assert fills == fills_key(whole["report"])
    assert state == whole["state"]


def test_warm_up_and_closeout():
    bars = walk(80)
    warmed = hooks.run_document(SMA_CROSS, bars, symbol="X", kind="single", warm_up=30)
    assert len(warmed["report"]["equity_curve"]) == 50
    assert json.loads(warmed["state"])["bars_seen"] == 80
    flat = hooks.run_document("buy_and_hold: {}", bars, symbol="X", closeout="flatten")
    assert flat["report"]["fills"][-1]["side"] == "sell"
    assert flat["report"]["fills"][-1]["bar"] == 79


@pytest.mark.parametrize(
    "text, kwargs, message",
    [
        ("root: !pick {}", {"symbol": "X"}, "`root:` names no symbol"),
        ("ma_crossover: {fast: 0, slow: 3}", {"symbol": "X"}, "window period must be greater than zero"),
        ("long: {enter: !gt {lhs: !sma {period: 3, source: !get {key: k}}, rhs: 1}}", {"symbol": "X", "kind": "single"},
         "overlay column \"k\": no overlay side channel is bound"),
        ("root: X\nsize: 1", {"symbol": "X"}, "unknown field `size`, expected one of `root`, `long`, `short`, `sizing`, "
                                 "`rebalance_on`, `meta`"),
        ("buy_and_hold: {}", {"symbol": "X", "resume": "[1]"},
         "parsing resume state: invalid length 1, expected struct RunState with 6 elements"),
        ("buy_and_hold: {}", {"symbol": "X", "resume": '{"format_version":1,"kind":"pairs","bars_seen":0,'
                                                       '"strategy":null,"wallet":null}'},
         "!resume > state format version 1 does not match this build's 2"),
        ("buy_and_hold: {}", {"symbol": "X", "kind": "double"}, "unknown strategy kind `double`"),
    ],
)
def test_document_errors(text, kwargs, message):
    with pytest.raises(ta.SpecError) as e:
        hooks.run_document(text, walk(10), **kwargs)
    assert message in str(e.value)


def test_build_error_carries_its_trail_line():
    with pytest.raises(ta.SpecError) as e:
        hooks.run_document("long: {enter: !gt {lhs: !sma {period: 3, source: !get {key: k}}, rhs: 1}}", walk(5),
                           symbol="X", kind="single")
    assert str(e.value).endswith("\n  at: !gt > !sma > !get")


def test_the_no_symbol_text_points_at_the_params_argument():
    with pytest.raises(ta.SpecError) as e:
        hooks.run_document("root: !pick {}", walk(10), symbol="X")
    assert str(e.value).endswith(
        "`root:` names no symbol, so there is nothing to trade or to slice the input by — write one (`root: "
        "BTCUSDT`), or pass `params={\"SYMBOL\": …}`, or run against a single-series input, whose sole symbol the "
        "CLI fills in")
    assert "--params" not in str(e.value)
