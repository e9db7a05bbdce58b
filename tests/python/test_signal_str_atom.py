"""The Signal, StrSource and AtomSource classes."""
import pytest

import kavora as ta
from _notes import noted
import kavora._testing as hooks

DOMAIN_ERROR = (
    "cannot combine indicators rooted in different domains \u2014 both operands must be rooted in the same domain "
    "(candle / identity / snapshot)"
)
CANDLE_TYPE_ERROR = (
    "this indicator consumes candles; pass a Candle. (For a value-series indicator, root it at identity() and "
    "pass a float.)"
)
SNAPSHOT_TYPE_ERROR = "this indicator consumes a Snapshot; pass a Snapshot or a dict[str, Atom|Candle]"


def bar(c):
    return ta.Candle(c, c, c, c, 1.0)


def no_candle_atom():
    b = ta.SchemaBuilder()
    b.add_real("x")
    return ta.Atom(overlays=ta.OverlayInfo(b.finish(), [1.0]))


def flags(values):
    """An identity-rooted signal that reads the given booleans (None: no value)."""
    return ta.identity().gt(0.5), [None if v is None else (1.0 if v else 0.0) for v in values]


# ---- Signal ----


def test_signal_reads_false_while_warming_up():
    ma = ta.close().rolling_max(3)
    s = ma.above(100)
    n = s.not_()
    assert repr(s) == "Signal(value=false)"
    for c in (150.0, 150.0):
        assert s.update(bar(c)) is False
        assert n.update(bar(c)) is True  # absent reads false, negated
    assert s.update(bar(150.0)) is True and s.is_true()
    assert repr(s) == "Signal(value=true)"
    assert s.stable_bars() == s.warm_up_bars() + s.unstable_bars() == 3
    s.reset()
    assert not s.is_true()


def test_logic_of_two_signals():
    a, b = ta.identity().gt(0), ta.identity().lt(2)
    rows = [(-1.0, False, True, True), (1.0, True, True, False), (3.0, False, True, True)]
    ands, ors, xors = a.and_(b), a | b, a ^ b
    for x, want_and, want_or, want_xor in rows:
        assert (ands.update(x), ors.update(x), xors.update(x)) == (want_and, want_or, want_xor)
    assert [(a & b).update(x) for x, *_ in rows] == [r[1] for r in rows]
    assert (a.or_(other=b)).update(1.0) is True


def test_signal_and_itself_equals_the_signal():
    s = ta.identity().lag().gt(0)
    both = s.and_(s)
    for x in (1.0, -1.0, 2.0, 3.0):
        assert both.update(x) == s.update(x)


def test_not_and_invert_agree():
    s = ta.identity().gt(0)
    a, b = s.not_(), ~s
    for x in (1.0, -1.0, 0.0):
        assert a.update(x) == b.update(x) == (not x > 0)


def test_changed():
    s, samples = flags([False, False, True, True, False])
    c = s.changed()
    assert [c.update(v) for v in samples] == [False, False, True, False, True]
    assert c.warm_up_bars() == 2
    c.reset()
    assert c.update(1.0) is False  # no previous value after reset
    assert c.update(0.0) is True


def test_unstable_signal():
    s = hooks.macd(ta.identity(), 3, 6, 2).shared().line().gt(0)
    u = s.unstable()
    assert s.unstable_bars() > 0 and u.unstable_bars() == 0
    assert u.warm_up_bars() == s.warm_up_bars() == u.stable_bars()


def test_candle_or_atom_rooted_is_atom_rooted():
    candle_sig = ta.close().gt(1)
    atom_sig = ta.value(1).abs().gt(0)  # constant source: atom-rooted
    s = candle_sig.or_(atom_sig)
    assert s.update(ta.Atom(bar(5.0))) is True
    only_candle = candle_sig.and_(ta.close().gt(0)).or_(ta.value(0).abs().gt(1))
    assert only_candle.update(no_candle_atom()) is False  # the candle side reads false
    with pytest.raises(TypeError):
        s.update(1.0)


def test_signal_errors():
    s = ta.identity().gt(0)
    with pytest.raises(TypeError) as e:
        s.and_(ta.close().gt(0))
    assert str(e.value) == DOMAIN_ERROR
    for bad in (True, 1, ta.identity()):
        with pytest.raises(TypeError) as e:
            s.and_(bad)
        assert noted(e.value, "other")
    for f in (lambda: s & True, lambda: True & s, lambda: s | 1, lambda: s ^ ta.identity()):
        with pytest.raises(TypeError) as e:
            f()
        assert "unsupported operand" in str(e.value)
    with pytest.raises(TypeError) as e:
        s.update("x")
    assert str(e.value) == "this indicator consumes a value stream; pass a float"
    with pytest.raises(TypeError) as e:
        ta.close().gt(0).update(1.0)
    assert str(e.value) == CANDLE_TYPE_ERROR


def test_candle_signal_skips_an_atom_without_candle():
    s = ta.close().lag().gt(0)
    assert s.update(no_candle_atom()) is False
    assert s.update(bar(1.0)) is False  # still the first bar of the lag
    assert s.update(bar(2.0)) is True


def test_signal_identity_semantics():
    a, b = ta.identity().gt(0), ta.identity().gt(0)
    assert a != b and a == a and len({a, b}) == 2
    with pytest.raises(TypeError):
        ta.Signal()
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        hooks.hold_borrow(a, True, lambda: a.is_true())
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        hooks.hold_borrow(a, True, lambda: b.and_(a))


# ---- StrSource ----


def str_schema():
    b = ta.SchemaBuilder()
    b.add_str("state")
    return b.finish()


def test_constant_string_source():
    s = ta.value_str("BTC")
    assert s.value() == "BTC" and s.is_ready()
    assert s.update(bar(1.0)) == "BTC"
    assert s.update(no_candle_atom()) == "BTC"
    with pytest.raises(TypeError) as e:
        s.update(1.0)
    assert str(e.value) == CANDLE_TYPE_ERROR
    assert (s.warm_up_bars(), s.unstable_bars(), s.stable_bars()) == (0, 0, 0)
    assert s.reset() is None and s.value() == "BTC"
    assert repr(s) == 'StrSource(value="BTC")'


def test_string_repr_escapes():
    assert repr(ta.value_str('a"b')) == 'StrSource(value="a\\"b")'
    assert repr(ta.value_str("a\\b\n\t\0")) == 'StrSource(value="a\\\\b\\n\\t\\0")'
    assert repr(ta.value_str("\x07")) == 'StrSource(value="\\u{7}")'


def test_string_comparisons():
    same = ta.value_str("x").eq("x")
    assert isinstance(same, ta.Signal)
    assert same.update(bar(1.0)) is True and same.update(no_candle_atom()) is True
    with pytest.raises(TypeError):
        same.update(1.0)
    assert ta.value_str("x").ne(ta.value_str("y")).update(bar(1.0)) is True
    assert ta.value_str("x").eq(other=ta.value_str("y")).update(bar(1.0)) is False
    for bad in (b"x", 3, ta.close(), ta.close().gt(1), "\ud800"):
        with pytest.raises(TypeError) as e:
            ta.value_str("x").eq(bad)
        assert str(e.value) == "expected a StrSource or a str for string comparison"
    a = ta.value_str("x")
    assert (a == "x") is False and a == a


def test_string_source_borrow_conflicts():
    a, b = ta.value_str("x"), ta.value_str("x")
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        hooks.hold_borrow(b, True, lambda: a.eq(b))
    with pytest.raises(RuntimeError, match="Already borrowed"):
        hooks.hold_borrow(a, False, lambda: a.update(bar(1.0)))


def state_atom(schema, value, close=1.0):
    return ta.Atom(bar(close), ta.OverlayInfo(schema, [value]))


def test_reader_comparisons():
    schema = str_schema()
    reader = hooks.get_str(schema, "state")
    assert reader.update(bar(1.0)) is None and not reader.is_ready()
    eq, ne = reader.eq("halted"), reader.ne("halted")
    atoms = [state_atom(schema, "halted"), state_atom(schema, "open"), state_atom(schema, None)]
    assert [eq.update(a) for a in atoms] == [True, False, False]
    assert [ne.update(a) for a in atoms] == [False, True, False]
    assert [reader.update(a) for a in atoms] == ["halted", "open", None]
    assert repr(reader) == "StrSource(value=None)"
    # eq copies the reader: the signal and the reader advance independently.
    assert reader.eq(reader).update(atoms[0]) is True


def test_snapshot_rooted_strings():
    schema = str_schema()
    picked = hooks.get_str(schema, "state", source=ta.pick("BTC"))
    s = picked.eq("open")
    assert s.update({"BTC": state_atom(schema, "open")}) is True
    with pytest.raises(TypeError) as e:
        s.update(state_atom(schema, "open"))
    assert str(e.value) == SNAPSHOT_TYPE_ERROR
    with pytest.raises(TypeError) as e:
        picked.eq(hooks.get_str(schema, "state"))
    assert str(e.value) == DOMAIN_ERROR
    assert picked.ne(ta.value_str("x")).update({"BTC": state_atom(schema, "y")}) is True


def test_string_class_is_not_constructible():
    with pytest.raises(TypeError):
        ta.StrSource()
    assert ta.StrSource.__doc__.startswith("A string-valued source")
    with pytest.raises(TypeError, match="s"):
        ta.value_str(3)


# ---- AtomSource ----


def test_pick_source():
    p = ta.pick("BTC")
    assert repr(p) == "AtomSource(root=snapshot)"
    btc = ta.Atom(bar(2.0))
    got = p.update({"ETH": ta.Atom(bar(1.0)), "BTC": btc})
    assert isinstance(got, ta.Atom) and got.candle.close == 2.0
    assert p.value().candle.close == 2.0
    assert p.update({"ETH": ta.Atom(bar(1.0))}) is None
    assert p.stable_bars() == p.warm_up_bars() + p.unstable_bars()
    with pytest.raises(TypeError) as e:
        p.update(bar(1.0))
    assert str(e.value) == SNAPSHOT_TYPE_ERROR
    p.reset()
    assert p.value() is None


def test_leaf_over_a_pick_copies_it():
    p = ta.pick("BTC")
    c = ta.close(source=p)
    assert c.update({"BTC": bar(3.0)}) == 3.0
    assert p.value() is None  # the leaf owns a copy
    p.update({"BTC": bar(4.0)})
    assert c.value() == 3.0
    with pytest.raises(TypeError, match="source"):
        ta.close(source=ta.close())
    assert ta.close(None).update(bar(1.0)) == 1.0


@pytest.mark.parametrize(
    "args, kwargs, bars, want",
    [
        ((), {}, [{"A": bar(1.0)}], 1.0),
        (("B",), {}, [{"A": bar(1.0), "B": bar(2.0)}], 2.0),
        (("B", "1h"), {}, [ta.Snapshot({("B", "1h"): ta.Atom(bar(3.0)), "B": ta.Atom(bar(2.0))})], 3.0),
        ((("B", None),), {}, [{"B": bar(5.0)}], 5.0),
        (("B",), {"stream": "custom"}, [ta.Snapshot({("B", "custom"): ta.Atom(bar(6.0))})], 6.0),
        ((None, None), {"stream": None}, [{"A": bar(7.0)}], 7.0),
    ],
)
def test_pick_selectors(args, kwargs, bars, want):
    c = ta.close(source=ta.pick(*args, **kwargs))
    assert [c.update(b) for b in bars][-1] == want


def test_pick_errors():
    with pytest.raises(ValueError) as e:
        ta.pick("B", "1h", stream="x")
    assert "not both; they select the same thing" + " " * 18 + "(`freq`" in str(e.value)
    with pytest.raises(TypeError) as e:
        ta.pick(ta.Selector("B"), "1h")
    assert str(e.value) == "when both `symbol` and `freq`/`stream` are given, `symbol` must be a str"
    with pytest.raises(TypeError):
        ta.pick(3)
    with pytest.raises(TypeError):
        ta.AtomSource()
