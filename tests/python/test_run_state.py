"""RunState: reading the text in object and array form, writing it in fixed
key order, the nested values' texts, strict equality, the SipHash hash,
ordering, pickling and copying."""
import copy
import json
import pickle
import struct

import pytest

import kavora as ta
from _resume_fixtures import CROSS, bars, load
from _siphash import python_hash, siphash13


BASE = {"format_version": 2, "kind": "single", "last_bar": None, "bars_seen": 0, "strategy": {}, "wallet": None}


def text_of(**fields):
    return json.dumps({**BASE, **fields})


def paper_state():
    _, state = load(CROSS).run_resumable(ta.PaperWallet(10_000.0), bars(40))
    return state


def test_round_trips_of_a_paper_and_a_live_state():
    paper = paper_state()
    live = ta.RunState(text_of(kind="multi", last_bar=1706572800000, bars_seen=500,
                               strategy={"x": [1, 2.5, "s", None, True]}))
    assert live.wallet == "null"
    assert "funds" in json.loads(paper.wallet)
    for s in (paper, live):
        text = s.to_json()
        again = ta.RunState(text)
        assert again == s and hash(again) == hash(s)
        assert again.to_json() == text
        keys = ["format_version", "kind", "last_bar", "bars_seen", "strategy", "wallet"]
        # A document's state names the symbols it trades, after the six.
        assert list(json.loads(text)) == keys + (["symbols"] if s is paper else [])
        assert " " not in text and "\n" not in text
        assert json.loads(text)["strategy"] == json.loads(s.strategy)
    assert json.loads(paper.to_json())["symbols"] == ["X"]
    assert live.to_json() == ('{"format_version":2,"kind":"multi","last_bar":1706572800000,"bars_seen":500,'
                              '"strategy":{"x":[1,2.5,"s",null,true]},"wallet":null}')
    assert (live.kind, live.last_bar, live.bars_seen, live.format_version) == ("multi", 1706572800000, 500, 2)
    assert repr(live) == "RunState(kind='multi', bars_seen=500, last_bar=1706572800000)"
    assert repr(ta.RunState(text_of())) == "RunState(kind='single', bars_seen=0, last_bar=None)"


def test_whitespace_key_order_and_unknown_keys_do_not_matter():
    plain = ta.RunState(text_of(bars_seen=7, last_bar=-5))
    reordered = dict(reversed(list({**BASE, "bars_seen": 7, "last_bar": -5}.items())))
    pretty = " \t\n" + json.dumps(reordered, indent=4).replace("\n", "\r\n") + "\n "
    assert ta.RunState(pretty) == plain
    extra = json.dumps({"note": {"deep": [1, {"x": None}]}, **BASE, "bars_seen": 7, "last_bar": -5, "zz": 1})
    assert ta.RunState(extra) == plain
    without_last_bar = {k: v for k, v in BASE.items() if k != "last_bar"}
    assert ta.RunState(json.dumps(without_last_bar)).last_bar is None


@pytest.mark.parametrize(
    "text, message",
    [
        (json.dumps({k: v for k, v in BASE.items() if k != "wallet"}), "missing field `wallet`"),
        (json.dumps({k: v for k, v in BASE.items() if k != "kind"}), "missing field `kind`"),
        ('{"format_version":2,"format_version":2,"kind":"single","bars_seen":0,"strategy":{},"wallet":null}',
         "duplicate field `format_version`"),
        ('[2,"single",null,0,{}]', "invalid length 5, expected struct RunState with 6 elements"),
        ('[2,"single",null,0,{},null,1]', "invalid length 7, expected fewer elements in array"),
        (text_of(format_version=-1), "-1"),
        (text_of(format_version=2.0), "2.0"),
        (text_of(format_version="2"), '"2"'),
        (text_of(format_version=2**32), "4294967296"),
        (text_of(bars_seen=-1), "-1"),
        (text_of(last_bar=2**63), "9223372036854775808"),
        ('{"format_version":2e0,"kind":"single","bars_seen":0,"strategy":{},"wallet":null}', "2.0"),
        (text_of(kind=1), "integer `1`"),
        (text_of(ruin_bar=-1), "-1"),
        (text_of(ruin_bar=3.0), "3.0"),
        ('"state"', "expected struct RunState"),
        (text_of() + " x", ""),
        ("", ""),
        ("{", ""),
    ],
)
def test_bad_texts_are_value_errors(text, message):
    with pytest.raises(ValueError) as e:
        ta.RunState(text)
    assert str(e.value).startswith("parsing resume state: ")
    assert message in str(e.value)


def test_the_ruin_record():
    # Written last, and only for a ruined run; null or absent is no ruin.
    ruined = ta.RunState(text_of(bars_seen=9, ruin_bar=4))
    assert ruined.to_json().endswith(',"wallet":null,"ruin_bar":4}')
    assert ta.RunState(ruined.to_json()) == ruined
    assert ruined != ta.RunState(text_of(bars_seen=9)) == ta.RunState(text_of(bars_seen=9, ruin_bar=None))
    assert "ruin_bar" not in ta.RunState(text_of(ruin_bar=None)).to_json()
    assert pickle.loads(pickle.dumps(ruined)) == ruined


def test_deep_nesting_is_refused_before_it_is_read():
    def nested(depth):
        return '{"format_version":2,"kind":"single","bars_seen":0,"wallet":null,"strategy":' + \
            "[" * depth + "]" * depth + "}"
    assert len(ta.RunState(nested(600)).strategy) == 1200
    with pytest.raises(ValueError, match="parsing resume state: recursion limit exceeded at line 1 column"):
        ta.RunState(nested(200_000))
    # Brackets inside strings do not count.
    assert json.loads(ta.RunState(text_of(strategy={"s": "[" * 5000, "t": "\\\"["})).strategy) == {"s": "[" * 5000, "t": "\\\"["}


def test_array_form_and_other_versions_read():
    s = ta.RunState('[2, "single", null, 0, {}, null]')
    assert (s.kind, s.last_bar, s.bars_seen, s.strategy, s.wallet) == ("single", None, 0, "{}", "null")
    assert s == ta.RunState(text_of())
    # Another version reads; it is refused only on resume.
    assert ta.RunState(text_of(format_version=3)).format_version == 3


def test_constructor_argument():
    with pytest.raises(TypeError):
        ta.RunState(text_of().encode())
    with pytest.raises(TypeError):
        ta.RunState()
    assert ta.RunState(json=text_of()) == ta.RunState(text_of())


def test_nested_keys_come_back_sorted_and_floats_exact():
    s = ta.RunState('{"format_version":2,"kind":"single","bars_seen":0,'
                    '"strategy":{"b":{"z":1,"a":2},"a":[0.1,1e16,-0.0,5e-324,1.7976931348623157e308]},"wallet":null}')
    assert s.strategy == '{"a":[0.1,1e16,-0.0,5e-324,1.7976931348623157e308],"b":{"a":2,"z":1}}'
    back = json.loads(s.strategy)["a"]
    assert [struct.pack("<d", x) for x in back] == [
        struct.pack("<d", x) for x in (0.1, 1e16, -0.0, 5e-324, 1.7976931348623157e308)]


def test_strict_equality_and_the_hash():
    one = ta.RunState(text_of(strategy={"n": 1}))
    one_float = ta.RunState(text_of(strategy={"n": 1.0}))
    assert one != one_float and not (one == one_float)
    assert hash(one) == hash(one_float)
    assert one != ta.RunState(text_of(wallet={"n": 1}))
    assert one != ta.RunState(text_of(strategy={"n": 1}, bars_seen=1))
    for fields in ({}, {"last_bar": 0}, {"last_bar": -1706572800000, "bars_seen": 2**64 - 1, "kind": "pairs"},
                   {"format_version": 4294967295, "kind": "é"}):
        s = ta.RunState(text_of(**fields))
        f = {**BASE, **fields}
        data = struct.pack("<I", f["format_version"]) + f["kind"].encode() + b"\xff" + struct.pack("<Q", f["bars_seen"])
        data += struct.pack("<Q", 0) if f["last_bar"] is None else struct.pack("<Qq", 1, f["last_bar"])
        assert hash(s) == python_hash(siphash13(data))
    # None and 0 as the last bar hash apart.
    assert hash(ta.RunState(text_of())) != hash(ta.RunState(text_of(last_bar=0)))


def test_comparisons_with_other_objects_and_ordering():
    s = ta.RunState(text_of())
    assert (s == s.to_json()) is False
    assert (s != s.to_json()) is True
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(s, op)(s) is NotImplemented
    with pytest.raises(TypeError):
        s < s  # noqa: B015
    with pytest.raises(TypeError):
        s >= ta.RunState(text_of())  # noqa: B015


def test_immutable_and_picklable():
    s = paper_state()
    for attr in ("kind", "last_bar", "bars_seen", "format_version", "strategy", "wallet"):
        with pytest.raises(AttributeError):
            setattr(s, attr, None)
    for other in (pickle.loads(pickle.dumps(s)), copy.copy(s), copy.deepcopy(s)):
        assert other == s and other is not s and other.to_json() == s.to_json()
    assert s.__reduce__() == (ta.RunState, (s.to_json(),))
