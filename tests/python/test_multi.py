"""MultiIndicator, its batch feed, and the shared projections of
SharedMultiIndicator."""
import math
import sys

import numpy as np
import pandas as pd
import polars as pl
import pytest

import kavora as ta
import kavora._testing as hooks


def ohlcv(n=100, seed=3):
    rng = np.random.default_rng(seed)
    close = 50 + np.cumsum(rng.normal(0, 1, n))
    return {"open": close + rng.normal(0, 0.3, n), "high": close + rng.uniform(0, 1, n),
            "low": close - rng.uniform(0, 1, n), "close": close, "volume": rng.uniform(1, 5, n)}


def candles(cols):
    return [ta.Candle(*row) for row in zip(cols["open"], cols["high"], cols["low"], cols["close"], cols["volume"])]


def no_candle_atom():
    b = ta.SchemaBuilder()
    b.add_real("x")
    return ta.Atom(overlays=ta.OverlayInfo(b.finish(), [1.0]))


def nan_equal(a, b):
    return all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b)) and len(a) == len(b)


# ---- MultiIndicator ----


def test_adx_update_and_queries():
    m = hooks.adx(3)
    assert m.value() is None and not m.is_ready()
    bars = candles(ohlcv(20))
    outs = [m.update(b) for b in bars]
    first = next(i for i, o in enumerate(outs) if o is not None)
    assert first + 1 == m.warm_up_bars()
    assert list(outs[-1]) == ["plus_di", "minus_di", "adx"]
    assert all(type(v) is float for v in outs[-1].values())
    assert m.value() == outs[-1] and m.is_ready()
    assert m.stable_bars() == m.warm_up_bars() + m.unstable_bars()
    m.reset()
    assert m.value() is None
    assert [m.update(b) for b in bars] == outs


def test_candle_root_skips_an_atom_without_candle():
    a, b = hooks.adx(2), hooks.adx(2)
    bars = candles(ohlcv(10))
    assert a.update(no_candle_atom()) is None
    assert [a.update(x) for x in bars] == [b.update(ta.Atom(x)) for x in bars]


def test_update_refusals():
    with pytest.raises(TypeError, match="consumes candles"):
        hooks.adx(2).update(1.0)
    with pytest.raises(TypeError, match="value stream"):
        hooks.macd(ta.identity(), 2, 3, 2).update("x")
    with pytest.raises(TypeError, match="consumes a Snapshot"):
        hooks.macd(ta.close(source=ta.pick("A")), 2, 3, 2).update(ta.Candle(1, 1, 1, 1, 1))
    with pytest.raises(TypeError):
        ta.MultiIndicator()
    m = hooks.adx(2)
    with pytest.raises(RuntimeError, match="Already borrowed"):
        hooks.hold_borrow(m, False, lambda: m.update(ta.Candle(1, 1, 1, 1, 1)))
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        hooks.hold_borrow(m, True, lambda: m.shared())


def test_nan_lines_stay_floats():
    m = hooks.macd(ta.identity(), 2, 3, 2)
    out = m.update(float("nan"))
    assert set(out) == {"macd", "signal", "histogram"} and all(math.isnan(v) for v in out.values())


# ---- batch feed ----


def test_feed_equals_updates_and_shares_one_buffer():
    cols = ohlcv()
    by_bar = hooks.adx(5)
    rows = [by_bar.update(b) for b in candles(cols)]
    out = hooks.adx(5).feed(cols)
    assert list(out) == ["plus_di", "minus_di", "adx"]
    base = out["adx"].base
    assert base.shape == (3, 100) and all(out[k].base is base for k in out)
    for k in out:
        want = [r[k] if r else float("nan") for r in rows]
        assert nan_equal(list(out[k]), want)
    first = next(i for i, r in enumerate(rows) if r)
    assert all(math.isnan(out[k][first - 1]) for k in out)


@pytest.mark.parametrize("container", ["pandas", "polars", "list"])
def test_feed_mirrors_the_input(container):
    cols = ohlcv()
    if container == "pandas":
        data = pd.DataFrame(cols, index=pd.date_range("2024-01-01", periods=100, freq="D"))
        out = hooks.adx(4).feed(data)
        assert isinstance(out, pd.DataFrame) and list(out.columns) == ["plus_di", "minus_di", "adx"]
        assert out.index.equals(data.index)
    elif container == "polars":
        out = hooks.adx(4).feed(pl.DataFrame(cols))
        assert isinstance(out, pl.DataFrame) and out.columns == ["plus_di", "minus_di", "adx"]
    else:
        out = hooks.macd(ta.identity(), 3, 5, 2).feed(list(cols["close"]))
        assert isinstance(out, dict) and list(out) == ["macd", "signal", "histogram"]


def test_feed_continues_and_converts_once():
    values = list(np.sin(np.arange(40.0)))
    m = hooks.macd(ta.identity(), 3, 6, 2)
    first = m.feed(values)
    again = m.feed(values)
    assert first["macd"][0] != again["macd"][0]  # the second pass starts from the carried state
    by_bar = hooks.macd(ta.identity(), 3, 6, 2)
    rows = [by_bar.update(v) for v in values]
    from_gen = hooks.macd(ta.identity(), 3, 6, 2).feed(v for v in values)
    assert len(from_gen["signal"]) == 40
    assert list(from_gen["signal"]) == [r["signal"] for r in rows]


def test_feed_of_a_candle_lifted_source():
    cols = ohlcv(30)
    by_bar = hooks.macd(ta.close(), 3, 6, 2)
    rows = [by_bar.update(b) for b in candles(cols)]
    out = hooks.macd(ta.close(), 3, 6, 2).feed(cols)
    assert list(out["histogram"]) == [r["histogram"] for r in rows]


def test_snapshot_rooted_feed():
    cols = ohlcv(20)
    bars = [{"A": c} for c in candles(cols)]
    by_bar = hooks.macd(ta.close(source=ta.pick("A")), 3, 6, 2)
    rows = [by_bar.update(b) for b in bars]
    out = hooks.macd(ta.close(source=ta.pick("A")), 3, 6, 2).feed(iter(bars))
    assert list(out["macd"]) == [r["macd"] for r in rows]


def test_empty_feed():
    m = hooks.adx(3)
    out = m.feed({"close": []})
    assert all(len(v) == 0 for v in out.values()) and out["adx"].base.shape == (3, 0)
    assert m.value() is None


def test_line_cap():
    with pytest.raises(TypeError) as e:
        hooks.counting_multi(9).feed([1.0])
    assert str(e.value) == (
        "multi-output indicator emits 9 lines; the fold stages at most 8 (raise MAX_LINES in python/src/carriers)"
    )
    out = hooks.counting_multi(8).feed([1.0, 2.0])
    assert list(out["l7"]) == [8.0, 16.0]


def test_feed_without_numpy(monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    out = hooks.counting_multi(9).feed([1.0, -1.0])  # no line cap on the row path
    assert out["l0"][0] == 1.0 and math.isnan(out["l0"][1]) and type(out["l8"]) is list
    rows = hooks.macd(ta.identity(), 2, 3, 2).feed([1.0, 2.0])
    assert rows["macd"] == [0.0, rows["macd"][1]] and type(rows["macd"][1]) is float


class FakePandas:
    __module__ = "pandas.fake"
    columns = ["close"]
    index = [0]

    def __getitem__(self, key):
        if key == "close":
            return [1.0, 2.0, 3.0]
        raise KeyError(key)


def test_feed_commits_only_with_the_result():
    m = hooks.macd(ta.close(), 2, 3, 2)
    with pytest.raises(ValueError):
        m.feed(FakePandas())
    assert m.value() is None
    assert m.update(ta.Candle(1, 1, 1, 5.0, 1)) == {"macd": 0.0, "signal": 0.0, "histogram": 0.0}


def test_feed_input_errors():
    with pytest.raises(TypeError, match="consumes candles: pass a DataFrame"):
        hooks.adx(3).feed([1.0])
    with pytest.raises(TypeError, match="identity-rooted indicator consumes"):
        hooks.macd(ta.identity(), 2, 3, 2).feed({"close": [1.0]})
    with pytest.raises(ValueError, match="must have a 'close' column"):
        hooks.adx(3).feed({"open": [1.0]})


# ---- SharedMultiIndicator ----


def test_shared_handle_surface():
    h = hooks.macd(ta.close(), 12, 26, 9).shared()
    assert len(h) == 3 and list(h) == h.names() == ["macd", "signal", "histogram"]
    assert "signal" in h and "upper" not in h
    assert repr(h) == 'SharedMultiIndicator(fields=["macd", "signal", "histogram"])'
    with pytest.raises(ValueError) as e:
        h.upper()
    assert str(e.value) == (
        'component `upper` not found on this multi-output (available: ["macd", "signal", "histogram"])'
    )
    with pytest.raises(ValueError, match="component `value` not found"):
        h.value()
    for f in (lambda: h[0], lambda: 0 in h, lambda: h.component(1)):
        with pytest.raises(TypeError, match="name"):
            f()
    with pytest.raises(TypeError):
        ta.SharedMultiIndicator()
    bars = candles(ohlcv(40))
    a, b, c, d = h["histogram"], h.histogram(), h.line(), h.macd()
    for x in bars:
        assert a.update(x) == b.update(x)
        assert c.update(x) == d.update(x)
    assert isinstance(h.component("signal"), ta.Indicator)


def test_bollinger_like_names_in_the_repr():
    h = hooks.adx(3).shared()
    assert repr(h) == 'SharedMultiIndicator(fields=["plus_di", "minus_di", "adx"])'


def test_projections_advance_the_multi_once_per_bar():
    h = hooks.counting_multi().shared()
    a, b = h.component("a"), h.component("b")
    for i in range(1, 51):
        assert a.update(0.0) == b.update(0.0) == float(i)
    assert hooks.cell_count(h) == 50


def test_an_expression_over_projections_advances_once_per_bar():
    h = hooks.counting_multi().shared()
    spread = h.component("a") - h.component("b")
    crossing = h.component("a").crosses_above(h.component("b"))
    for _ in range(100):
        assert spread.update(0.0) == 0.0
        assert crossing.update(0.0) is False
    # The expressions hold copies of the cell: the handle's own cell never moved.
    assert hooks.cell_count(h) == 0


def test_feeding_one_projection_does_not_corrupt_another():
    values = list(np.cos(np.arange(30.0)))
    h = hooks.macd(ta.identity(), 3, 6, 2).shared()
    line, sig = h.line(), h.signal()
    fed_line = line.feed(values)
    fed_sig = sig.feed(values)
    by_bar = hooks.macd(ta.identity(), 3, 6, 2)
    rows = [by_bar.update(v) for v in values]
    assert list(fed_line) == [r["macd"] for r in rows]
    assert list(fed_sig) == [r["signal"] for r in rows]


def test_late_projection_and_reset():
    h = hooks.counting_multi().shared()
    a = h.component("a")
    for _ in range(10):
        a.update(0.0)
    late = h.component("b")
    assert late.value() is None
    assert late.update(0.0) == 11.0  # first on this bar: it advances the cell
    assert a.update(0.0) == 11.0  # adopts the count, reads the same record
    a.reset()
    assert late.update(-1.0) is None  # no record; and the reset cleared the values for both
    assert a.update(0.0) is None
    assert late.update(0.0) == 13.0 and a.update(0.0) == 13.0


def test_shared_copies_the_state_and_stays_independent():
    cols = ohlcv(40)
    bars = candles(cols)
    m = hooks.adx(3)
    for x in bars[:20]:
        m.update(x)
    h = m.shared()
    line = h.adx()
    assert line.value() is None
    assert line.update(bars[20]) is not None  # the copy was warm: values from the first bar on
    reference = hooks.adx(3)
    for x in bars[:21]:
        reference.update(x)
    assert line.value() == reference.value()["adx"]
    # The MultiIndicator did not move, and moving it does not reach the handle.
    assert m.update(bars[20]) == reference.value()
    assert line.update(bars[21]) == reference.update(bars[21])["adx"]
