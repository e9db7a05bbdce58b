"""The single-output constructors: the source dispatch over every root, the
parameter checks and their order, whole-bar and two-source constructors,
independence from the argument objects, and refusal of impossible sizes."""
import math

import pytest

import kavora as ta
from _notes import Noted, matches, noted
import kavora._testing as hooks

DOMAIN_ERROR = (
    "cannot combine indicators rooted in different domains \u2014 both operands must be rooted in the same domain "
    "(candle / identity / snapshot)"
)
PERIOD_ERROR = "period must be greater than 0"


def bar(close, spread=1.0, volume=100.0, open_=None):
    o = close - 0.25 if open_ is None else open_
    return ta.Candle(o, close + spread, close - spread, close, volume)


CLOSES = [10.0, 11.5, 11.0, 12.25, 13.0, 12.5, 14.0, 15.5, 15.0, 16.25, 15.75, 17.0, 18.5, 18.0, 19.25, 20.0,
          19.5, 21.0, 22.5, 22.0, 23.25, 24.0, 23.5, 25.0, 26.5, 26.0, 27.25, 28.0, 27.5, 29.0, 30.5, 30.0]
BARS = [bar(c, spread=1.0 + (i % 3) * 0.5, volume=100.0 + 10 * i) for i, c in enumerate(CLOSES)]


def sample_for(root, candle, i=0):
    """One sample of a root domain, carrying `candle` where the root reads bars."""
    if root == "identity":
        return candle.close
    if root == "snapshot":
        return {"BTC": candle}
    if root == "atom":
        return ta.Atom(candle, time=1_704_067_200_000 + i * 86_400_000)
    return candle


# The single-source constructors, each with parameters that warm up quickly.
SINGLE = {
    "sma": lambda s: ta.sma(s, 3),
    "ema": lambda s: ta.ema(s, 3),
    "wma": lambda s: ta.wma(s, 3),
    "rma": lambda s: ta.rma(s, 3),
    "hma": lambda s: ta.hma(s, 4),
    "rsi": lambda s: ta.rsi(s, 3),
    "stoch_rsi": lambda s: ta.stoch_rsi(s, 3, 3),
    "cci": lambda s: ta.cci(s, 3),
    "stddev": lambda s: ta.stddev(s, 3),
    "zscore": lambda s: ta.zscore(s, 3),
    "skewness": lambda s: ta.skewness(s, 3),
    "kurtosis": lambda s: ta.kurtosis(s, 3),
    "percentile": lambda s: ta.percentile(s, 3, 0.25),
    "percentile_rank": lambda s: ta.percentile_rank(s, 3),
    "stochastic": lambda s: ta.stochastic(s, 3),
    "variance_ratio": lambda s: ta.variance_ratio(s, 5),
    "bars_since_high": lambda s: ta.bars_since_high(s, 3),
    "bars_since_low": lambda s: ta.bars_since_low(s, 3),
    "exp": lambda s: ta.exp(ta.log(s)),
    "log": lambda s: ta.log(s, 10.0),
}

# Sources of every root, with the root the constructors' results take.
SOURCES = {
    "bare close": (lambda: ta.close(), "candle"),
    "boxed close": (lambda: ta.close() + 0.0, "candle"),
    "identity": (lambda: ta.identity(), "identity"),
    "constant": (lambda: ta.value(3.0), "atom"),
    "atom close": (lambda: ta.close() + ta.day() * 0.0, "atom"),
    "picked close": (lambda: ta.close(source=ta.pick("BTC")), "snapshot"),
}


@pytest.mark.parametrize("make", SINGLE.values(), ids=SINGLE.keys())
@pytest.mark.parametrize("source", SOURCES.values(), ids=SOURCES.keys())
def test_source_dispatch_roots_and_runs(make, source):
    make_source, root = source
    ind = make(make_source())
    assert hooks.root_of(ind) == root
    assert hooks.hint_of(ind) is None
    out = [ind.update(sample_for(root, b, i)) for i, b in enumerate(BARS)]
    assert out[-1] is not None


@pytest.mark.parametrize("make", SINGLE.values(), ids=SINGLE.keys())
def test_fused_forms_equal_boxed_forms(make):
    fused = make(ta.close())
    boxed = make(ta.close() * 1.0)
    over_identity = make(ta.identity())
    over_pick = make(ta.close(source=ta.pick("BTC")))
    a = [fused.update(b) for b in BARS]
    assert a == [boxed.update(b) for b in BARS]
    assert a == [over_identity.update(b.close) for b in BARS]
    assert a == [over_pick.update({"BTC": b}) for b in BARS]


@pytest.mark.parametrize("field", ["open", "high", "low", "close", "volume", "typical", "median"])
def test_fused_over_each_candle_field(field):
    leaf = getattr(ta, field)
    fused, boxed = ta.sma(leaf(), 2), ta.sma(leaf() + 0.0, 2)
    assert [fused.update(b) for b in BARS] == [boxed.update(b) for b in BARS]


def test_sma_worked_examples():
    one = ta.sma(ta.close(), 1)
    assert [one.update(b) for b in BARS[:4]] == CLOSES[:4]
    const = ta.sma(ta.value(3.0), 2)
    assert hooks.root_of(const) == "atom"
    assert [const.update(ta.Atom(b)) for b in BARS[:3]] == [None, 3.0, 3.0]
    ident = ta.sma(ta.identity(), 3)
    assert [ident.update(x) for x in (1.0, 2.0, 6.0)] == [None, None, 3.0]


def test_copy_carries_the_source_state_and_stays_independent():
    src = ta.close().lag(1)
    src.update(BARS[0])
    src.update(BARS[1])
    derived = ta.sma(src, 1)
    # The copy already holds the previous close.
    assert derived.update(BARS[2]) == CLOSES[1]
    assert src.value() == CLOSES[0]
    # The source did not see BARS[2].
    assert src.update(BARS[3]) == CLOSES[1]
    twice = ta.percentile(src, 2), ta.percentile(src, 2)
    assert twice[0].update(BARS[4]) is None and twice[1].value() is None


def test_bare_identity_hint_is_used_not_its_state():
    x = ta.identity()
    x.update(5.0)
    # The fused form takes the identity leaf of the hint; the result behaves
    # as over a fresh identity().
    assert [ta.sma(x, 2).update(v) for v in (1.0,)] == [None]
    s = ta.sma(x, 2)
    assert [s.update(v) for v in (1.0, 3.0)] == [None, 2.0]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: ta.rsi(ta.close()), lambda: ta.rsi(ta.close(), 14)),
        (lambda: ta.cci(ta.close()), lambda: ta.cci(ta.close(), 20)),
        (lambda: ta.stochastic(ta.close()), lambda: ta.stochastic(ta.close(), 14)),
        (lambda: ta.stoch_rsi(ta.close()), lambda: ta.stoch_rsi(ta.close(), 14, 14)),
        (lambda: ta.atr(), lambda: ta.atr(14)),
        (lambda: ta.mfi(), lambda: ta.mfi(14)),
        (lambda: ta.williams_r(), lambda: ta.williams_r(14)),
        (lambda: ta.percentile(ta.close(), 5), lambda: ta.percentile(ta.close(), 5, 0.5)),
        (lambda: ta.variance_ratio(ta.close(), 6), lambda: ta.variance_ratio(ta.close(), 6, 2)),
        (lambda: ta.exp(ta.identity()), lambda: ta.exp(ta.identity(), math.e)),
        (lambda: ta.log(ta.close()), lambda: ta.log(ta.close(), math.e)),
        (lambda: ta.sar(), lambda: ta.sar(0.02, 0.2)),
    ],
)
def test_defaults(call, expected):
    a, b = call(), expected()
    assert a.warm_up_bars() == b.warm_up_bars()
    feed = (lambda x: x.close) if hooks.root_of(a) == "identity" else (lambda x: x)
    assert [a.update(feed(x)) for x in BARS] == [b.update(feed(x)) for x in BARS]


def test_stoch_rsi_is_stochastic_of_rsi():
    a = ta.stoch_rsi(ta.close(), 4, 3)
    b = ta.stochastic(ta.rsi(ta.close(), 4), 3)
    assert [a.update(x) for x in BARS] == [b.update(x) for x in BARS]


def test_transform_values():
    assert ta.exp(ta.identity()).update(1.0) == math.e
    assert ta.exp(ta.identity(), 2.0).update(3.0) == 8.0
    assert ta.log(ta.identity(), 10.0).update(1000.0) == pytest.approx(3.0)
    assert ta.log(ta.identity()).update(-1.0) is None
    assert ta.exp(ta.identity(), 5e-324).update(0.0) == 1.0


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: ta.sma(ta.close(), 0), ValueError, PERIOD_ERROR),
        (lambda: ta.stoch_rsi(ta.close(), 14, 0), ValueError, PERIOD_ERROR),
        (lambda: ta.stoch_rsi(ta.close(), 0), ValueError, PERIOD_ERROR),
        (lambda: ta.exp(ta.close(), 1.0), ValueError, "exp base must be a finite positive number distinct from 1.0, got 1"),
        (lambda: ta.log(ta.close(), 1.0), ValueError, "log base must be a finite positive number distinct from 1.0, got 1"),
        (lambda: ta.exp(ta.close(), 0.0), ValueError, "exp base must be a finite positive number distinct from 1.0, got 0"),
        (lambda: ta.log(ta.close(), -0.0), ValueError, "log base must be a finite positive number distinct from 1.0, got -0"),
        (lambda: ta.log(ta.close(), -2.5), ValueError, "log base must be a finite positive number distinct from 1.0, got -2.5"),
        (lambda: ta.exp(ta.close(), math.nan), ValueError, "exp base must be a finite positive number distinct from 1.0, got NaN"),
        (lambda: ta.exp(ta.close(), math.inf), ValueError, "exp base must be a finite positive number distinct from 1.0, got inf"),
        (lambda: ta.sar(step=0.0), ValueError, "SAR acceleration step must be positive"),
        (lambda: ta.sar(step=math.nan), ValueError, "SAR acceleration step must be positive"),
        (lambda: ta.sar(step=0.3), ValueError, "SAR maximum must be at least the step"),
        (lambda: ta.sar(max=math.nan), ValueError, "SAR maximum must be at least the step"),
        (lambda: ta.beta(ta.close(), ta.identity(), 0), ValueError, PERIOD_ERROR),
        (lambda: ta.beta(ta.close(), ta.identity(), 20), TypeError, DOMAIN_ERROR),
        (lambda: ta.correlation(ta.identity(), ta.close(source=ta.pick("A")), 5), TypeError, DOMAIN_ERROR),
        (lambda: ta.percentile(ta.close(), 0, 1.5), ValueError, PERIOD_ERROR),
        (lambda: ta.percentile(ta.close(), 10, 1.5), ValueError, "percentile pct must lie in [0.0, 1.0], got 1.5"),
        (lambda: ta.percentile(ta.close(), 10, 2), ValueError, "percentile pct must lie in [0.0, 1.0], got 2"),
        (lambda: ta.percentile(ta.close(), 10, math.nan), ValueError, "percentile pct must lie in [0.0, 1.0], got NaN"),
        (lambda: ta.variance_ratio(ta.close(), 3), ValueError, "period must be at least lag + 2 (need >1 overlapping block)"),
        (lambda: ta.variance_ratio(ta.close(), 0), ValueError, "period must be at least lag + 2 (need >1 overlapping block)"),
        (lambda: ta.variance_ratio(ta.close(), 0, lag=1), ValueError, "lag must be at least 2"),
        (lambda: ta.variance_ratio(ta.close(), 2**64 - 1, lag=2**64 - 2), ValueError,
         "period must be at least lag + 2 (need >1 overlapping block)"),
        (lambda: ta.rsi(ta.close(), period=None), TypeError, Noted("period")),
        (lambda: ta.stochastic(ta.close(), None), TypeError, Noted("period")),
        (lambda: ta.percentile(ta.close(), 10, None), TypeError, Noted("pct")),
        (lambda: ta.variance_ratio(ta.close(), 10, lag=None), TypeError, Noted("lag")),
        (lambda: ta.kurtosis(3.0, 20), TypeError, Noted("source")),
        (lambda: ta.kurtosis(ta.every(2), 20), TypeError, Noted("source")),
        (lambda: ta.kurtosis(ta.pick("A"), 20), TypeError, Noted("source")),
        (lambda: ta.beta(ta.close(), 1.0, 20), TypeError, Noted("rhs")),
        (lambda: ta.garman_klass(-1), OverflowError, Noted("period")),
        (lambda: ta.garman_klass(2.5), TypeError, Noted("period")),
        (lambda: ta.sma(ta.close(), 2**64), OverflowError, Noted("period")),
        (lambda: ta.sar(step="0.1"), TypeError, Noted("step")),
        (lambda: ta.true_range(1), TypeError, "kavora.true_range() takes no arguments (1 given)"),
    ],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert matches(e.value, message)


@pytest.mark.parametrize("make", [
    lambda p: ta.sma(ta.close(), p), lambda p: ta.ema(ta.close(), p), lambda p: ta.wma(ta.close(), p),
    lambda p: ta.rma(ta.close(), p), lambda p: ta.hma(ta.close(), p), lambda p: ta.rsi(ta.close(), p),
    lambda p: ta.cci(ta.close(), p), lambda p: ta.stddev(ta.close(), p), lambda p: ta.zscore(ta.close(), p),
    lambda p: ta.skewness(ta.close(), p), lambda p: ta.kurtosis(ta.close(), p),
    lambda p: ta.percentile(ta.close(), p), lambda p: ta.percentile_rank(ta.close(), p),
    lambda p: ta.stochastic(ta.close(), p), lambda p: ta.bars_since_high(ta.close(), p),
    lambda p: ta.bars_since_low(ta.close(), p), ta.atr, ta.mfi, ta.vwap, ta.parkinson, ta.garman_klass,
    ta.rogers_satchell, ta.williams_r, lambda p: ta.beta(ta.close(), ta.open(), p),
    lambda p: ta.covariance(ta.close(), ta.open(), p), lambda p: ta.correlation(ta.close(), ta.open(), p),
])
def test_zero_period_refused(make):
    with pytest.raises(ValueError) as e:
        make(0)
    assert str(e.value) == PERIOD_ERROR


@pytest.mark.parametrize("period", [2**64 - 1, 2**63, 10**15])
@pytest.mark.parametrize("make", [
    lambda p: ta.sma(ta.close(), p), lambda p: ta.wma(ta.close(), p), lambda p: ta.hma(ta.close(), p),
    lambda p: ta.cci(ta.close(), p), lambda p: ta.stddev(ta.close(), p), lambda p: ta.kurtosis(ta.close(), p),
    lambda p: ta.percentile(ta.close(), p), lambda p: ta.percentile_rank(ta.close(), p),
    lambda p: ta.stochastic(ta.close(), p), lambda p: ta.stoch_rsi(ta.close(), 14, p),
    lambda p: ta.variance_ratio(ta.close(), p), lambda p: ta.bars_since_high(ta.close(), p),
    ta.mfi, ta.vwap, ta.parkinson, ta.williams_r, lambda p: ta.beta(ta.close(), ta.open(), p),
])
def test_impossible_windows_refused(make, period):
    with pytest.raises((ValueError, MemoryError)) as e:
        make(period)
    if e.type is ValueError:
        assert "is too large" in str(e.value)


@pytest.mark.parametrize("make", [ta.rsi, ta.ema, ta.rma])
def test_huge_period_without_window_builds(make):
    ind = make(ta.close(), 2**64 - 1)
    for b in BARS[:3]:
        ind.update(b)
    assert ind.warm_up_bars() >= 1


@pytest.mark.parametrize(
    "make, root",
    [
        (ta.atr, "candle"), (ta.mfi, "candle"), (lambda: ta.vwap(3), "candle"), (lambda: ta.parkinson(3), "candle"),
        (lambda: ta.garman_klass(3), "candle"), (lambda: ta.rogers_satchell(3), "candle"), (ta.ad, "candle"),
        (ta.obv, "candle"), (ta.true_range, "candle"), (ta.williams_r, "candle"), (ta.sar, "atom"),
    ],
)
def test_whole_bar_constructors(make, root):
    ind = make()
    assert hooks.root_of(ind) == root
    out = [ind.update(b) for b in BARS]
    assert out[-1] is not None
    # Both roots take candles; an atom-rooted one also takes atoms.
    again = make()
    assert [again.update(ta.Atom(b)) for b in BARS] == out


def test_whole_bar_values():
    tr = ta.true_range()
    assert tr.update(ta.Candle(10, 12, 9, 11, 1)) == 3.0
    assert tr.update(ta.Candle(15, 16, 14, 15, 1)) == 5.0  # the gap from the previous close
    s = ta.sar(step=0.2, max=0.2)
    assert hooks.root_of(s) == "atom"


@pytest.mark.parametrize(
    "lhs, rhs, root",
    [
        (lambda: ta.close(), lambda: ta.value(1.0), "candle"),
        (lambda: ta.value(1.0), lambda: ta.value(2.0), "atom"),
        (lambda: ta.close(), lambda: ta.day(), "atom"),
        (lambda: ta.identity(), lambda: ta.identity() * 2.0, "identity"),
        (lambda: ta.close(source=ta.pick("A")), lambda: ta.close(source=ta.pick("B")), "snapshot"),
    ],
)
@pytest.mark.parametrize("stat", [ta.beta, ta.covariance, ta.correlation])
def test_pairwise_roots(stat, lhs, rhs, root):
    assert hooks.root_of(stat(lhs(), rhs(), 5)) == root


def test_pairwise_values():
    xs = [1.0, 3.0, 2.0, 5.0, 4.0]
    beta = ta.beta(ta.identity() * 2.0, ta.identity(), 3)
    assert [beta.update(x) for x in xs][2:] == pytest.approx([2.0, 2.0, 2.0])
    corr = ta.correlation(ta.identity(), ta.identity() * -1.0, 3)
    assert [corr.update(x) for x in xs][2:] == pytest.approx([-1.0, -1.0, -1.0])
    flat = ta.correlation(ta.identity(), ta.value(1.0), 3)
    assert [flat.update(x) for x in xs][2:] == [0.0, 0.0, 0.0]
    # lhs is the first leg: beta of x on 2x is a half.
    half = ta.beta(ta.identity(), ta.identity() * 2.0, 3)
    assert [half.update(x) for x in xs][-1] == pytest.approx(0.5)


def test_copies_of_shared_projections_never_drive_the_original():
    cell = hooks.counting_multi().shared()
    a, b = cell.component("a"), cell.component("b")
    # One source: the copy reads a copied cell.
    smoothed = ta.sma(a, 1)
    assert [smoothed.update(0.0) for _ in range(3)] == [1.0, 2.0, 3.0]
    assert hooks.cell_count(cell) == 0
    # Two sources copied by one call land on one copied cell, advanced once per bar.
    both = ta.covariance(a, b, 2)
    both.update(0.0)
    both.update(0.0)
    assert hooks.cell_count(cell) == 0
    ratio = ta.beta(a, b, 2)
    assert [ratio.update(0.0) for _ in range(3)][1:] == [1.0, 1.0]
    # The original still advances on its own updates.
    a.update(0.0)
    assert hooks.cell_count(cell) == 1


@pytest.mark.parametrize(
    "holder, call",
    [
        (lambda: ta.close() + 0.0, lambda x: ta.sma(x, 3)),
        (lambda: ta.close() + 0.0, lambda x: ta.beta(ta.close(), x, 3)),
        (lambda: ta.close() + 0.0, lambda x: ta.macd(x)),
        (lambda: ta.close() + 0.0, lambda x: ta.resample(2, x)),
        (lambda: ta.close() > 1.0, lambda x: ta.bars_since(x)),
        (lambda: ta.close() > 1.0, lambda x: ta.if_else(x, ta.close(), ta.open())),
        (lambda: ta.pick("A"), lambda x: ta.day(x)),
        (lambda: ta.pick("A"), lambda x: ta.get(ta.SchemaBuilder().finish(), "k", x)),
    ],
)
def test_argument_being_advanced_is_refused(holder, call):
    x = holder()
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        hooks.hold_borrow(x, True, lambda: call(x))
    # A shared hold (a reader) does not stand in the way.
    try:
        hooks.hold_borrow(x, False, lambda: call(x))
    except ValueError as e:
        assert str(e).startswith("unknown overlay key")  # the reader over an empty schema
