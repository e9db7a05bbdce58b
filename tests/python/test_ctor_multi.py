"""The multi-output constructors: their named lines, the root of each result
by its source's root, the parameter checks, the line-major batch, and lines
taken out of a shared handle whose derived chains leave the handle alone."""
import math

import numpy as np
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
PERIOD_ERROR = "period must be greater than 0"


def make_bars(n):
    out = []
    for i in range(n):
        c = 100.0 + 10.0 * math.sin(i / 7.0) + 0.1 * i
        out.append(ta.Candle(c - 0.3, c + 1.0 + (i % 4) * 0.2, c - 1.2 + (i % 3) * 0.1, c, 1000.0 + 5.0 * i))
    return out


BARS = make_bars(60)


def frame(bars):
    return {k: np.array([getattr(b, k) for b in bars]) for k in ("open", "high", "low", "close", "volume")}


def no_candle_atom():
    b = ta.SchemaBuilder()
    b.add_real("x")
    return ta.Atom(overlays=ta.OverlayInfo(b.finish(), [1.0]))


MULTI = {
    "adx": (lambda: ta.adx(5), ["plus_di", "minus_di", "adx"]),
    "dmi": (lambda: ta.dmi(5), ["plus_di", "minus_di"]),
    "aroon": (lambda: ta.aroon(5), ["up", "down", "oscillator"]),
    "macd": (lambda: ta.macd(ta.close(), 3, 6, 2), ["macd", "signal", "histogram"]),
    "linreg": (lambda: ta.linreg(ta.close(), 5), ["slope", "intercept", "value", "r2"]),
    "keltner": (lambda: ta.keltner(ta.close(), 5, 3), ["upper", "middle", "lower"]),
    "donchian": (lambda: ta.donchian(ta.high(), ta.low(), 5), ["upper", "middle", "lower"]),
    "bollinger": (lambda: ta.bollinger(ta.close(), 5), ["upper", "middle", "lower"]),
}


@pytest.mark.parametrize("make, names", MULTI.values(), ids=MULTI.keys())
def test_lines_and_bar_by_bar_records(make, names):
    m = make()
    assert isinstance(m, ta.MultiIndicator)
    rows = [m.update(b) for b in BARS]
    first = next(i for i, r in enumerate(rows) if r is not None)
    assert first + 1 == m.warm_up_bars()
    assert list(rows[-1]) == names
    assert m.value() == rows[-1]
    assert all(isinstance(v, float) for v in rows[-1].values())
    # The shared handle projects the same lines.
    assert m.shared().names() == names


@pytest.mark.parametrize("n", [0, 7, 300])
@pytest.mark.parametrize("make, names", MULTI.values(), ids=MULTI.keys())
def test_batch_is_one_line_major_buffer_matching_bar_by_bar(make, names, n):
    bars = make_bars(n)
    ref = make()
    expected = [ref.update(b) for b in bars]
    m = make()
    out = m.feed(frame(bars))
    assert list(out) == names
    for k, name in enumerate(names):
        column = out[name]
        assert column.shape == (n,)
        want = [math.nan if r is None else r[name] for r in expected]
        np.testing.assert_array_equal(column, np.array(want, dtype=float))
        if n:
            # All lines live in one (lines, n) buffer, line k in row k.
            assert column.base is out[names[0]].base
            assert column.base.shape == (len(names), n)
            np.testing.assert_array_equal(column.base[k], column)
    # The batch leaves the indicator where bar-by-bar updates would.
    assert m.value() == (expected[-1] if n else None)


@pytest.mark.parametrize(
    "make, root",
    [
        (lambda: ta.macd(ta.close()), "atom"),
        (lambda: ta.macd(ta.close() + 1.0), "atom"),
        (lambda: ta.macd(ta.identity()), "identity"),
        (lambda: ta.macd(ta.value(1.0)), "atom"),
        (lambda: ta.macd(ta.day()), "atom"),
        (lambda: ta.macd(ta.close(source=ta.pick("BTC"))), "snapshot"),
        (lambda: ta.linreg(ta.identity(), 2), "identity"),
        (lambda: ta.linreg(ta.close(source=ta.pick("BTC"))), "snapshot"),
        (lambda: ta.bollinger(ta.close()), "atom"),
        (lambda: ta.bollinger(ta.identity()), "identity"),
        (lambda: ta.bollinger(ta.value(2.0)), "atom"),
        (lambda: ta.keltner(ta.close()), "atom"),
        (lambda: ta.keltner(ta.day()), "atom"),
        (lambda: ta.keltner(ta.value(1.0)), "atom"),
        (lambda: ta.donchian(ta.high(), ta.low()), "atom"),
        (lambda: ta.donchian(ta.high(source=ta.pick("A")), ta.low(source=ta.pick("A"))), "snapshot"),
        (lambda: ta.donchian(ta.identity(), ta.identity()), "identity"),
        (lambda: ta.donchian(ta.identity(), ta.value(0.0)), "identity"),
        (lambda: ta.donchian(ta.value(2.0), ta.value(1.0)), "atom"),
        (lambda: ta.donchian(ta.high(), ta.day()), "atom"),
        (lambda: ta.adx(), "candle"),
        (lambda: ta.dmi(), "candle"),
        (lambda: ta.aroon(), "candle"),
    ],
)
def test_roots(make, root):
    assert hooks.root_of(make()) == root


def test_candle_sources_are_lifted_onto_atoms():
    m = ta.macd(ta.close(), 3, 6, 2)
    assert m.update(BARS[0]) is not None
    assert m.update(no_candle_atom()) is None
    # The atom without a candle did not advance the source: the next record
    # is the one a plain run over the candles gives.
    plain = ta.macd(ta.close(), 3, 6, 2)
    plain.update(BARS[0])
    assert m.update(ta.Atom(BARS[1])) == plain.update(BARS[1])
    k = ta.keltner(ta.close(), 3, 2)
    for b in BARS[:5]:
        k.update(b)
    assert k.update(no_candle_atom()) is None


def test_constant_source_records():
    m = ta.macd(ta.value(1.0), 3, 6, 2)
    assert m.update(BARS[0]) == {"macd": 0.0, "signal": 0.0, "histogram": 0.0}


def test_macd_periods_are_not_compared():
    m = ta.macd(ta.identity(), fast_period=26, slow_period=12)
    assert m.update(1.0) is not None


def test_negative_multiplier_inverts_the_channel():
    k = ta.keltner(ta.close(), 5, 3, multiplier=-1.0)
    last = [k.update(b) for b in BARS][-1]
    assert last["upper"] < last["middle"] < last["lower"]


def test_aroon_windows_hold_period_plus_one_bars():
    assert ta.aroon(14).warm_up_bars() == 15
    assert ta.aroon().warm_up_bars() == 15


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: ta.adx(0), ValueError, PERIOD_ERROR),
        (lambda: ta.dmi(0), ValueError, PERIOD_ERROR),
        (lambda: ta.aroon(0), ValueError, PERIOD_ERROR),
        (lambda: ta.macd(ta.close(), 0), ValueError, PERIOD_ERROR),
        (lambda: ta.macd(ta.close(), 12, 0), ValueError, PERIOD_ERROR),
        (lambda: ta.macd(ta.close(), 12, 26, 0), ValueError, PERIOD_ERROR),
        (lambda: ta.bollinger(ta.close(), 0), ValueError, PERIOD_ERROR),
        (lambda: ta.keltner(ta.close(), 0), ValueError, PERIOD_ERROR),
        (lambda: ta.keltner(ta.close(), 20, 0), ValueError, PERIOD_ERROR),
        (lambda: ta.keltner(ta.identity(), ema_period=0), ValueError, PERIOD_ERROR),
        (lambda: ta.donchian(ta.identity(), ta.close(), 0), ValueError, PERIOD_ERROR),
        (lambda: ta.linreg(ta.close(), 1), ValueError, "period must be at least 2 (a single point has no slope)"),
        (lambda: ta.linreg(ta.close(), 0), ValueError, "period must be at least 2 (a single point has no slope)"),
        (lambda: ta.keltner(ta.identity()), TypeError, OHLC_ERROR),
        (lambda: ta.keltner(ta.close(source=ta.pick("A"))), TypeError, OHLC_ERROR),
        (lambda: ta.donchian(ta.identity(), ta.close()), TypeError, DOMAIN_ERROR),
        (lambda: ta.donchian(ta.close(source=ta.pick("A")), ta.day()), TypeError, DOMAIN_ERROR),
        (lambda: ta.adx(ta.close()), TypeError, Noted("period")),
        (lambda: ta.aroon(1.5), TypeError, Noted("period")),
        (lambda: ta.macd(1.0), TypeError, Noted("source")),
        (lambda: ta.macd(ta.close(), -1), OverflowError, Noted("fast_period")),
        (lambda: ta.donchian(ta.high(), 3), TypeError, Noted("low")),
        (lambda: ta.bollinger(ta.close(), 20, "2"), TypeError, Noted("k")),
        (lambda: ta.keltner(ta.close(), multiplier=None), TypeError, Noted("multiplier")),
        (lambda: ta.aroon(2**64 - 1), ValueError, "window period 18446744073709551615 is too large"),
        (lambda: ta.bollinger(ta.close(), 2**63), ValueError, "window period 9223372036854775808 is too large"),
        (lambda: ta.linreg(ta.close(), 2**62), ValueError, "window period 4611686018427387904 is too large"),
        (lambda: ta.donchian(ta.high(), ta.low(), 2**64 - 1), ValueError, "window period 18446744073709551615 is too large"),
    ],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert matches(e.value, message, prefix=True)


def test_source_copied_not_shared():
    src = ta.close().lag(1)
    src.update(BARS[0])
    m = ta.bollinger(src, 2)
    # The copy holds the previous close already; the source saw nothing new.
    m.update(BARS[1])
    assert m.update(BARS[2]) is not None
    assert src.value() is None
    assert src.update(BARS[1]) == BARS[0].close


def test_lines_of_a_shared_handle_and_their_derived_chains():
    bb = ta.bollinger(ta.close(), 5).shared()
    up, low = bb.upper(), bb.lower()
    width = up - low
    lagged = ta.macd(ta.close(), 3, 6, 2).shared().line().lag(1)
    smoothed = ta.sma(width, 2)
    for b in BARS[:20]:
        width.update(b)
    # One expression over two lines advanced one copied cell once per bar;
    # the handle's own cell never moved.
    assert hooks.cell_count(bb) == 0
    for b in BARS[:20]:
        smoothed.update(b)
        lagged.update(b)
    assert hooks.cell_count(bb) == 0
    # The handle's lines advance it, once per bar however many lines are read.
    direct = ta.bollinger(ta.close(), 5)
    for b in BARS[:10]:
        u, l = up.update(b), low.update(b)
        rec = direct.update(b)
        assert (u, l) == ((rec["upper"], rec["lower"]) if rec else (None, None))
    assert hooks.cell_count(bb) == 10


def test_derived_line_lag_leaves_the_original_line_alone():
    macd = ta.macd(ta.close(), 3, 6, 2).shared()
    line = macd.line()
    lagged = line.lag(1)
    reference = ta.macd(ta.close(), 3, 6, 2)
    for b in BARS[:15]:
        lagged.update(b)
    assert hooks.cell_count(macd) == 0
    assert line.value() is None
    values = [line.update(b) for b in BARS[:15]]
    assert values == [reference.update(b)["macd"] for b in BARS[:15]]
