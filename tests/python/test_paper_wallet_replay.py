"""The paper wallet driven from Python through the replay hook: results come
back as plain data with the wallet's own texts."""
import json
import math

import pytest

import kavora._testing as hooks


def bar(p, spread=0.01):
    return {"open": p, "high": p * (1 + spread), "low": p * (1 - spread), "close": p, "volume": 1000.0}


def replay(steps, funds=10_000.0, settings=None):
    return hooks.paper_wallet_replay(funds, steps, settings)


def test_queued_fill_at_the_next_open_and_the_queries():
    out = replay(
        [
            {"op": "update", "symbol": "BTC", "candle": bar(100.0)},
            {"op": "set", "symbol": "BTC", "side": "Buy", "size": {"Units": 2}},
            {"op": "update", "symbol": "BTC", "candle": [101.0, 102.0, 100.0, 101.5, 5.0]},
            {"op": "position", "symbol": "BTC"},
            {"op": "price", "symbol": "BTC"},
            {"op": "price", "symbol": "ETH"},
            {"op": "equity"},
            {"op": "positions"},
            {"op": "funds"},
            {"op": "can_short"},
            {"op": "carry_coverage"},
            {"op": "deployment"},
            {"op": "leverage", "symbol": "X"},
            {"op": "quote_ccy"},
            {"op": "data_sources"},
            {"op": "poll_fills"},
        ]
    )
    assert out[0] == []
    assert out[1] == {"working": 0}
    assert out[2] == [
        {
            "symbol": "BTC",
            "side": "buy",
            "units": 2.0,
            "price": 101.0,
            "kind": "market",
            "id": 0,
            "commission": 0.0,
            "requested_units": 2.0,
        }
    ]
    assert out[3:] == [2.0, 101.5, None, 10_001.0, [["BTC", 2.0]], 9798.0, True, [0, 0], 1.0, 1.0, None, [], []]


def test_refusals_carry_the_fixed_texts():
    out = replay(
        [
            {"op": "set_position", "symbol": "BTC", "target": 1.0},
            {"op": "set_position", "symbol": "BTC", "target": math.nan},
            {"op": "adjust_funds", "delta": -20_000.0},
            {"op": "set_limit", "symbol": "BTC", "side": "Sell", "size": {"Units": 1}, "limit": 0.0},
            {"op": "take_rejections"},
            {"op": "take_rejections"},
            {"op": "cancel", "id": 99},
            {"op": "cancel_limit", "symbol": "BTC"},
        ]
    )
    assert out[0] == {"error": "no price has been fed for this symbol"}
    assert out[1] == {"error": "the requested quantity is not a finite number"}
    assert out[2] == {"error": "insufficient funds for this buy"}
    assert out[3] == {"error": "the fed price is not strictly positive"}
    assert out[4] == [
        {"id": 0, "symbol": "BTC", "error": "no price has been fed for this symbol", "kind": "market"},
        {"id": 1, "symbol": "BTC", "error": "the requested quantity is not a finite number", "kind": "market"},
    ]
    assert out[5] == []
    assert out[6] is None and out[7] is None


def test_protective_legs_limits_and_liquidation():
    out = replay(
        [
            {"op": "advance", "bar": [["A", bar(100.0)], ["B", bar(50.0)]]},
            {"op": "set_position", "symbol": "A", "target": 10.0},
            {"op": "advance", "bar": [["A", bar(100.0)], ["B", bar(50.0)]]},
            {"op": "set_stop", "symbol": "A", "trigger": 95.0, "size": {"PositionFraction": 1.0}},
            {"op": "set_limit", "symbol": "B", "side": "Buy", "size": {"Units": 4}, "limit": 49.0},
            {"op": "advance", "bar": [["A", [90.0, 92.0, 88.0, 91.0, 1.0]], ["B", [48.0, 49.5, 47.0, 48.5, 1.0]]]},
        ]
    )
    kinds = [(o["symbol"], o["kind"], o["price"]) for o in out[5]]
    assert kinds == [("A", "stop", 90.0), ("B", "limit", 48.0)]

    liquidated = replay(
        [
            {"op": "update", "symbol": "A", "candle": bar(100.0)},
            {"op": "set_position", "symbol": "A", "target": 10.0},
            {"op": "update", "symbol": "A", "candle": bar(100.0)},
            {"op": "update", "symbol": "A", "candle": [95.0, 96.0, 91.0, 93.0, 1.0]},
        ],
        funds=100.0,
        settings={"leverage": 20.0, "maintenance_margin": 0.05},
    )
    assert [o["kind"] for o in liquidated[3]] == ["liquidation"]
    assert liquidated[3][0]["price"] == 93.0


def test_carry_and_interest_through_observe():
    out = replay(
        [
            {"op": "update", "symbol": "A", "candle": bar(100.0)},
            {"op": "set_position", "symbol": "A", "target": 1.5},
            {"op": "update", "symbol": "A", "candle": bar(100.0)},
            {"op": "observe", "symbol": "A", "overlays": {"funding": 0.02}},
            {"op": "update", "symbol": "A", "candle": bar(100.0)},
            {"op": "funds"},
            {"op": "carry_coverage"},
        ],
        funds=100.0,
        settings={"leverage": 2.0, "bar_year_fraction": 0.5, "margin_rate": 0.1, "costs": {"funding_column": "funding"}},
    )
    # funds -50 before the bar; carry 1.5 x 100 x 0.02 = 3, interest 0.5 x 0.1 x 50 = 2.5
    assert out[5] == -55.5
    assert out[6] == [1, 1]


def test_snapshot_restore_continue_equals_uninterrupted():
    script = [
        {"op": "advance", "bar": [["A", bar(100.0)], ["B", bar(20.0)]]},
        {"op": "set", "symbol": "A", "side": "Buy", "size": {"ValueFraction": 0.5}},
        {"op": "set_stop", "symbol": "A", "trigger": 90.0, "size": {"PositionFraction": 0.5}},
        {"op": "advance", "bar": [["A", bar(101.0)], ["B", bar(21.0)]]},
        {"op": "set_limit", "symbol": "B", "side": "Sell", "size": {"Units": 10}, "limit": 22.0},
    ]
    tail = [
        {"op": "advance", "bar": [["A", [95.0, 96.0, 85.0, 88.0, 1.0]], ["B", [22.5, 23.0, 22.0, 22.5, 1.0]]]},
        {"op": "equity"},
        {"op": "snapshot"},
    ]
    whole = replay(script + tail)
    first = replay(script + [{"op": "snapshot"}])
    saved = json.loads(json.dumps(first[-1]))
    resumed = replay([{"op": "restore", "state": saved}] + tail)
    assert resumed[0] is None
    assert resumed[1:] == whole[len(script):]
    assert sorted(first[-1]) == [
        "bars", "funds", "initial_funds", "last_bar_time", "limits", "next_id", "pending", "positions", "protective"
    ]


def test_failed_restore_reports_and_keeps_the_book():
    out = replay(
        [
            {"op": "update", "symbol": "A", "candle": bar(10.0)},
            {"op": "restore", "state": {"positions": []}},
            {"op": "restore", "state": None},
            {"op": "price", "symbol": "A"},
        ]
    )
    assert out[1] == {"error": "wallet: invalid type: sequence, expected a map"}
    assert out[2] == {"error": "wallet: invalid type: null, expected struct WalletSnapshot"}
    assert out[3] == 10.0


@pytest.mark.parametrize(
    "steps, settings, message",
    [
        ([{"op": "teleport"}], None, "step 0: unknown op `teleport`"),
        ([{"symbol": "A"}], None, "step 0: missing `op`"),
        ([{"op": "set", "symbol": "A", "side": "buy", "size": {"Units": 1}}], None,
         "step 0: `side`: unknown variant `buy`, expected `Buy` or `Sell`"),
        ([{"op": "set", "symbol": "A", "side": "Buy", "size": "Units"}], None,
         "step 0: `size`: invalid type: unit variant, expected newtype variant"),
        ([], {"leverage": 0.0}, "leverage must be finite and > 0, got 0.0"),
        ([], {"maintenance_margin": 1.5}, "maintenance_margin must be finite and in (0, 1], got 1.5"),
        ([], {"colour": 1}, "unknown setting `colour`"),
    ],
)
def test_bad_steps_and_settings_are_value_errors(steps, settings, message):
    with pytest.raises(ValueError) as e:
        replay(steps, settings=settings)
    assert str(e.value) == message


def test_non_plain_data_is_a_type_error():
    with pytest.raises(TypeError):
        replay([{"op": "funds", "x": object()}])
    with pytest.raises(TypeError):
        replay({"op": "funds"})


def test_non_finite_settings_and_numbers_reach_the_wallet():
    with pytest.raises(ValueError) as e:
        hooks.paper_wallet_replay(1000.0, [{"op": "funds"}], {"leverage": float("nan")})
    assert str(e.value) == "leverage must be finite and > 0, got NaN"
    with pytest.raises(ValueError) as e:
        hooks.paper_wallet_replay(1000.0, [{"op": "funds"}], {"leverage": float("inf")})
    assert str(e.value) == "leverage must be finite and > 0, got inf"
