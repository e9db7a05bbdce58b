"""Selector and the coercion of snapshot keys."""
import pickle

import pytest

import kavora as ta
from _notes import noted
import kavora._testing as hooks
from _siphash import selector_hash, siphash13

S = ta.Selector
KEY_ERROR = "Snapshot keys must be a Selector, a str (symbol), a Frequency, or a (symbol, stream) tuple"
STREAM_ERROR = 'expected a str stream id (e.g. "1h", "dollar-1e6") or a Frequency'


def test_reference_siphash_vectors():
    assert siphash13(b"") == 0xD1FBA762150C532C
    assert siphash13(b"", 0x0706050403020100, 0x0F0E0D0C0B0A0908) == 0xABAC0158050FC4DC


@pytest.mark.parametrize(
    "sel, text",
    [
        (S(), "Selector()"),
        (S("BTC"), 'Selector(symbol="BTC")'),
        (S(stream="1h"), 'Selector(stream="1h")'),
        (S("BTC", "1h"), 'Selector(symbol="BTC", stream="1h")'),
        (S(stream=ta.Frequency("60m")), 'Selector(stream="60m")'),
        (S('a"b\\c\n'), 'Selector(symbol="a\\"b\\\\c\\n")'),
    ],
)
def test_repr(sel, text):
    assert repr(sel) == text


def test_fields_and_empty():
    s = S("BTC", "dollar-1e6")
    assert (s.symbol, s.stream) == ("BTC", "dollar-1e6")
    assert S().is_empty() and not s.is_empty()
    assert (S().symbol, S().stream) == (None, None)
    assert S(None, None).is_empty()


def test_constructor_refusals():
    with pytest.raises(TypeError) as e:
        S(5)
    assert noted(e.value, "symbol")
    with pytest.raises(TypeError) as e:
        S("BTC", 5)
    assert str(e.value) == STREAM_ERROR
    # the symbol is checked first
    with pytest.raises(TypeError) as e:
        S(5, 5)
    assert noted(e.value, "symbol")


@pytest.mark.parametrize(
    "query, entry, result",
    [
        (S(), ("ETH", "1d"), True),
        (S(), S(), True),
        (S("BTC"), ("BTC", "1h"), True),
        (S("BTC"), "BTC", True),
        (S("BTC"), ("ETH", "1h"), False),
        (S(stream="1h"), ("ETH", "1h"), True),
        (S(stream="1h"), "ETH", False),
        (S(stream="1h"), ta.Frequency("60m"), False),
        (S("BTC", "1h"), ("BTC", ta.Frequency("1h")), True),
        (S("BTC", "1h"), ("BTC", None), False),
    ],
)
def test_matches(query, entry, result):
    assert query.matches(entry) is result
    assert query.matches(entry=entry) is result


@pytest.mark.parametrize(
    "key, message",
    [
        ((None, "1h"), KEY_ERROR),
        (("BTC", 5), STREAM_ERROR),
        (("BTC", "1h", "x"), KEY_ERROR),
        (5, KEY_ERROR),
        (["BTC", "1h"], KEY_ERROR),
        ("\ud800", KEY_ERROR),
    ],
)
def test_coercion_refusals(key, message):
    with pytest.raises(TypeError) as e:
        S().matches(key)
    assert str(e.value) == message


def test_equality_goes_through_coercion():
    assert S("BTC") == "BTC"
    assert S("BTC") == ("BTC", None)
    assert S(stream="1h") == ta.Frequency("1h")
    assert S(stream="60m") != ta.Frequency("1h")
    assert S() == S() and S() != S("a")
    assert (S("BTC") == 5) is False
    assert (S("BTC") != 5) is True
    assert (S("BTC") == ("BTC", 5)) is False
    with pytest.raises(TypeError):
        S("a") < S("b")


@pytest.mark.parametrize(
    "symbol, stream", [(None, None), ("BTC", None), (None, "1h"), ("BTC", "1h"), ("é", "dollar-1e6")]
)
def test_hash(symbol, stream):
    assert hash(S(symbol, stream)) == selector_hash(symbol, stream)


def test_hash_differs_from_the_string_hash():
    assert S("BTC") == "BTC"
    assert hash(S("BTC")) != hash("BTC")
    assert {S("BTC"): 1}.get("BTC") is None


def test_pickle_round_trip():
    s = S("BTC")
    t = pickle.loads(pickle.dumps(s))
    assert t == s and hash(t) == hash(s) and t is not s
    assert s.__reduce__() == (S, ("BTC", None))


def test_stream_text_is_kept_unvalidated():
    assert S(stream="dollar-1e6").stream == "dollar-1e6"
    assert S(stream=ta.Frequency("60m")).stream == "60m"


def test_slot_type_error_text():
    b = ta.SchemaBuilder()
    for k in ("a", "b", "c"):
        b.add_real(k)
    with pytest.raises(ValueError) as e:
        ta.OverlayInfo(b.finish(), [1.0, 2.0, "x"])
    assert str(e.value) == 'overlay value at index 2: schema declared Real, got Python "str"'


FREQ_ERROR = 'expected a Frequency or a str token (e.g. "1h", "1d")'


@pytest.mark.parametrize(
    "obj, result",
    [(ta.Frequency("60m"), "60m"), ("1h", "1h"), ("dollar-1e6", "dollar-1e6"), (" 1h ", " 1h ")],
)
def test_coerce_stream(obj, result):
    assert hooks.coerce_stream(obj) == result


@pytest.mark.parametrize("obj", [5, None, ("BTC", "1h"), b"1h"])
def test_coerce_stream_refusals(obj):
    with pytest.raises(TypeError) as e:
        hooks.coerce_stream(obj)
    assert str(e.value) == STREAM_ERROR


def test_coerce_frequency():
    assert hooks.coerce_frequency(ta.Frequency("4h")) == ta.Frequency("4h")
    assert repr(hooks.coerce_frequency("1d")) == 'Frequency("1d")'
    with pytest.raises(ValueError) as e:
        hooks.coerce_frequency("dollar-1e6")
    with pytest.raises(ValueError) as parser:
        ta.Frequency("dollar-1e6")
    assert str(e.value) == str(parser.value) == "`dollar-1e6`: `` is not a positive integer multiplier"
    for bad in (1, None, S(stream="1h")):
        with pytest.raises(TypeError) as e:
            hooks.coerce_frequency(bad)
        assert str(e.value) == FREQ_ERROR
