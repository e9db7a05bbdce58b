"""The control, event-clock and timeframe constructors: `if_else`, `every`,
`latch`, `unstable`, `bars_since`, `resample`, `volume_bars` and
`dollar_bars`."""
import math

import pytest

import kavora as ta
from _notes import Noted, matches, noted
import kavora._testing as hooks

DOMAIN_ERROR = (
    "cannot combine indicators rooted in different domains \u2014 both operands must be rooted in the same domain "
    "(candle / identity / snapshot)"
)
OHLC_ERROR = (
    "this indicator reads OHLC bars internally, so its source must be candle-rooted (e.g. close()), not identity- "
    "or snapshot-rooted"
)


def bar(o, h, l, c, v=1.0):
    return ta.Candle(o, h, l, c, v)


def flat(c, v=1.0):
    return ta.Candle(c, c, c, c, v)


def no_candle_atom():
    b = ta.SchemaBuilder()
    b.add_real("x")
    return ta.Atom(overlays=ta.OverlayInfo(b.finish(), [1.0]))


# ---- if_else ----


@pytest.mark.parametrize(
    "cond, then, otherwise, root",
    [
        (lambda: ta.close() > 1.0, lambda: ta.value(1.0), lambda: ta.value(2.0), "atom"),
        (lambda: ta.close() > 1.0, lambda: ta.close(), lambda: ta.open(), "candle"),
        (lambda: ta.close() > 1.0, lambda: ta.close(), lambda: ta.day(), "atom"),
        (lambda: ta.every(2), lambda: ta.close(), lambda: ta.open(), "atom"),
        (lambda: ta.identity() > 1.0, lambda: ta.identity(), lambda: ta.value(0.0), "identity"),
        (lambda: ta.close(source=ta.pick("A")) > 1.0, lambda: ta.close(source=ta.pick("A")), lambda: ta.value(0.0),
         "snapshot"),
    ],
)
def test_if_else_roots(cond, then, otherwise, root):
    assert hooks.root_of(ta.if_else(cond(), then(), otherwise())) == root


@pytest.mark.parametrize(
    "cond, then, otherwise",
    [
        (lambda: ta.identity() > 1.0, lambda: ta.value(1.0), lambda: ta.value(2.0)),
        (lambda: ta.identity() > 1.0, lambda: ta.close(), lambda: ta.close()),
        (lambda: ta.close() > 1.0, lambda: ta.identity(), lambda: ta.identity()),
        (lambda: ta.every(2), lambda: ta.close(source=ta.pick("A")), lambda: ta.value(0.0)),
        (lambda: ta.close() > 1.0, lambda: ta.identity(), lambda: ta.close()),
    ],
)
def test_if_else_refused_roots(cond, then, otherwise):
    with pytest.raises(TypeError) as e:
        ta.if_else(cond(), then(), otherwise())
    assert str(e.value) == DOMAIN_ERROR


def test_if_else_values():
    x = ta.if_else(ta.every(2), ta.close(), ta.open())
    candles = [bar(1, 5, 0, 2), bar(3, 5, 0, 4), bar(5, 9, 0, 6)]
    assert [x.update(c) for c in candles] == [1.0, 4.0, 5.0]
    # A condition without a value selects `otherwise`.
    warm = ta.if_else(ta.close().lag(1) > 0.0, ta.value(1.0), ta.value(-1.0))
    assert warm.update(flat(5.0)) == -1.0
    assert warm.update(flat(5.0)) == 1.0
    # One object as both branches: two independent copies.
    s = ta.sma(ta.close(), 2)
    both = ta.if_else(ta.close() > 3.0, s, s)
    assert [both.update(flat(c)) for c in (2.0, 4.0)] == [None, 3.0]
    assert s.value() is None


@pytest.mark.parametrize(
    "args, name",
    [((1.0, ta.close(), ta.close()), "cond"), ((ta.every(2), 1.0, ta.close()), "then"),
     ((ta.every(2), ta.close(), ta.every(2)), "otherwise")],
)
def test_if_else_argument_classes(args, name):
    with pytest.raises(TypeError) as e:
        ta.if_else(*args)
    assert noted(e.value, name)


# ---- every, latch, unstable ----


@pytest.mark.parametrize("period, fires", [(5, [4, 9, 14]), (1, list(range(15))), (7, [6, 13])])
def test_every(period, fires):
    e = ta.every(period)
    assert hooks.root_of(e) == "atom"
    assert [i for i in range(15) if e.update(flat(1.0))] == fires


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: ta.every(0), ValueError, "period must be greater than 0"),
        (lambda: ta.every(-1), OverflowError, Noted("period")),
        (lambda: ta.every(None), TypeError, Noted("period")),
        (lambda: ta.latch(1.5), TypeError, "latch() expects a kavora Indicator or Signal"),
        (lambda: ta.latch(ta.pick()), TypeError, "latch() expects a kavora Indicator or Signal"),
        (lambda: ta.unstable(1.5), TypeError, "unstable() expects a kavora Indicator or Signal"),
        (lambda: ta.resample(0, ta.identity()), ValueError, "resample every must be greater than zero"),
        (lambda: ta.resample(3, ta.identity()), TypeError, OHLC_ERROR),
        (lambda: ta.resample(3, ta.close(source=ta.pick("A"))), TypeError, OHLC_ERROR),
        (lambda: ta.resample(3, 2.0), TypeError, Noted("inner")),
        (lambda: ta.resample(-3, ta.close()), OverflowError, Noted("every")),
        (lambda: ta.bars_since(ta.close()), TypeError, Noted("source")),
        (lambda: ta.volume_bars(5000.0, ta.ema(ta.identity(), 20)), TypeError, OHLC_ERROR),
        (lambda: ta.volume_bars(5000.0, ta.close(source=ta.pick("BTC"))), TypeError, OHLC_ERROR),
        (lambda: ta.volume_bars(0.0, ta.identity()), ValueError, "volume_bars threshold must be finite and greater than zero"),
        (lambda: ta.volume_bars(5000.0, 1.0), TypeError, Noted("inner")),
        (lambda: ta.dollar_bars("1", ta.close()), TypeError, Noted("threshold")),
    ],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert matches(e.value, message)


def test_latch():
    const = ta.latch(ta.value(3.0))
    assert hooks.root_of(const) == "constant" and const.value() == 3.0
    held = ta.latch(ta.resample(2, ta.close()))
    assert hooks.root_of(held) == "atom"
    assert [held.update(flat(c)) for c in (1.0, 2.0, 3.0, 4.0, 5.0)] == [None, 2.0, 2.0, 4.0, 4.0]
    sig = ta.latch(ta.close().lag(1) > 0.0)
    assert hooks.root_of(sig) == "candle"
    assert sig.update(flat(1.0)) is False
    assert sig.update(flat(1.0)) is True
    assert hooks.root_of(ta.latch(ta.identity())) == "identity"


@pytest.mark.parametrize("make", [lambda: ta.ema(ta.close(), 10), lambda: ta.rsi(ta.identity(), 5),
                                  lambda: ta.close().gt(ta.ema(ta.close(), 10))])
def test_unstable_is_the_method(make):
    x = make()
    a, b = ta.unstable(x), x.unstable()
    assert type(a) is type(b)
    assert a.unstable_bars() == b.unstable_bars() == 0
    assert a.warm_up_bars() == b.warm_up_bars()
    feed = [1.0, 2.0, 1.5, 3.0] if hooks.root_of(x) == "identity" else [flat(c) for c in (1.0, 2.0, 1.5, 3.0)]
    assert [a.update(s) for s in feed] == [b.update(s) for s in feed]


# ---- bars_since ----


def test_bars_since():
    fired = ta.close() > 2.0
    clock = ta.bars_since(fired)
    assert hooks.root_of(clock) == "candle"
    assert [clock.update(flat(c)) for c in (1.0, 3.0, 1.0, 1.0, 5.0, 1.0)] == [None, 0.0, 1.0, 2.0, 0.0, 1.0]
    assert hooks.root_of(ta.bars_since(ta.identity() > 0.0)) == "identity"
    assert hooks.root_of(ta.bars_since(ta.every(3))) == "atom"
    # The signal object is copied, not advanced.
    assert fired.is_true() is False


# ---- resample ----


def test_resample_every_four():
    r = ta.resample(4, ta.close())
    assert hooks.root_of(r) == "atom"
    assert [r.update(flat(c)) for c in (1.0, 2.0, 3.0, 4.0, 5.0)] == [None, None, None, 4.0, None]
    v = ta.resample(4, ta.volume())
    assert [v.update(flat(1.0, vol)) for vol in (1.0, 2.0, 3.0, 4.0)][-1] == 10.0


def test_resample_bucket():
    hi, lo, op = ta.resample(3, ta.high()), ta.resample(3, ta.low()), ta.resample(3, ta.open())
    candles = [bar(4.5, 5, 4, 4.8), bar(4.8, 7, 3, 5.5), bar(5.5, 6, 5, 5.2), bar(5.2, 9, 1, 6.0)]
    assert [hi.update(c) for c in candles] == [None, None, 7.0, None]
    assert [lo.update(c) for c in candles] == [None, None, 3.0, None]
    assert [op.update(c) for c in candles] == [None, None, 4.5, None]


def test_resample_skips_atoms_without_a_candle():
    r = ta.resample(2, ta.close())
    assert r.update(flat(1.0)) is None
    assert r.update(no_candle_atom()) is None
    assert r.update(flat(2.0)) == 2.0


def test_resample_finished_bars_carry_no_time():
    r = ta.resample(1, ta.day())
    assert [r.update(ta.Atom(flat(1.0), time=1_704_067_200_000 + i)) for i in range(3)] == [None, None, None]


@pytest.mark.parametrize(
    "every, inner, warm_up",
    [(4, lambda: ta.sma(ta.close(), 3), 12), (5, lambda: ta.sma(ta.close(), 3), 15), (4, lambda: ta.value(1.0), 4),
     (1, lambda: ta.close(), 1), (2**64 - 1, lambda: ta.sma(ta.close(), 3), 2**64 - 1)],
)
def test_resample_warm_up(every, inner, warm_up):
    # The inner chain advances once per finished bar: `every` base bars each.
    r = ta.resample(every, inner())
    assert r.warm_up_bars() == warm_up
    if warm_up < 100:
        out = [r.update(flat(float(i))) for i in range(1, 2 * warm_up + 1)]
        assert next(i for i, v in enumerate(out, 1) if v is not None) == warm_up


def test_resample_inner_not_disturbed():
    inner = ta.sma(ta.close(), 2)
    r = ta.resample(1, inner)
    r.update(flat(1.0))
    assert r.update(flat(3.0)) == 2.0
    assert inner.value() is None


# ---- volume and dollar bars ----


@pytest.mark.parametrize("threshold", [0.0, -0.0, -5.0, math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("name", ["volume_bars", "dollar_bars"])
def test_bar_threshold_refused(name, threshold):
    with pytest.raises(ValueError) as e:
        getattr(ta, name)(threshold, ta.close())
    assert str(e.value) == f"{name} threshold must be finite and greater than zero"


@pytest.mark.parametrize(
    "make",
    [lambda: ta.volume_bars(5000.0, ta.ema(ta.close(), 20)), lambda: ta.volume_bars(5000.0, ta.value(1.0)),
     lambda: ta.volume_bars(5e-324, ta.close()), lambda: ta.dollar_bars(1_000_000, ta.close()),
     lambda: ta.volume_bars(10.0, ta.day())],
)
def test_bars_build_atom_rooted(make):
    assert hooks.root_of(make()) == "atom"


def test_volume_bars_close_at_the_threshold_and_drop_the_excess():
    v = ta.volume_bars(100.0, ta.volume())
    assert [v.update(flat(1.0, vol)) for vol in (60.0, 60.0, 30.0, 80.0)] == [None, 120.0, None, 110.0]
    nan_volume = ta.volume_bars(100.0, ta.close())
    assert nan_volume.update(flat(1.0, math.nan)) is None
    assert nan_volume.update(flat(2.0, 0.0)) is None
    assert nan_volume.update(flat(3.0, 150.0)) == 3.0


def test_dollar_bars_measure():
    d = ta.dollar_bars(20.0, ta.close())
    assert d.update(bar(2, 3, 1, 2, 10)) == 2.0
    d2 = ta.dollar_bars(20.5, ta.close())
    assert d2.update(bar(2, 3, 1, 2, 10)) is None
