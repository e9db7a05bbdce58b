"""The batch feed of the common indicators over NumPy columns equals `update`
bar by bar, bit for bit, and leaves the indicator where the bar-by-bar run
leaves it; also when the series is fed in pieces and when it holds NaN and
infinities."""
import math

import numpy as np
import pytest

import kavora as ta

N = 3000  # several chunks of 1024 rows, the last one partial


def series(seed=3):
    rng = np.random.default_rng(seed)
    close = 100 * np.exp(np.cumsum(rng.normal(0, 0.01, N)))
    cols = {
        "open": close * (1 + rng.normal(0, 0.002, N)),
        "high": close * (1 + rng.uniform(0, 0.01, N)),
        "low": close * (1 - rng.uniform(0, 0.01, N)),
        "close": close,
        "volume": rng.uniform(1, 10, N),
    }
    return cols


def poisoned(cols):
    """The same bars with a NaN close and an infinite high inside a chunk."""
    out = {k: v.copy() for k, v in cols.items()}
    out["close"][1500] = math.nan
    out["high"][2047] = math.inf
    return out


I = ta.identity
REAL = {
    "sma": lambda: ta.sma(I(), 20),
    "ema": lambda: ta.ema(I(), 20),
    "wma": lambda: ta.wma(I(), 20),
    "rsi": lambda: ta.rsi(I(), 14),
    "stddev": lambda: ta.stddev(I(), 20),
    "stochastic": lambda: ta.stochastic(I(), 14),
    "rolling_max": lambda: I().rolling_max(20),
    "rolling_min_long": lambda: I().rolling_min(600),
    "sma_of_ema": lambda: ta.sma(ta.ema(I(), 5), 300),
    "macd": lambda: ta.macd(I(), 12, 26, 9),
    "bollinger": lambda: ta.bollinger(I(), 20, 2.0),
    "stddev_long": lambda: ta.stddev(I(), 130),
    "bollinger_long": lambda: ta.bollinger(I(), 257, 2.0),
    "correlation": lambda: ta.correlation(I(), ta.sma(I(), 3), 20),
    "beta": lambda: ta.beta(ta.ema(I(), 4), I(), 30),
}


def shared_band_correlation():
    """Two lines of one shared band: the band advances once a bar, on
    whichever line is read first."""
    band = ta.bollinger(I(), 10, 2.0).shared()
    return ta.correlation(band.upper(), band.lower(), 20)


REAL["correlation_of_shared_lines"] = shared_band_correlation
CANDLE = {
    "atr": lambda: ta.atr(14),
    "adx": lambda: ta.adx(14),
    "williams_r": lambda: ta.williams_r(14),
    "cci": lambda: ta.cci(ta.typical(), 20),
    "obv": lambda: ta.obv(),
    "mfi": lambda: ta.mfi(14),
    "sma_of_close": lambda: ta.sma(ta.close(), 10),
    "correlation_of_fields": lambda: ta.correlation(ta.high(), ta.low(), 20),
    "covariance_of_field_and_average": lambda: ta.covariance(ta.volume(), ta.sma(ta.open(), 3), 15),
    "true_range": lambda: ta.true_range(),
    "dmi": lambda: ta.dmi(14),
    "rsi_of_open": lambda: ta.rsi(ta.open(), 14),
    "ema_of_volume": lambda: ta.ema(ta.volume(), 10),
    "wma_of_median": lambda: ta.wma(ta.median(), 12),
    "macd_of_typical": lambda: ta.macd(ta.typical(), 5, 13, 4),
    "rma_of_true_range": lambda: ta.rma(ta.true_range(), 7),
    # multi-output indicators over a candle field run at the atom of each bar
    "bollinger_of_close": lambda: ta.bollinger(ta.close(), 20, 2.0),
    "macd_of_median": lambda: ta.macd(ta.median(), 6, 13, 5),
    "keltner": lambda: ta.keltner(ta.close(), 10, 7, 2.0),
    "donchian": lambda: ta.donchian(ta.high(), ta.low(), 20),
}


def bits(x):
    """A float (or None) in a form where NaN equals NaN and -0.0 differs from 0.0."""
    if x is None or math.isnan(x):
        return "nan"
    return float(x).hex()


def lines(out):
    """A feed result as {line: [bits]} (a single line is called '')."""
    if isinstance(out, dict):
        return {k: [bits(v) for v in np.asarray(a)] for k, a in out.items()}
    return {"": [bits(v) for v in np.asarray(out)]}


def update_lines(values):
    """update results (floats, None or dicts of lines) as {line: [bits]}."""
    out = {}
    for v in values:
        if isinstance(v, dict):
            for k, x in v.items():
                out.setdefault(k, []).append(bits(x))
        else:
            out.setdefault("", []).append(bits(v))
    return out


def by_bar(make, inputs):
    ind = make()
    got = [ind.update(x) for x in inputs]
    if any(isinstance(v, dict) for v in got):
        keys = next(v for v in got if isinstance(v, dict)).keys()
        got = [v if isinstance(v, dict) else dict.fromkeys(keys) for v in got]
    return ind, update_lines(got)


def candle_rows(cols):
    return [ta.Candle(*(float(cols[k][i]) for k in ("open", "high", "low", "close", "volume"))) for i in range(N)]


def check(make, data, inputs, cuts):
    ref, want = by_bar(make, inputs)
    fed = make()
    got = {}
    for a, b in zip(cuts, cuts[1:]):
        piece = data[a:b] if not isinstance(data, dict) else {k: v[a:b] for k, v in data.items()}
        for k, v in lines(fed.feed(piece)).items():
            got.setdefault(k, []).extend(v)
    assert got.keys() == want.keys()
    for k in want:
        diff = [i for i, (g, w) in enumerate(zip(got[k], want[k])) if g != w]
        assert not diff, f"line {k!r} differs first at bar {diff[0]}: {got[k][diff[0]]} vs {want[k][diff[0]]}"
    # Both continue alike.
    tail = inputs[-50:]
    assert update_lines([fed.update(x) for x in tail]) == update_lines([ref.update(x) for x in tail])


CUTS = [[0, N], [0, 1, 1023, 1025, 2100, N]]


@pytest.mark.parametrize("cuts", CUTS, ids=["whole", "pieces"])
@pytest.mark.parametrize("poison", [False, True], ids=["finite", "non-finite"])
@pytest.mark.parametrize("name", REAL)
def test_real_feed_equals_updates(name, poison, cuts):
    cols = poisoned(series()) if poison else series()
    close = cols["close"]
    check(REAL[name], close, [float(x) for x in close], cuts)


@pytest.mark.parametrize("cuts", CUTS, ids=["whole", "pieces"])
@pytest.mark.parametrize("poison", [False, True], ids=["finite", "non-finite"])
@pytest.mark.parametrize("name", CANDLE)
def test_candle_feed_equals_updates(name, poison, cuts):
    cols = poisoned(series()) if poison else series()
    check(CANDLE[name], cols, candle_rows(cols), cuts)


# Frames without some of the optional columns: open, high and low read the
# close, volume reads 0.0, in the batch as in the bars.
PARTIAL = {"no_volume": ("open", "high", "low", "close"), "close_high_low": ("high", "low", "close"), "close": ("close",)}


@pytest.mark.parametrize("columns", PARTIAL)
@pytest.mark.parametrize("name", ["atr", "adx", "obv", "mfi", "ema_of_volume", "cci", "williams_r",
                                  "correlation_of_fields", "covariance_of_field_and_average"])
def test_candle_feed_of_partial_frames_equals_updates(name, columns):
    full = series(5)
    cols = {k: full[k] for k in PARTIAL[columns]}
    close = cols["close"]
    rows = [ta.Candle(float(cols.get("open", close)[i]), float(cols.get("high", close)[i]),
                      float(cols.get("low", close)[i]), float(close[i]),
                      float(cols["volume"][i]) if "volume" in cols else 0.0) for i in range(N)]
    check(CANDLE[name], cols, rows, CUTS[1])
