"""Chains of the full nesting depth on a thread with a small stack: every
walk works and composing one level deeper is refused with ValueError, never a
crash of the interpreter."""

import threading

import numpy as np
import pytest

import kavora as ta
from kavora import _testing

LIMIT = 10_000
REFUSAL = f"a chain nests at most {LIMIT} levels; this one would nest {LIMIT + 1}"


def on_small_stack(fn, size=256 * 1024):
    """Runs fn on a thread with a stack of `size` bytes; returns its result or re-raises."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            out["error"] = e

    old = threading.stack_size(size)
    try:
        t = threading.Thread(target=run)
        t.start()
    finally:
        threading.stack_size(old)
    t.join()
    if "error" in out:
        raise out["error"]
    return out.get("value")


COMPOSE = [
    ("sma", lambda x: ta.sma(x, 2)),
    ("ema", lambda x: ta.ema(x, 3)),
    ("add", lambda x: x + 1.0),
    ("radd", lambda x: 1.0 + x),
    ("pair", lambda x: x - ta.identity()),
    ("compare", lambda x: x > 1.0),
    ("method", lambda x: x.lag(1)),
    ("cum_sum", lambda x: x.cum_sum()),
]


@pytest.mark.parametrize("name,compose", COMPOSE, ids=[c[0] for c in COMPOSE])
def test_composing_beyond_the_limit_is_refused_on_a_small_stack(name, compose):
    def body():
        deep = _testing.deep_chain(LIMIT)
        with pytest.raises(ValueError) as e:
            compose(deep)
        # The refused composition took nothing from the chain.
        assert deep.update(1.0) is None
        return str(e.value)

    assert on_small_stack(body) == REFUSAL


def test_every_walk_of_a_full_depth_chain_runs_on_a_small_stack():
    def body():
        almost = _testing.deep_chain(LIMIT - 1)
        deep = almost + 1.0  # the last level allowed, composed through the public path
        del almost
        assert deep.warm_up_bars() > 0
        assert deep.stable_bars() >= deep.warm_up_bars()
        values = np.linspace(1.0, 2.0, 50)
        fed = deep.feed(values)
        assert fed.shape == (50,) and np.isnan(fed).all()
        assert [deep.update(float(x)) for x in values[:5]] == [None] * 5
        assert not deep.is_ready() and deep.value() is None
        deep.reset()
        again = deep.feed(list(values))
        assert np.isnan(again).all()
        del deep  # destruction walks the chain too
        return True

    assert on_small_stack(body)


def test_the_limit_holds_on_the_main_thread_too():
    deep = _testing.deep_chain(LIMIT)
    with pytest.raises(ValueError, match=f"at most {LIMIT} levels"):
        ta.sma(deep, 2)
    with pytest.raises(ValueError, match="would nest 10001"):
        _testing.deep_chain(LIMIT + 1)
