"""The module-level indicator constructors as registered: each exists in its
place in the registration order, with its text signature and docstring."""
import inspect

import pytest

import kavora as ta

# Docstrings fixed word for word.
EXACT = {
    "open": "Source: the bar's open price.",
    "high": "Source: the bar's high price.",
    "low": "Source: the bar's low price.",
    "close": "Source: the bar's close price. Pass `source=ta.pick(key)` to read a specific asset's close out of a "
    "`Snapshot`.",
    "volume": "Source: the bar's volume.",
    "typical": "Source: the bar's typical price, (high + low + close) / 3.",
    "median": "Source: the bar's median price, (high + low) / 2.",
    "day": "Source: the day of the month, 1 through 31.",
    "hour": "Source: the hour of the day (UTC), 0 through 23.",
    "minute": "Source: the minute of the hour, 0 through 59.",
    "second": "Source: the second of the minute, 0 through 59.",
    "month": "Source: the Gregorian month, 1 (Jan) through 12 (Dec).",
    "quarter": "Source: calendar quarter, 1 through 4.",
    "year": "Source: the Gregorian year of `atom.time` (UTC), or `None` if unset.",
    "ad": "Chaikin accumulation/distribution line (cumulative).",
    "beta": "Rolling beta of `lhs` against `rhs` over `period` \u2014 the least-squares slope\n"
    "explaining the first series by the second.\n\n"
    "The order is **asset, then benchmark**; swapping them gives a different\n"
    "number, not the reciprocal. Feed returns rather than prices unless you want\n"
    "the price-level relationship: this takes what it is handed and does not\n"
    "difference behind your back. A flat benchmark over the window reads `0.0`.",
    "cci": "Commodity channel index of `source` over `period` (Lambert's 20 by default).",
    "exp": "Exponential of `source` in `base` \u2014 `base^x`, the inverse of `log`\n"
    "(defaults to the natural exponential, `e`). Emits `None` on samples whose\n"
    "result overflows the finite range. Raises `ValueError` if `base` is not a\n"
    "finite positive number distinct from `1.0`.",
    "hma": "Hull moving average of `source` over `period`.",
    "log": "Logarithm of `source` in `base` (defaults to natural log, `e`). Emits\n"
    "`None` on samples where the source's output is non-positive. Raises\n"
    "`ValueError` if `base` is not a finite positive number distinct from `1.0`.",
    "mfi": "Money-flow index over `period` (14 by default; consumes the full bar).",
    "obv": "On-balance volume (cumulative; reset to re-anchor).",
    "parkinson": "Parkinson high/low range volatility estimator over `period`.",
    "rma": "Wilder (running) moving average of `source` over `period`.",
    "rsi": "Relative strength index of `source` over `period` (Wilder's 14 by default).",
    "sar": "Parabolic SAR. `step` is the acceleration increment, `max` its cap.",
    "sma": "Simple moving average of `source` over `period`.",
    "stddev": "Rolling standard deviation of `source` over `period`.",
    "stoch_rsi": "Stochastic RSI: the stochastic transform over an RSI of `source`. Sugar for\n"
    "`stochastic(rsi(source, rsi_period), stoch_period)`.",
    "vwap": "Volume-weighted average price over `period` (rolling).",
    "wma": "Weighted moving average of `source` over `period`.",
    "zscore": "Rolling z-score of `source` over `period`: `(x - mean) / stddev`.",
    "dmi": "Directional movement index: {plus_di, minus_di} (Wilder's 14 by default).",
    "aroon": "Aroon indicator: {up, down, oscillator} (14 by default).",
    "keltner": "Keltner channels around an EMA of `source`: {upper, middle, lower}.",
    "bollinger": "Bollinger bands of `source`: {upper, middle, lower}, `k` stddevs wide.",
    "stochastic": "Stochastic %K of `source` over `period` (14 by default).",
    "percentile_rank": "Where the current reading sits in its own trailing `period`-bar distribution: "
    "`count(v <= x) / period`, in `(0, 1]`. A fresh high reads `1.0`, a fresh low `1/period`.",
    "skewness": "Rolling population skewness (standardized 3rd moment) of `source` over `period`.",
    "bars_since_high": "Bars elapsed since `source` last set a new `period`-bar high \u2014 `0` on the bar that "
    "sets it, up to `period - 1`. `None` until the window is full.",
    "bars_since_low": "Bars elapsed since `source` last set a new `period`-bar low.",
    "true_range": "True range of the current bar.",
    "williams_r": "Williams %R over `period` (14 by default; consumes the full bar).",
    "garman_klass": "Garman-Klass OHLC volatility estimator over `period`.",
    "rogers_satchell": "Rogers-Satchell drift-independent OHLC volatility estimator over `period`.",
    "is_weekday": "Signal: true on Monday through Friday, false on Saturday/Sunday. `False` on bars whose "
    "`atom.time` is `None`.",
    "is_weekend": "Signal: true on Saturday/Sunday, false Monday through Friday. `False` on bars whose "
    "`atom.time` is `None`.",
    "day_of_week": "Source: ISO 8601 weekday, 1 (Monday) through 7 (Sunday).",
    "day_of_year": "Source: day of the year, 1 through 366.",
    "unix_millis": "Source: Unix milliseconds since the epoch (as a float).",
    "unix_seconds": "Source: Unix seconds since the epoch (as a float).",
    "week_of_year": "Source: ISO 8601 week of the year, 1 through 53.",
    "get_real": "Read a `Real`-typed overlay column. Always returns an `Indicator`; raises\n"
    "`ValueError` if the column is missing or its declared type isn't `Real`.",
    "get_bool": "Read a `Bool`-typed overlay column. Always returns a `Signal`; raises\n"
    "`ValueError` if the column is missing or its declared type isn't `Bool`.",
    "get_str": "Read a `Str`-typed overlay column. Always returns a `StrSource`; raises\n"
    "`ValueError` if the column is missing or its declared type isn't `Str`.",
}

# Docstrings whose first line is fixed.
FIRST_LINE = {
    "atr": "Average true range over `period` (Wilder's 14 by default; consumes the full bar).",
    "ema": "Exponential moving average of `source` over `period`.",
    "adx": "Average directional index: {plus_di, minus_di, adx} (Wilder's 14 by default).",
    "macd": "MACD of `source`: {macd, signal, histogram}.",
    "value": "Source: a constant value, ignoring the input.",
    "value_str": "A constant string source \u2014 the string twin of `value(x)`.",
    "identity": "Source: the raw value stream, passed straight through.",
    "linreg": "Rolling least-squares fit of `source` against the bar index:",
    "donchian": "Donchian channel from a `high` source and a `low` source:",
    "get": "Read a per-atom overlay column by its `key` in `schema`. Rooted at the",
}

# The constructors in registration order, with their text signatures.
SIGNATURES = [
    ("open", "(source=None)"),
    ("high", "(source=None)"),
    ("low", "(source=None)"),
    ("close", "(source=None)"),
    ("volume", "(source=None)"),
    ("typical", "(source=None)"),
    ("median", "(source=None)"),
    ("identity", "()"),
    ("value", "(value)"),
    ("value_str", "(s)"),
    ("sma", "(source, period)"),
    ("ema", "(source, period)"),
    ("rma", "(source, period)"),
    ("wma", "(source, period)"),
    ("hma", "(source, period)"),
    ("rsi", "(source, period=14)"),
    ("stddev", "(source, period)"),
    ("skewness", "(source, period)"),
    ("kurtosis", "(source, period)"),
    ("zscore", "(source, period)"),
    ("correlation", "(lhs, rhs, period)"),
    ("covariance", "(lhs, rhs, period)"),
    ("beta", "(lhs, rhs, period)"),
    ("percentile", "(source, period, pct=0.5)"),
    ("percentile_rank", "(source, period)"),
    ("bars_since", "(source)"),
    ("bars_since_high", "(source, period)"),
    ("bars_since_low", "(source, period)"),
    ("variance_ratio", "(source, period, lag=2)"),
    ("stochastic", "(source, period=14)"),
    ("cci", "(source, period=20)"),
    ("log", "(source, base=Ellipsis)"),
    ("exp", "(source, base=Ellipsis)"),
    ("atr", "(period=14)"),
    ("parkinson", "(period)"),
    ("garman_klass", "(period)"),
    ("rogers_satchell", "(period)"),
    ("mfi", "(period=14)"),
    ("williams_r", "(period=14)"),
    ("obv", "()"),
    ("vwap", "(period)"),
    ("ad", "()"),
    ("true_range", "()"),
    ("adx", "(period=14)"),
    ("dmi", "(period=14)"),
    ("aroon", "(period=14)"),
    ("sar", "(step=0.02, max=0.2)"),
    ("macd", "(source, fast_period=12, slow_period=26, signal_period=9)"),
    ("bollinger", "(source, period=20, k=2.0)"),
    ("keltner", "(source, ema_period=20, atr_period=10, multiplier=2.0)"),
    ("donchian", "(high, low, period=20)"),
    ("linreg", "(source, period=20)"),
    ("stoch_rsi", "(source, rsi_period=14, stoch_period=14)"),
    ("resample", "(every, inner)"),
    ("volume_bars", "(threshold, inner)"),
    ("dollar_bars", "(threshold, inner)"),
    ("latch", "(source)"),
    ("unstable", "(arg)"),
    ("if_else", "(cond, then, otherwise)"),
    ("get", "(schema, key, source=None)"),
    ("get_real", "(schema, key, source=None)"),
    ("get_bool", "(schema, key, source=None)"),
    ("get_str", "(schema, key, source=None)"),
    ("year", "(source=None)"),
    ("month", "(source=None)"),
    ("day", "(source=None)"),
    ("hour", "(source=None)"),
    ("minute", "(source=None)"),
    ("second", "(source=None)"),
    ("day_of_week", "(source=None)"),
    ("day_of_year", "(source=None)"),
    ("week_of_year", "(source=None)"),
    ("quarter", "(source=None)"),
    ("unix_seconds", "(source=None)"),
    ("unix_millis", "(source=None)"),
    ("is_weekday", "(source=None)"),
    ("is_weekend", "(source=None)"),
    ("pick", "(symbol=None, freq=None, *, stream=None)"),
    ("every", "(period)"),
]


@pytest.mark.parametrize("name, signature", SIGNATURES)
def test_signature_and_docstring(name, signature):
    fn = getattr(ta, name)
    assert fn.__module__ == "kavora"
    assert fn.__name__ == name
    assert str(inspect.signature(fn)) == signature
    doc = fn.__doc__
    if name in EXACT:
        assert doc == EXACT[name]
    elif name in FIRST_LINE:
        assert doc.split("\n")[0] == FIRST_LINE[name]
    else:
        assert doc and doc.strip() == doc


def test_registration_order():
    names = [name for name, _ in SIGNATURES]
    order = [k for k in vars(ta) if k in set(names)]
    assert order == names


@pytest.mark.parametrize("name", ["identity", "obv", "ad", "true_range"])
def test_no_argument_entries_refuse_arguments(name):
    with pytest.raises(TypeError):
        getattr(ta, name)(1)
    with pytest.raises(TypeError):
        getattr(ta, name)(x=1)


@pytest.mark.parametrize(
    "call",
    [
        lambda: ta.sma(source=ta.close(), period=3),
        lambda: ta.percentile(ta.close(), period=10, pct=0.25),
        lambda: ta.macd(source=ta.close(), fast_period=3, slow_period=6, signal_period=2),
        lambda: ta.donchian(low=ta.low(), high=ta.high(), period=5),
        lambda: ta.if_else(cond=ta.every(2), then=ta.close(), otherwise=ta.open()),
        lambda: ta.resample(every=2, inner=ta.close()),
        lambda: ta.volume_bars(threshold=10.0, inner=ta.close()),
        lambda: ta.sar(max=0.3, step=0.1),
        lambda: ta.every(period=3),
        lambda: ta.latch(source=ta.close()),
        lambda: ta.unstable(arg=ta.close()),
    ],
)
def test_arguments_by_keyword(call):
    call()
