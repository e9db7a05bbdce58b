"""Batch feeds of Indicator and Signal: `update` bar by bar equals `feed` over
the same data for every input container, the output mirrors the input, the
chain keeps the state of a successful feed only, and a long feed stops on
Ctrl-C."""
import math
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import polars as pl
import pytest

import kavora as ta
import kavora._testing as hooks
from _threads import timely

N = 2100  # more than two chunks of 1024 rows


def ohlcv(n=N, seed=7):
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.normal(0, 1, n))
    high = close + rng.uniform(0, 2, n)
    low = close - rng.uniform(0, 2, n)
    open_ = close + rng.normal(0, 0.5, n)
    volume = rng.uniform(1, 10, n)
    return {"open": open_, "high": high, "low": low, "close": close, "volume": volume}


def candles(cols):
    return [ta.Candle(o, h, l, c, v) for o, h, l, c, v in
            zip(cols["open"], cols["high"], cols["low"], cols["close"], cols["volume"])]


def same(got, want):
    """Element-wise equality where NaN (or None) marks a bar without a value."""
    got = list(got)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        if w is None or (isinstance(w, float) and math.isnan(w)):
            assert g is None or math.isnan(g)
        else:
            assert g == w


# Chains of each root domain with the samples their `update` takes.
CANDLE_CHAINS = {
    "fused": lambda: ta.close().rolling_max(5),
    "expression": lambda: (ta.typical() - ta.close().lag(3)) / ta.volume(),
    "constant-lifted": lambda: ta.close() + ta.value(2.0).abs(),  # atom-rooted
    "constant": lambda: ta.value(3.0),
}


@pytest.mark.parametrize("name", CANDLE_CHAINS)
@pytest.mark.parametrize("container", ["dict-of-lists", "dict-of-arrays", "pandas", "polars"])
def test_candle_feed_equals_updates(name, container):
    cols = ohlcv()
    data = {
        "dict-of-lists": {k: list(v) for k, v in cols.items()},
        "dict-of-arrays": cols,
        "pandas": pd.DataFrame(cols, index=pd.date_range("2024-01-01", periods=N, freq="h")),
        "polars": pl.DataFrame(cols),
    }[container]
    make = CANDLE_CHAINS[name]
    by_bar = make()
    want = [by_bar.update(c) for c in candles(cols)]
    fed = make()
    out = fed.feed(data)
    if container == "pandas":
        assert isinstance(out, pd.Series) and out.index.equals(data.index)
        out = out.to_numpy()
    elif container == "polars":
        assert isinstance(out, pl.Series)
        out = out.to_numpy()
    else:
        assert isinstance(out, np.ndarray) and out.dtype == np.float64
    same(out, want)
    # The feed advanced the same chain update advances.
    assert fed.value() == by_bar.value()


@pytest.mark.parametrize("container", [list, np.array, pd.Series, pl.Series, tuple])
def test_identity_feed_equals_updates(container):
    values = list(ohlcv()["close"])
    make = lambda: ta.identity().diff(2).abs().rolling_min(3)  # noqa: E731
    by_bar = make()
    want = [by_bar.update(v) for v in values]
    out = make().feed(container(values))
    if container is pd.Series:
        assert isinstance(out, pd.Series)
    elif container is pl.Series:
        assert isinstance(out, pl.Series)
    else:
        assert isinstance(out, np.ndarray)
    same(np.asarray(out, dtype=float), want)


def snapshots(n=50):
    cols = ohlcv(n)
    bars = candles(cols)
    return [{"A": b, "B": ta.Candle(1, 1, 1, float(i), 1)} if i % 7 else {"B": b} for i, b in enumerate(bars)]


def test_snapshot_feed_equals_updates_and_takes_a_generator():
    bars = snapshots()
    make = lambda: ta.close(source=ta.pick("A")) - ta.close(source=ta.pick("B"))  # noqa: E731
    by_bar = make()
    want = [by_bar.update(b) for b in bars]
    assert want.count(None) > 0
    same(make().feed(bars), want)
    same(make().feed(ta.Snapshot(b) for b in bars), want)
    s = make().gt(0)
    sig_by_bar = make().gt(0)
    assert list(s.feed(iter(bars))) == [sig_by_bar.update(b) for b in bars]


def test_a_generator_is_consumed_once():
    values = [float(v) for v in range(N)]
    x = ta.identity().cum_sum()
    out = x.feed(v for v in values)
    same(out, list(np.cumsum(values)))
    sig = ta.identity().gt(10)
    assert list(sig.feed(v for v in values)) == [v > 10 for v in values]
    frame = {"close": (v for v in values)}
    same(ta.close().feed(frame), values)


def test_signal_feed():
    cols = ohlcv()
    make = lambda: ta.close().crosses_above(ta.close().rolling_max(4).lag())  # noqa: E731
    by_bar = make()
    want = [by_bar.update(c) for c in candles(cols)]
    assert any(want)
    out = make().feed(cols)
    assert isinstance(out, np.ndarray) and out.dtype == np.bool_
    assert list(out) == want
    frame = pd.DataFrame(cols, index=pd.RangeIndex(10, 10 + N))
    ps = make().feed(frame)
    assert isinstance(ps, pd.Series) and ps.dtype == bool and ps.index.equals(frame.index)
    pls = make().feed(pl.DataFrame(cols))
    assert isinstance(pls, pl.Series) and pls.to_list() == want
    # The first bars have no value and read False.
    assert not out[0]


def test_signal_feed_of_each_root():
    values = [1.0, 3.0, 2.0, 5.0]
    assert list(ta.identity().gt(2).feed(values)) == [False, True, False, True]
    atom_rooted = ta.close().gt(ta.value(2).abs())
    assert list(atom_rooted.feed({"close": values})) == [False, True, False, True]


def test_frame_with_only_a_close_column():
    closes = [1.0, 2.0, 4.0]
    assert list((ta.high() - ta.low()).feed({"close": closes})) == [0.0, 0.0, 0.0]
    assert list(ta.volume().feed({"close": closes})) == [0.0, 0.0, 0.0]
    assert list(ta.open().feed({"close": closes})) == closes


def test_column_spellings():
    assert list(ta.close().feed({"Close": [1.0]})) == [1.0]
    assert list(ta.close().feed({"CLOSE": [2.0]})) == [2.0]
    assert list(ta.close().feed({"close": [3.0], "Close": [4.0], "CLOSE": [5.0]})) == [3.0]
    assert list(ta.high().feed({"close": [1.0], "High": [9.0]})) == [9.0]


class Frame:
    """A frame-like object whose column lookup fails the way `fail` says."""

    columns = ["close"]

    def __init__(self, fail):
        self.fail = fail

    def __getitem__(self, key):
        if key == "close":
            return [1.0, 2.0]
        raise self.fail(key)


def test_column_lookup_lets_other_errors_through():
    # A missing column is absent: the next spelling is tried, then the default.
    assert list(ta.open().feed(Frame(KeyError))) == [1.0, 2.0]
    # Any other failure of the lookup is the caller's error.
    with pytest.raises(RuntimeError, match="open"):
        ta.close().feed(Frame(RuntimeError))
    with pytest.raises(ZeroDivisionError):
        ta.close().feed(Frame(lambda key: ZeroDivisionError(key)))


def test_polars_missing_columns_are_absent():
    assert list(ta.volume().feed(pl.DataFrame({"close": [1.0, 2.0]}))) == [0.0, 0.0]


def test_length_mismatch_leaves_the_chain_unchanged():
    x = ta.close().lag()
    x.update(ta.Candle(1, 1, 1, 7.0, 1))
    with pytest.raises(ValueError) as e:
        x.feed({"close": [1.0] * 5, "volume": [1.0] * 4})
    assert str(e.value) == "'volume' has length 4 but 'close' has length 5"
    assert x.update(ta.Candle(1, 1, 1, 8.0, 1)) == 7.0


@pytest.mark.parametrize(
    "make, data, message",
    [
        (ta.close, pd.Series([1.0]), "this indicator consumes candles: pass a DataFrame or dict with OHLCV columns. "
         "To compute over a bare numeric series, root the indicator at identity()."),
        (lambda: ta.value(1.0), [1.0], "this indicator consumes candles: pass a DataFrame or dict with OHLCV "
         "columns. To compute over a bare numeric series, root the indicator at identity()."),
        (ta.identity, pd.DataFrame({"close": [1.0]}), "an identity-rooted indicator consumes a 1-D numeric series "
         "(list, NumPy array, or pandas/polars Series), not a DataFrame or dict."),
        (ta.identity, {"close": [1.0]}, "an identity-rooted indicator consumes a 1-D numeric series (list, NumPy "
         "array, or pandas/polars Series), not a DataFrame or dict."),
        (ta.identity, [1.0, "x"], "'input' must be a 1-D sequence of numbers (list, NumPy array, or pandas Series)"),
        (ta.close, {"close": [1.0], "high": ["x"]},
         "'high' must be a 1-D sequence of numbers (list, NumPy array, or pandas Series)"),
        (lambda: ta.close(source=ta.pick()), 5, "snapshot-rooted feed(): expected an iterable of Snapshot (or dict) "
         "values"),
        (lambda: ta.close(source=ta.pick()), [1.0],
         "this indicator consumes a Snapshot; pass a Snapshot or a dict[str, Atom|Candle]"),
    ],
)
def test_feed_input_errors(make, data, message):
    with pytest.raises(TypeError) as e:
        make().feed(data)
    assert str(e.value) == message


def test_missing_close_column():
    with pytest.raises(ValueError) as e:
        ta.close().feed({"open": [1.0]})
    assert str(e.value) == "a DataFrame/dict passed to feed() must have a 'close' column"


def test_constant_feed():
    out = ta.value(2.5).feed({"close": [1.0, 2.0, 3.0]})
    assert list(out) == [2.5, 2.5, 2.5]


@pytest.mark.parametrize(
    "data, kind",
    [({"close": []}, np.ndarray), (pd.DataFrame({"close": []}, dtype=float), pd.Series),
     (pl.DataFrame({"close": []}, schema={"close": pl.Float64}), pl.Series)],
)
def test_empty_input(data, kind):
    x = ta.close().lag()
    x.update(ta.Candle(1, 1, 1, 1.0, 1))
    out = x.feed(data)
    assert isinstance(out, kind) and len(out) == 0
    assert x.update(ta.Candle(1, 1, 1, 2.0, 1)) == 1.0


def test_feeds_continue_from_the_current_state():
    values = list(np.arange(20.0) ** 1.5)
    whole = ta.identity().diff(3).feed(values)
    x = ta.identity().diff(3)
    halves = np.concatenate([x.feed(values[:7]), x.feed(values[7:])])
    same(halves, list(whole))
    x.reset()
    same(x.feed(values), list(whole))
    # Without reset, the second pass starts warm.
    assert not math.isnan(x.feed(values)[0])


class FakePandas:
    """Detected as pandas input (its type's module starts with "pandas"), with
    an index pandas refuses for the result."""

    __module__ = "pandas.fake"
    columns = ["close"]
    index = [0]  # one label for three values

    def __getitem__(self, key):
        if key == "close":
            return [1.0, 2.0, 3.0]
        raise KeyError(key)


def test_state_is_committed_only_with_the_result():
    x = ta.close().lag()
    with pytest.raises(ValueError):
        x.feed(FakePandas())
    # The failed call left the chain as it was: the first bar has no lagged value.
    assert x.value() is None
    assert x.update(ta.Candle(1, 1, 1, 9.0, 1)) is None
    s = ta.close().lag().gt(0)
    with pytest.raises(ValueError):
        s.feed(FakePandas())
    assert s.update(ta.Candle(1, 1, 1, 9.0, 1)) is False


def test_feed_refuses_reentrant_use():
    x = ta.identity()

    def gen():
        yield 1.0
        x.value()

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        x.feed(gen())
    with pytest.raises(RuntimeError, match="Already borrowed"):
        hooks.hold_borrow(x, False, lambda: x.feed([1.0]))


def test_feed_without_numpy(monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    out = ta.identity().lag().feed([1.0, 2.0])
    assert out == [None, 1.0]
    assert ta.value(1.5).feed({"close": [0.0]}) == [1.5]
    assert ta.identity().gt(1).feed((0.0, 2.0)) == [False, True]
    bars = [{"A": ta.Candle(1, 1, 1, 3.0, 1)}]
    assert ta.close(source=ta.pick("A")).feed(bars) == [3.0]


def test_signature_and_docs():
    assert ta.Indicator.feed.__text_signature__ == "($self, data)"
    assert ta.Signal.feed.__doc__.startswith("Compute the signal over a whole series at once")
    assert ta.Indicator.feed.__doc__.endswith("call `reset()` first for a clean pass.")


# ---- Ctrl-C ----

CHILD = textwrap.dedent(
    """
    import sys, time
    import numpy as np
    import kavora as ta

    x = ta.close()
    for _ in range(1000):
        x = x + 1.0
    data = {"close": np.zeros(10_000_000)}
    print("ready", flush=True)
    try:
        x.feed(data)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", time.perf_counter(), flush=True)
    # The interrupted feed committed nothing; the object still works.
    print("after", x.value(), x.update(ta.Candle(1, 1, 1, 1.0, 1)), flush=True)
    """
)


def sigint_child(code, wait):
    """Runs `code` in a child, sends it SIGINT `wait` seconds after it printed
    "ready", and returns its output lines and the time the signal was sent."""
    with subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True) as proc:
        try:
            assert proc.stdout.readline().strip() == "ready"
            time.sleep(wait)
            sent = time.perf_counter()
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
    assert proc.returncode == 0, err
    return out.splitlines(), sent


def test_sigint_interrupts_a_long_feed():
    lines, sent = sigint_child(CHILD, 0.5)
    word, when = lines[0].split()
    assert word == "KeyboardInterrupt"
    assert float(when) - sent < 5.0
    assert lines[1] == "after None 1001.0"


COSTLY_ROWS = textwrap.dedent(
    """
    import sys, time
    import numpy as np
    import kavora as ta

    period = 2**20
    data = np.cumsum(np.random.default_rng(1).standard_normal(period + 200_000))
    ind = ta.variance_ratio(ta.identity(), period)
    print("ready", flush=True)
    try:
        ind.feed(data)
        print("finished", time.perf_counter(), flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", time.perf_counter(), flush=True)
    """
)


def test_sigint_arrives_while_every_row_costs_the_period():
    # Past the filling of the window every row recomputes 2**20 values.
    def attempt():
        lines, sent = sigint_child(COSTLY_ROWS, 2.0)
        word, when = lines[0].split()
        assert word == "KeyboardInterrupt"
        # perf_counter is CLOCK_MONOTONIC, shared by both processes
        return float(when) - sent, lines

    late, lines = timely(attempt, 1.0)  # guards a check that never runs: the feed takes minutes otherwise
    assert late < 1.0, lines
