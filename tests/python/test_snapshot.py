"""Snapshot: lookups, writes, copy-on-write, pickling and borrow flags."""
import pickle

import pytest

import kavora as ta
from _notes import noted
import kavora._testing as hooks

S = ta.Selector
SOLE = (
    "sole_atom: this snapshot carries {} priceable series, so there is no single one to unpack. Name the one "
    "you want with `pick(symbol)`, or use `any_atom()` if any entry will do (calendar reads, which only touch "
    "the shared timestamp)."
)


def atom(close, time=None):
    return ta.Atom(ta.Candle(close, close, close, close, 1.0), time=time)


def overlay_only():
    b = ta.SchemaBuilder()
    b.add_real("funding")
    return ta.Atom(overlays=ta.OverlayInfo(b.finish(), [0.01]))


def closes(snap):
    return [a.candle.close if a.candle else None for a in snap.values()]


@pytest.mark.parametrize("make", [lambda: ta.Snapshot(), lambda: ta.Snapshot(None), lambda: ta.Snapshot(mapping={})])
def test_empty(make):
    s = make()
    assert len(s) == 0 and s.is_empty()
    assert s.sole_atom() is None
    assert repr(s) == "Snapshot(keys=[])"
    assert s.keys() == [] and s.values() == [] and s.items() == [] and list(s) == []


def test_from_dict_keeps_order_and_key_forms():
    s = ta.Snapshot({"BTC": ta.Candle(1, 1, 1, 1, 1), ("ETH", "1h"): atom(2, time=5), ta.Frequency("1d"): atom(3)})
    assert repr(s) == 'Snapshot(keys=[Selector(symbol="BTC"), Selector(symbol="ETH", stream="1h"), Selector(stream="1d")])'
    assert s["BTC"].time is None and s["BTC"].overlays is None
    assert s[("ETH", "1h")].time == 5
    assert s.get(S(stream="1d")).candle.close == 3
    assert s.find(query="ETH").time == 5
    assert s.get("XRP") is None


def test_lookup_is_first_match_in_insertion_order():
    s = ta.Snapshot()
    s.push("BTC", atom(1))
    s.push(("BTC", "1h"), atom(2))
    s.push("BTC", atom(3))
    assert len(s) == 3
    assert s["BTC"].candle.close == 1
    assert s[("BTC", "1h")].candle.close == 2
    assert s[S(stream="1h")].candle.close == 2
    assert s[S()].candle.close == 1
    assert s.keys() == [S("BTC"), S("BTC", "1h"), S("BTC")]
    assert [k for k, _ in s.items()] == s.keys() == list(s)


def test_subscription_miss_and_bad_keys():
    s = ta.Snapshot({"BTC": atom(1)})
    with pytest.raises(KeyError) as e:
        s["ETH"]
    assert e.value.args == ('Selector { symbol: Some("ETH"), stream: None }',)
    with pytest.raises(TypeError):
        5 in s
    with pytest.raises(TypeError):
        s.get(5)
    assert "BTC" in s and ("BTC", "1h") not in s and S() in s


def test_index_lookup_on_large_snapshots():
    s = ta.Snapshot({f"S{i}": atom(i) for i in range(40)})
    s.push("S3", atom(100))
    assert s["S3"].candle.close == 3
    assert s["S39"].candle.close == 39
    assert "S40" not in s
    s["S3"] = atom(7)
    assert s["S3"].candle.close == 7
    assert len(s) == 40


@pytest.mark.parametrize(
    "key, remaining",
    [
        ("BTC", [("ETH", None, 3), ("BTC", None, 9)]),
        (("BTC", "1h"), [("BTC", "1d", 2), ("ETH", None, 3), ("BTC", "1h", 9)]),
        (S(), [(None, None, 9)]),
        (S(stream="1d"), [("BTC", "1h", 1), ("ETH", None, 3), (None, "1d", 9)]),
    ],
)
def test_item_assignment_replaces_matches_and_appends(key, remaining):
    s = ta.Snapshot()
    s.push(("BTC", "1h"), atom(1))
    s.push(("BTC", "1d"), atom(2))
    s.push("ETH", atom(3))
    s[key] = atom(9)
    got = [(k.symbol, k.stream, a.candle.close) for k, a in s.items()]
    assert got == remaining


def test_reassignment_moves_the_entry_to_the_end():
    s = ta.Snapshot({"ETH": atom(1), "BTC": atom(2)})
    s["ETH"] = atom(3)
    assert [k.symbol for k in s.keys()] == ["BTC", "ETH"]


def test_write_refusals_leave_the_snapshot_unchanged():
    s = ta.Snapshot({"BTC": atom(1)})
    with pytest.raises(TypeError) as e:
        s.push("ETH", ta.Candle(1, 1, 1, 1, 1))
    assert noted(e.value, "atom")
    with pytest.raises(TypeError) as e:
        s["ETH"] = ta.Candle(1, 1, 1, 1, 1)
    assert noted(e.value, "atom")
    with pytest.raises(TypeError) as e:
        s[5] = atom(1)
    assert "Snapshot keys must be" in str(e.value)
    with pytest.raises(NotImplementedError) as e:
        del s["BTC"]
    assert str(e.value) == "can't delete item"
    assert len(s) == 1 and closes(s) == [1]


def test_copies_do_not_see_each_others_writes():
    a = ta.Snapshot({"BTC": atom(1)})
    b = ta.Snapshot(a)
    b.push("ETH", atom(2))
    assert len(a) == 1 and len(b) == 2
    a["BTC"] = atom(5)
    a.push("XRP", atom(6))
    assert closes(a) == [5, 6] and closes(b) == [1, 2]


def test_atoms_handed_out_are_new_objects():
    s = ta.Snapshot({"BTC": atom(1, time=3)})
    x, y = s["BTC"], s["BTC"]
    assert x is not y and x == y and x.time == 3


def test_sole_atom():
    s = ta.Snapshot()
    s.push("F", overlay_only())
    assert s.sole_atom() is None
    s.push("BTC", atom(1))
    assert s.sole_atom().candle.close == 1
    s.push("ETH", atom(2))
    with pytest.raises(ValueError) as e:
        s.sole_atom()
    assert str(e.value) == SOLE.format(2)
    s.push("XRP", atom(3))
    with pytest.raises(ValueError) as e:
        s.sole_atom()
    assert str(e.value) == SOLE.format(3)


def test_pickle_keeps_duplicates_and_order():
    s = ta.Snapshot()
    s.push("BTC", atom(1, time=10))
    s.push(("BTC", "1h"), atom(2))
    s.push("BTC", overlay_only())
    t = pickle.loads(pickle.dumps(s))
    assert t is not s
    assert t.keys() == s.keys()
    assert closes(t) == [1, 2, None]
    assert t["BTC"].time == 10
    fn, args = s.__reduce__()
    assert fn is ta._rebuild_snapshot and len(args) == 1 and len(args[0]) == 3


def test_rebuild_snapshot_errors():
    with pytest.raises(TypeError):
        ta._rebuild_snapshot(5)
    with pytest.raises(TypeError) as e:
        ta._rebuild_snapshot([("BTC", ta.Candle(1, 1, 1, 1, 1))])
    assert "Atom" in str(e.value)
    with pytest.raises(IndexError):
        ta._rebuild_snapshot([("BTC",)])
    with pytest.raises(TypeError) as e:
        ta._rebuild_snapshot([(5, atom(1))])
    assert "Snapshot keys must be" in str(e.value)
    rebuilt = ta._rebuild_snapshot(iter([[S("A"), atom(1)], ("B", atom(2))]))
    assert [k.symbol for k in rebuilt.keys()] == ["A", "B"]


def test_iteration_sees_the_keys_of_its_start():
    s = ta.Snapshot({"A": atom(1), "B": atom(2)})
    seen = []
    for k in s:
        seen.append(k.symbol)
        s.push("C", atom(3))
    assert seen == ["A", "B"] and len(s) == 4


def test_constructor_refusal():
    with pytest.raises(TypeError) as e:
        ta.Snapshot([("BTC", atom(1))])
    assert str(e.value) == "this indicator consumes a Snapshot; pass a Snapshot or a dict[str, Atom|Candle]"


READS = [
    lambda s: s.get("A"),
    lambda s: s.find("A"),
    lambda s: s["A"],
    lambda s: "A" in s,
    lambda s: len(s),
    lambda s: s.keys(),
    lambda s: s.values(),
    lambda s: s.items(),
    lambda s: list(s),
    lambda s: s.is_empty(),
    lambda s: s.sole_atom(),
    lambda s: repr(s),
    lambda s: ta.Snapshot(s),
    lambda s: ta.load_spec("long: {enter: !gt {lhs: !close, rhs: 0}}").run(ta.PaperWallet(100.0), [s, s]),
]
WRITES = [lambda s: s.push("B", atom(2)), lambda s: s.__setitem__("B", atom(2))]


@pytest.mark.parametrize("read", READS)
def test_reads_refused_while_a_writer_holds_the_borrow(read):
    s = ta.Snapshot({"A": atom(1)})
    with pytest.raises(RuntimeError) as e:
        hooks.with_borrow(s, True, lambda: read(s))
    assert str(e.value) == "Already mutably borrowed"
    # a reader alongside another reader is fine
    hooks.with_borrow(s, False, lambda: read(s))


@pytest.mark.parametrize("write", WRITES)
def test_writes_refused_while_borrowed(write):
    s = ta.Snapshot({"A": atom(1)})
    for exclusive in (False, True):
        with pytest.raises(RuntimeError) as e:
            hooks.with_borrow(s, exclusive, lambda: write(s))
        assert str(e.value) == "Already borrowed"
    assert len(s) == 1
    write(s)
    assert len(s) == 2
