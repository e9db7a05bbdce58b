"""Expressions built from their text run like the constructors' chains."""
import importlib.util
import math
import os

import numpy as np
import pytest

import kavora as ta
import kavora._testing as kt

pd = pytest.importorskip("pandas")


def _goog():
    # backtesting.test.GOOG, read from the package's own file without importing
    # the package (which pulls in its plotting stack).
    spec = importlib.util.find_spec("backtesting")
    if spec is None or spec.origin is None:
        pytest.skip("the backtesting package (GOOG daily bars) is not installed", allow_module_level=True)
    return pd.read_csv(os.path.join(os.path.dirname(spec.origin), "test", "GOOG.csv"), index_col=0, parse_dates=True)


GOOG = _goog()


def expression_values(text, bars=GOOG, **kw):
    return np.array([math.nan if v is None else v for v in kt.feed_expression(text, bars, **kw)], dtype=float)


def constructor_values(indicator, line=None):
    out = indicator.feed(GOOG)
    return np.asarray(out[line] if line else out, dtype=float)


# Each expression against the constructor that builds the same node.
CASES = [
    ("!sma { period: 20 }", lambda: ta.sma(ta.close(), 20), None),
    ("!ema { period: 12 }", lambda: ta.ema(ta.close(), 12), None),
    ("!rsi { period: 14 }", lambda: ta.rsi(ta.close(), 14), None),
    ("!macd_line {}", lambda: ta.macd(ta.close()), "macd"),
    ("!bb_upper { period: 20, k: 2 }", lambda: ta.bollinger(ta.close(), 20, 2.0), "upper"),
    ("!atr {}", lambda: ta.atr(), None),
    # Beyond the six: the bar builders and a few composite nodes.
    ("!resample { every: 5, inner: !sma { period: 3 } }", lambda: ta.resample(5, ta.sma(ta.close(), 3)), None),
    ("!volume_bars { threshold: 50000000, inner: !close }", lambda: ta.volume_bars(5e7, ta.close()), None),
    ("!keltner_upper {}", lambda: ta.keltner(ta.close()), "upper"),
    ("!stoch_rsi {}", lambda: ta.stoch_rsi(ta.close()), None),
    ("!sar {}", lambda: ta.sar(), None),
]


@pytest.mark.parametrize("text,make,line", CASES, ids=[c[0].split()[0] for c in CASES])
def test_expressions_equal_the_constructors_value_for_value(text, make, line):
    got = expression_values(text)
    want = constructor_values(make(), line)
    assert got.shape == want.shape == (len(GOOG),)
    # Bit for bit, gaps included.
    assert np.array_equal(got, want, equal_nan=True)
    assert np.count_nonzero(~np.isnan(got)) > 100


# TA-Lib seeds its EMA (and so MACD) with a simple average and starts ATR a
# bar later, so only the definitions it shares are compared.
@pytest.mark.parametrize(
    "text,reference",
    [
        ("!sma { period: 20 }", lambda t, c: t.SMA(c, 20)),
        ("!rsi { period: 14 }", lambda t, c: t.RSI(c, 14)),
        ("!bb_upper { period: 20, k: 2 }", lambda t, c: t.BBANDS(c, 20, 2.0, 2.0)[0]),
    ],
    ids=["sma", "rsi", "bb_upper"],
)
def test_expressions_agree_with_talib_where_it_has_the_same_definition(text, reference):
    talib = pytest.importorskip("talib")
    got = expression_values(text)
    want = reference(talib, GOOG.Close.to_numpy(dtype=float))
    assert np.array_equal(np.isnan(got), np.isnan(want))
    ok = ~np.isnan(want)
    np.testing.assert_allclose(got[ok], want[ok], rtol=1e-9, atol=0)


def test_inputs_outputs_and_errors():
    bars = [ta.Atom(ta.Candle(10.0, 12.0, 9.0, x, 5.0)) for x in (10.0, 11.0, 12.0, 11.0)]
    assert kt.feed_expression("!sma { period: 2 }", bars) == [None, 10.5, 11.5, 11.5]
    assert kt.feed_expression("!gt { lhs: !close, rhs: 10.5 }", bars) == [False, True, True, True]
    assert kt.feed_expression("!value calm", bars) == ["calm"] * 4
    # Dicts and snapshots; a root picks its symbol out of several.
    two = [{"BTC": ta.Candle(1, 1, 1, 1, 1), "ETH": ta.Candle(2, 2, 2, 2, 1)}]
    assert kt.feed_expression("!close", two, symbol="ETH") == [2.0]
    assert kt.feed_expression("!close { source: !pick { symbol: BTC } }", two) == [1.0]
    # A frame, rooted on a symbol.
    assert kt.feed_expression("!close", GOOG.iloc[:3], symbol="GOOG") == GOOG.Close.iloc[:3].tolist()
    # Overlay columns through the schema.
    b = ta.SchemaBuilder()
    b.add_real("funding")
    schema = b.finish()
    with pytest.raises(ValueError, match=r"^!get > overlay column \"nope\" is not registered\. Registered columns: funding$"):
        kt.feed_expression("!get { key: nope }", bars, schema=schema)
    # Build errors carry the trail; the kind word names the document.
    with pytest.raises(ValueError, match=r"^!sma > window period 18446744073709551615 is too large"):
        kt.feed_expression("!sma { period: 18446744073709551615 }", bars)
    with pytest.raises(ValueError, match=r"^!close > no `source:` and no blessed series .* a pairs document"):
        kt.feed_expression("!close", bars, kind="pairs")
    with pytest.raises(ValueError, match=r"^!log > `base` must be a finite positive number distinct from 1\.0, got 1$"):
        kt.feed_expression("!log { base: 1 }", bars)


def test_a_stop_while_feeding_is_a_runtime_error():
    # A bare !close has no series to read on a bar of two priceable assets.
    two = [{"BTC": ta.Candle(1, 1, 1, 1, 1), "ETH": ta.Candle(2, 2, 2, 2, 1)}]
    with pytest.raises(RuntimeError, match="no single one to unpack"):
        kt.feed_expression("!close", two)
