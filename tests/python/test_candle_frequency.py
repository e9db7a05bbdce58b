"""Candle and Frequency."""
import copy
import math
import pickle

import pytest

import kavora as ta
from _notes import Noted, matches, noted
from _siphash import frequency_hash


class FloatLike:
    def __float__(self):
        return 2.5


class IndexLike:
    def __index__(self):
        return 7


def test_candle_fields_and_derived_prices():
    c = ta.Candle(1, 2, 0.5, 1.5, 10)
    assert (c.open, c.high, c.low, c.close, c.volume) == (1.0, 2.0, 0.5, 1.5, 10.0)
    assert all(type(v) is float for v in (c.open, c.high, c.low, c.close, c.volume))
    assert c.median() == 1.25
    assert c.typical() == 1.3333333333333333
    assert repr(c) == "Candle(open=1, high=2, low=0.5, close=1.5, volume=10)"


def test_candle_by_keyword_and_float_conversions():
    c = ta.Candle(volume=IndexLike(), close=FloatLike(), low=True, high=2, open=1.25)
    assert (c.open, c.high, c.low, c.close, c.volume) == (1.25, 2.0, 1.0, 2.5, 7.0)


def test_candle_accepts_anything_numeric_unchecked():
    c = ta.Candle(math.nan, -1, 5, math.inf, -math.inf)
    assert repr(c) == "Candle(open=NaN, high=-1, low=5, close=inf, volume=-inf)"


@pytest.mark.parametrize(
    "value, text",
    [(1e16, "10000000000000000"), (1e-7, "0.0000001"), (0.1, "0.1"), (-0.0, "-0"), (123456.789, "123456.789")],
)
def test_candle_repr_is_plain_decimal(value, text):
    assert repr(ta.Candle(value, 0, 0, 0, 0)) == f"Candle(open={text}, high=0, low=0, close=0, volume=0)"


@pytest.mark.parametrize("field", ["open", "high", "low", "close", "volume"])
def test_candle_conversion_error_names_the_argument(field):
    args = dict(open=1, high=1, low=1, close=1, volume=1)
    args[field] = "x"
    with pytest.raises(TypeError) as e:
        ta.Candle(**args)
    assert str(e.value) == "must be real number, not str" and noted(e.value, field)


def test_candle_is_immutable_identity_compared_and_picklable():
    c = ta.Candle(1, 2, 0.5, 1.5, 10)
    with pytest.raises(AttributeError):
        c.close = 3
    d = pickle.loads(pickle.dumps(c))
    assert d is not c and d != c
    assert repr(d) == repr(c)
    assert c == c and hash(c) == hash(c)
    assert repr(copy.deepcopy(c)) == repr(c)
    assert c.__reduce__() == (ta.Candle, (1.0, 2.0, 0.5, 1.5, 10.0))


def test_frequency_text_forms():
    f = ta.Frequency("4h")
    assert repr(f) == 'Frequency("4h")'
    assert str(f) == "4h"
    assert f.__reduce__() == (ta.Frequency, ("4h",))
    assert pickle.loads(pickle.dumps(f)) == f


def test_frequency_refusals():
    with pytest.raises(TypeError) as e:
        ta.Frequency(4)
    assert str(e.value) == "'int' object is not an instance of 'str'" and noted(e.value, "token")
    with pytest.raises(ValueError) as e:
        ta.Frequency("4x")
    assert str(e.value) == "`4x`: unknown unit `x`, expected one of m/h/d/w/M"
    with pytest.raises(ValueError) as e:
        ta.Frequency("0h")
    assert str(e.value) == "`0h`: multiplier must be > 0"


def F(t):
    return ta.Frequency(t)


@pytest.mark.parametrize(
    "a, op, b, result",
    [
        ("1h", "==", "60m", False),
        ("1h", "==", "1h", True),
        ("60m", "<", "1h", True),
        ("120m", ">", "1h", True),
        ("30d", "<", "1M", True),
        ("7d", "<", "1w", True),
        ("1w", "<=", "1w", True),
        ("24h", ">=", "1d", False),
        ("1h", "!=", "60m", True),
    ],
)
def test_frequency_comparisons(a, op, b, result):
    x, y = F(a), F(b)
    assert {"==": x == y, "!=": x != y, "<": x < y, "<=": x <= y, ">": x > y, ">=": x >= y}[op] is result


def test_frequency_against_other_types():
    f = F("1h")
    assert (f == "1h") is False
    assert (f != "1h") is True
    with pytest.raises(TypeError):
        f < 5


def test_frequency_sorts_by_duration():
    tokens = ["1M", "1h", "60m", "1d", "120m", "30d", "1w", "4294967295m"]
    assert [str(f) for f in sorted(F(t) for t in tokens)] == [
        "60m", "1h", "120m", "1d", "1w", "30d", "1M", "4294967295m"
    ]


@pytest.mark.parametrize("token, count, unit", [("4h", 4, "h"), ("1m", 1, "m"), ("1M", 1, "M"), ("4294967295w", 4294967295, "w")])
def test_frequency_hash(token, count, unit):
    assert hash(F(token)) == frequency_hash(count, unit)
    assert hash(F(token)) == hash(F(token))
    assert len({F("1h"), F("1h"), F("60m")}) == 2
