"""The builder's signal slots as the strategy runs them: candle-rooted signals
stepped through one node, and operands built from the same Indicator objects
advanced once a bar for every slot that reads them. Each form must save,
load and run as the slots boxed one by one."""
import json

import numpy as np
import pytest

import kavora as ta
import kavora._testing as hooks


def walk(n, seed=7):
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, n)))
    return {"open": close * 1.001, "high": close * 1.01, "low": close * 0.99, "close": close,
            "volume": np.full(n, 5.0)}


def strategies():
    close = ta.close()
    fast, slow, rsi = ta.sma(close, 3), ta.sma(close, 7), ta.rsi(close, 5)
    made = {
        "stop_and_reverse": ta.Strategy("X").long_on(fast.crosses_above(slow), fast.crosses_below(slow))
        .short_on(fast.crosses_below(slow), fast.crosses_above(slow)),
        "no_exits": ta.Strategy("X").long_on(fast.crosses_above(slow)).short_on(fast.crosses_below(slow)),
        "rsi_levels": ta.Strategy("X").long_on(rsi < 30.0, rsi > 70.0).short_on(rsi > 75.0, rsi < 50.0),
        "mixed": ta.Strategy("X").long_on(fast > slow, slow.crosses_above(fast))
        .short_on(30.0 > rsi, fast <= slow),
        "one_operand_twice": ta.Strategy("X").long_on(fast.crosses_above(fast), slow >= slow),
        "atom_rooted": ta.Strategy("X").long_on(ta.close(ta.pick()) > 100.0, fast < slow),
    }
    # An operand fed between two signals is not the same operand any more.
    early = fast.crosses_above(slow)
    fast.update(ta.Candle(1.0, 1.0, 1.0, 1.0, 1.0))
    made["operand_moved_on"] = ta.Strategy("X").long_on(early, fast.crosses_below(slow))
    return made


@pytest.mark.parametrize("name", list(strategies()))
def test_slots_run_save_and_load_as_the_boxed_slots(name):
    strategy = strategies()[name]
    frame = walk(120)
    boxed = hooks.strategy_states(strategy, frame, True)
    assert hooks.strategy_states(strategy, frame, False) == boxed
    for cut in (0, 1, 9, 60, 119):
        assert hooks.strategy_states(strategy, frame, False, cut) == boxed, cut
        assert hooks.strategy_states(strategy, frame, True, cut) == boxed, cut


@pytest.mark.parametrize("name", ["stop_and_reverse", "rsi_levels", "mixed"])
def test_a_state_whose_slots_part_runs_as_the_boxed_slots(name):
    # Each slot restored from another bar's state: operands that were one
    # load different states and go on apart.
    strategy = strategies()[name]
    frame = walk(120, seed=3)
    boxed = hooks.strategy_states(strategy, frame, True)
    for slot in ("long", "close_long", "short", "close_short"):
        doc = json.loads(boxed[50])
        doc[slot] = json.loads(boxed[20])[slot]
        text = json.dumps(doc)
        want = hooks.strategy_states(strategy, frame, True, 51, text)
        assert hooks.strategy_states(strategy, frame, False, 51, text) == want, slot
        # Restored twice over: the second restore holds.
        assert hooks.strategy_states(strategy, frame, False, 51, boxed[50]) == boxed


def test_long_runs_end_in_the_boxed_state():
    frame = walk(5000, seed=11)
    for name, strategy in strategies().items():
        assert hooks.strategy_states(strategy, frame, False)[-1] == hooks.strategy_states(strategy, frame, True)[-1], name
