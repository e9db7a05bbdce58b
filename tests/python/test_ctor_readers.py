"""The overlay-column readers and the calendar leaves."""
import pytest

import kavora as ta
from _notes import Noted, matches, noted
import kavora._testing as hooks

MONDAY = 1_704_067_200_000  # 2024-01-01T00:00:00Z
SATURDAY = MONDAY + 5 * 86_400_000 + 13 * 3_600_000 + 45 * 60_000 + 30_000  # 2024-01-06T13:45:30Z


def schema(*columns):
    b = ta.SchemaBuilder()
    for kind, key in columns:
        getattr(b, "add_" + kind)(key)
    return b.finish()


FUNDING = schema(("real", "funding"), ("bool", "halted"), ("str", "venue"))
CANDLE = ta.Candle(1.0, 2.0, 0.5, 1.5, 10.0)


def atom(values, s=FUNDING, time=None):
    return ta.Atom(CANDLE, overlays=ta.OverlayInfo(s, values), time=time)


# ---- overlay readers ----


@pytest.mark.parametrize("key, cls", [("funding", ta.Indicator), ("halted", ta.Signal), ("venue", ta.StrSource)])
def test_get_follows_the_declared_type(key, cls):
    assert type(ta.get(FUNDING, key)) is cls
    assert type(ta.get(FUNDING, key=key, source=None)) is cls


def test_readers_read_their_column():
    row = atom([0.25, True, "okx"])
    assert ta.get(FUNDING, "funding").update(row) == 0.25
    assert ta.get_real(FUNDING, "funding").update(row) == 0.25
    assert ta.get_bool(FUNDING, "halted").update(row) is True
    assert ta.get_str(FUNDING, "venue").update(row) == "okx"
    # A bare candle, or values bound to another schema instance, read None.
    other = schema(("real", "funding"), ("bool", "halted"), ("str", "venue"))
    reader = ta.get_real(FUNDING, "funding")
    assert reader.update(CANDLE) is None
    assert reader.update(atom([0.5, False, "x"], s=other)) is None
    assert reader.update(atom([None, None, None])) is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ta.get(FUNDING, "fundng"), 'unknown overlay key "fundng". Registered columns: funding, halted, venue'),
        (lambda: ta.get_bool(FUNDING, "fundng"), 'unknown overlay key "fundng". Registered columns: funding, halted, venue'),
        (lambda: ta.get(schema(), "fundng"), 'unknown overlay key "fundng": no columns registered on this schema'),
        (lambda: ta.get_str(schema(), "a\"b"), 'unknown overlay key "a\\"b": no columns registered on this schema'),
        (lambda: ta.get(FUNDING, "a\"b\n"), 'unknown overlay key "a\\"b\\n". Registered columns: funding, halted, venue'),
        (lambda: ta.get_real(FUNDING, "halted"), 'overlay column "halted" has type Bool, expected Real'),
        (lambda: ta.get_str(FUNDING, "funding"), 'overlay column "funding" has type Real, expected Str'),
        (lambda: ta.get_bool(FUNDING, "venue"), 'overlay column "venue" has type Str, expected Bool'),
        (lambda: ta.get_real(schema(("bool", 'q"k')), 'q"k'), 'overlay column "q\\"k" has type Bool, expected Real'),
    ],
)
def test_reader_key_errors(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: ta.get(None, "funding"), "schema"),
        (lambda: ta.get(FUNDING, 3), "key"),
        (lambda: ta.get(FUNDING, "funding", source=ta.close()), "source"),
        (lambda: ta.get_real(FUNDING, "funding", ta.close()), "source"),
        (lambda: ta.get_bool("funding", "halted"), "schema"),
    ],
)
def test_reader_argument_classes(call, name):
    with pytest.raises(TypeError) as e:
        call()
    assert noted(e.value, name)


def test_reader_roots_and_source_copy():
    assert hooks.root_of(ta.get(FUNDING, "funding")) == "atom"
    assert hooks.root_of(ta.get(FUNDING, "halted")) == "atom"
    assert hooks.root_of(ta.get_str(FUNDING, "venue")) == "atom"
    picked = ta.pick("M")
    for key in ("funding", "halted", "venue"):
        assert hooks.root_of(ta.get(FUNDING, key, source=picked)) == "snapshot"
    m = ta.get(FUNDING, "funding", source=picked)
    assert m.update({"M": atom([0.75, False, "x"]), "N": atom([0.1, False, "y"])}) == 0.75
    assert m.update({"N": atom([0.1, False, "y"])}) is None
    # The AtomSource itself was not advanced.
    assert picked.value() is None


# ---- calendar leaves ----

CALENDAR = [
    ("year", 2024.0, 2024.0), ("month", 1.0, 1.0), ("day", 1.0, 6.0), ("hour", 0.0, 13.0), ("minute", 0.0, 45.0),
    ("second", 0.0, 30.0), ("day_of_week", 1.0, 6.0), ("day_of_year", 1.0, 6.0), ("week_of_year", 1.0, 1.0),
    ("quarter", 1.0, 1.0), ("unix_seconds", 1_704_067_200.0, SATURDAY // 1000), ("unix_millis", float(MONDAY), float(SATURDAY)),
]


@pytest.mark.parametrize("name, monday, saturday", CALENDAR)
def test_calendar_fields(name, monday, saturday):
    leaf = getattr(ta, name)()
    assert hooks.root_of(leaf) == "atom"
    assert leaf.update(ta.Atom(CANDLE, time=MONDAY)) == monday
    assert leaf.update(ta.Atom(CANDLE, time=SATURDAY)) == saturday
    assert leaf.update(ta.Atom(CANDLE)) is None
    assert leaf.update(CANDLE) is None
    picked = getattr(ta, name)(ta.pick("BTC"))
    assert hooks.root_of(picked) == "snapshot"
    assert picked.update({"BTC": ta.Atom(CANDLE, time=MONDAY)}) == monday
    assert getattr(ta, name)(source=None).update(ta.Atom(CANDLE, time=SATURDAY)) == saturday


@pytest.mark.parametrize("name, monday, saturday", [("is_weekday", True, False), ("is_weekend", False, True)])
def test_weekday_signals(name, monday, saturday):
    sig = getattr(ta, name)()
    assert type(sig) is ta.Signal and hooks.root_of(sig) == "atom"
    assert sig.update(ta.Atom(CANDLE, time=MONDAY)) is monday
    assert sig.update(ta.Atom(CANDLE, time=SATURDAY)) is saturday
    assert sig.update(ta.Atom(CANDLE)) is False
    assert hooks.root_of(getattr(ta, name)(ta.pick("BTC"))) == "snapshot"


@pytest.mark.parametrize("name", [n for n, _, _ in CALENDAR] + ["is_weekday", "is_weekend"])
def test_calendar_source_must_be_an_atom_source(name):
    with pytest.raises(TypeError) as e:
        getattr(ta, name)(ta.close())
    assert noted(e.value, "source")
