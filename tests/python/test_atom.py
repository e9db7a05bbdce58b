"""Atom."""
import pickle

import pytest

import kavora as ta
from _notes import Noted, matches, noted
from _siphash import atom_hash

NO_DATA = "an Atom needs a candle, overlay values, or both \u2014 one with neither carries no data"


def candle(c=1.5):
    return ta.Candle(1, 2, 0.5, c, 10)


def row():
    b = ta.SchemaBuilder()
    b.add_real("f")
    b.add_bool("g")
    return ta.OverlayInfo(b.finish(), [1.5, None])


class Index:
    def __index__(self):
        return 12


def test_parts():
    a = ta.Atom(candle())
    assert a.time is None and a.overlays is None and a.is_priceable
    o = ta.Atom(overlays=row(), time=Index())
    assert o.candle is None and not o.is_priceable and o.time == 12
    assert o.overlays.values == [1.5, None]
    x, y = a.candle, a.candle
    assert x is not y and repr(x) == repr(y)


@pytest.mark.parametrize(
    "atom, text",
    [
        (lambda: ta.Atom(candle()), "Atom(candle=Some(Candle { open: 1.0, high: 2.0, low: 0.5, close: 1.5, volume: 10.0 }))"),
        (lambda: ta.Atom(candle(), time=-3), "Atom(candle=Some(Candle { open: 1.0, high: 2.0, low: 0.5, close: 1.5, volume: 10.0 }), time=-3)"),
        (lambda: ta.Atom(overlays=row()), "Atom(candle=None, overlays=[Some(Real(1.5)), None])"),
        (lambda: ta.Atom(candle(1e16), row(), 7), "Atom(candle=Some(Candle { open: 1.0, high: 2.0, low: 0.5, close: 1e16, volume: 10.0 }), overlays=[Some(Real(1.5)), None], time=7)"),
    ],
)
def test_repr(atom, text):
    assert repr(atom()) == text


@pytest.mark.parametrize(
    "kwargs, exc, needle",
    [
        ({}, ValueError, NO_DATA),
        ({"time": 5}, ValueError, NO_DATA),
        ({"candle": None, "overlays": None}, ValueError, NO_DATA),
        ({"time": 1.5}, TypeError, Noted("time")),
        ({"candle": 5, "time": 1.5}, TypeError, Noted("candle")),
        ({"candle": candle(), "overlays": candle()}, TypeError, Noted("overlays")),
        ({"candle": candle(), "time": 2**63}, OverflowError, Noted("time")),
    ],
)
def test_constructor_refusals_in_order(kwargs, exc, needle):
    with pytest.raises(exc) as e:
        ta.Atom(**kwargs)
    assert noted(e.value, needle.name) if isinstance(needle, Noted) else needle in str(e.value)


def test_comparisons_by_time_only():
    a, b = ta.Atom(candle(1), time=5), ta.Atom(candle(2), time=5)
    assert a == b and not a != b and hash(a) == hash(b)
    none, neg = ta.Atom(candle()), ta.Atom(candle(), time=-1)
    assert none < neg and neg > none and none <= ta.Atom(overlays=row()) and none == ta.Atom(overlays=row())
    assert sorted([ta.Atom(candle(), time=t) for t in (3, -2, 9)])[0].time == -2
    assert (a == 5) is False and (a != 5) is True
    with pytest.raises(TypeError):
        a < 5


@pytest.mark.parametrize("time", [None, 0, -1, 1700000000000, -(2**63), 2**63 - 1])
def test_hash(time):
    assert hash(ta.Atom(candle(), time=time)) == atom_hash(time)


def test_pickle_round_trip_with_overlays():
    a = ta.Atom(candle(), row(), 42)
    b = pickle.loads(pickle.dumps(a))
    assert b is not a and b == a and repr(b) == repr(a)
    assert b.overlays.schema.keys() == ["f", "g"] and b.overlays.values == [1.5, None]
    cls, args = a.__reduce__()
    assert cls is ta.Atom and args[2] == 42 and len(args) == 3
    only = pickle.loads(pickle.dumps(ta.Atom(overlays=row())))
    assert only.candle is None
