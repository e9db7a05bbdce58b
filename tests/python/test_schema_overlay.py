"""Schema, SchemaBuilder and OverlayInfo."""
import pickle

import numpy as np
import pytest

import kavora as ta
from _notes import noted
import kavora._testing as hooks

FINISHED = "SchemaBuilder has already been finished"


def schema(*cols):
    b = ta.SchemaBuilder()
    for key, kind in cols:
        getattr(b, "add_" + kind)(key)
    return b.finish()


def test_builder_indexes_and_idempotence():
    b = ta.SchemaBuilder()
    assert repr(b) == "SchemaBuilder(len=0)"
    assert b.add_real("a") == 0
    assert b.add_real(key="a") == 0
    assert len(b) == 1
    assert b.add("b") == 1
    assert b.add_real("b") == 1
    assert b.add_bool("flag") == 2 and b.add_str("label") == 3
    assert repr(b) == "SchemaBuilder(len=4)"
    with pytest.raises(ValueError):
        b.add_bool("a")
    with pytest.raises(ValueError):
        b.add_str("b")
    assert len(b) == 4
    s = b.finish()
    assert s.keys() == ["a", "b", "flag", "label"]
    assert [s.type_of(i) for i in range(4)] == ["real", "real", "bool", "str"]


@pytest.mark.parametrize(
    "call",
    [
        lambda b: b.add_real("x"),
        lambda b: b.add_bool("x"),
        lambda b: b.add_str("x"),
        lambda b: b.add("x"),
        lambda b: b.finish(),
        lambda b: len(b),
    ],
)
def test_finished_builder_refuses(call):
    b = ta.SchemaBuilder()
    b.finish()
    with pytest.raises(ValueError) as e:
        call(b)
    assert str(e.value) == FINISHED
    assert repr(b) == "SchemaBuilder(finished)"


def test_builder_key_must_be_str():
    with pytest.raises(TypeError) as e:
        ta.SchemaBuilder().add_real(1)
    assert noted(e.value, "key")


def test_schema_queries():
    s = schema(("a", "real"), ("flag", "bool"))
    assert len(s) == 2
    assert s.index_of("flag") == 1 and s.index_of("zz") is None
    assert s.type_of(99) is None and s.type_of(1) == "bool"
    assert s.type_of_key("a") == "real" and s.type_of_key("zz") is None
    assert "a" in s and "zz" not in s
    assert list(s) == ["a", "flag"]
    assert repr(s) == 'Schema(columns=["a:real", "flag:bool"])'
    assert repr(schema()) == "Schema(columns=[])"
    assert repr(schema(('q"x', "str"))) == 'Schema(columns=["q\\"x:str"])'


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda s: s.type_of(-1), OverflowError),
        (lambda s: s.type_of(1.0), TypeError),
        (lambda s: s.type_of(2**64), OverflowError),
        (lambda s: s.index_of(1), TypeError),
        (lambda s: 1 in s, TypeError),
    ],
)
def test_schema_argument_refusals(call, exc):
    s = schema(("a", "real"))
    with pytest.raises(exc) as e:
        call(s)
    assert len(e.value.__notes__) == 1 and e.value.__notes__[0].startswith("while processing '")


def test_schema_cannot_be_instantiated():
    with pytest.raises(TypeError) as e:
        ta.Schema()
    assert str(e.value) == "cannot create 'kavora.Schema' instances"


def test_schema_pickle_round_trip():
    s = schema(("a", "real"), ("flag", "bool"), ("label", "str"))
    t = pickle.loads(pickle.dumps(s))
    assert t is not s
    assert t.keys() == s.keys() and [t.type_of(i) for i in range(3)] == ["real", "bool", "str"]
    fn, args = s.__reduce__()
    assert fn is ta._rebuild_schema and args == (["a", "flag", "label"], ["real", "bool", "str"])


@pytest.mark.parametrize(
    "keys, types, exc, message",
    [
        (["a"], ["int"], ValueError, '_rebuild_schema: unknown column type "int" (expected real/bool/str)'),
        (["a"], ["Real"], ValueError, '_rebuild_schema: unknown column type "Real" (expected real/bool/str)'),
        (["a", "b"], ["real"], ValueError, "_rebuild_schema: keys and types must be the same length"),
        ("ab", ["real", "real"], TypeError, "Can't extract `str` to `Vec`"),
        (["a"], "real", TypeError, "Can't extract `str` to `Vec`"),
        ([1], ["real"], TypeError, None),
        (5, ["real"], TypeError, None),
    ],
)
def test_rebuild_schema_refusals(keys, types, exc, message):
    with pytest.raises(exc) as e:
        ta._rebuild_schema(keys, types)
    if message:
        assert str(e.value) == message


def test_rebuild_schema_absorbs_repeats_and_raises_conflicts():
    s = ta._rebuild_schema(("a", "a", "b"), ("real", "real", "bool"))
    assert s.keys() == ["a", "b"]
    with pytest.raises(ValueError) as e:
        ta._rebuild_schema(["a", "a"], ["real", "bool"])
    assert "already registered as Real" in str(e.value)


def test_builder_borrow():
    b = ta.SchemaBuilder()
    with pytest.raises(RuntimeError) as e:
        hooks.with_borrow(b, False, lambda: b.add_real("a"))
    assert str(e.value) == "Already borrowed"
    with pytest.raises(RuntimeError) as e:
        hooks.with_borrow(b, True, lambda: len(b))
    assert str(e.value) == "Already mutably borrowed"
    assert hooks.with_borrow(b, False, lambda: repr(b)) == "SchemaBuilder(len=0)"


# ---- OverlayInfo ----

RBS = (("r", "real"), ("b", "bool"), ("s", "str"))


def test_overlay_values_and_readers():
    o = ta.OverlayInfo(schema(*RBS), [1, True, "x"])
    assert o.values == [1.0, True, "x"]
    assert type(o.get(0)) is float and o.get(1) is True and o.get(2) == "x"
    assert o.get_real(0) == 1.0 and o.get_bool(1) is True and o.get_str(2) == "x"
    assert o.get_real(1) is None and o.get_bool(0) is None and o.get_str(0) is None
    assert o.get(3) is None and o.get_real(99) is None
    assert o.get_by_key("s") == "x" and o.get_by_key("zz") is None
    assert len(o) == 3
    assert repr(o) == 'OverlayInfo(values=[Some(Real(1.0)), Some(Bool(true)), Some(Str("x"))])'
    assert o.schema.keys() == ["r", "b", "s"]


def test_overlay_absent_slots():
    o = ta.OverlayInfo(schema(*RBS), [None, None, None])
    assert o.values == [None, None, None]
    for i in range(3):
        assert o.get(i) is None and o.get_real(i) is None and o.get_bool(i) is None and o.get_str(i) is None
    assert repr(o) == "OverlayInfo(values=[None, None, None])"


def test_overlay_accepts_numpy_values_and_sequences():
    o = ta.OverlayInfo(schema(("r", "real"), ("b", "bool")), np.array([np.float32(0.5), np.True_], dtype=object))
    assert o.values == [0.5, True]
    o = ta.OverlayInfo(schema(("r", "real"), ("b", "bool")), (np.int64(3), np.bool_(False)))
    assert o.values == [3.0, False]


@pytest.mark.parametrize(
    "values, index, declared, got",
    [
        ([True, True, "x"], 0, "Real", "bool"),
        (["1.5", True, "x"], 0, "Real", "str"),
        ([1.0, 1.5, "x"], 1, "Bool", "float"),
        ([1.0, 1, "x"], 1, "Bool", "int"),
        ([1.0, True, 2.0], 2, "Str", "float"),
        ([1.0, True, b"x"], 2, "Str", "bytes"),
    ],
)
def test_overlay_slot_refusals(values, index, declared, got):
    with pytest.raises(ValueError) as e:
        ta.OverlayInfo(schema(*RBS), values)
    assert str(e.value) == f'overlay value at index {index}: schema declared {declared}, got Python "{got}"'


def test_overlay_argument_refusals():
    s = schema(*RBS)
    with pytest.raises(ValueError) as e:
        ta.OverlayInfo(s, [1.0, True])
    assert str(e.value) == "values length (2) must match schema length (3)"
    with pytest.raises(TypeError) as e:
        ta.OverlayInfo(s, "abc")
    assert str(e.value) == "Can't extract `str` to `Vec`" and noted(e.value, "values")
    with pytest.raises(TypeError) as e:
        ta.OverlayInfo(s, iter([1.0, True, "x"]))
    assert noted(e.value, "values")
    with pytest.raises(TypeError) as e:
        ta.OverlayInfo("not a schema", [])
    assert noted(e.value, "schema")
    o = ta.OverlayInfo(s, [1.0, True, "x"])
    with pytest.raises(OverflowError):
        o.get(-1)
    with pytest.raises(TypeError):
        o.get_by_key(0)


def test_overlay_pickle_and_reconstruction():
    o = ta.OverlayInfo(schema(*RBS), [2.5, None, "label"])
    p = pickle.loads(pickle.dumps(o))
    assert p.values == o.values and p.schema.keys() == o.schema.keys()
    q = ta.OverlayInfo(o.schema, o.values)
    assert repr(q) == repr(o)
    assert o.__reduce__()[0] is ta.OverlayInfo
