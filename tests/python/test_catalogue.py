"""The node catalogue against the module-level constructors: each
constructor's defaults are the catalogue's, and every count parameter at 0,
2**60 and 2**64 - 1 gives an indicator or a ValueError, never a crash or a
MemoryError; a window parameter at 2**60 or more is always refused."""
import inspect
import sys

import pytest

import kavora as ta

_testing = sys.modules["kavora._testing"]

CATALOGUE = {node["name"]: node for node in _testing.node_catalogue()}

SRC = ta.close


def _src_first(fn):
    return lambda **kw: fn(SRC(), **kw)


# Constructor -> (a call taking the catalogue's count and number parameters
# by their Python names, {catalogue name: Python name} where they differ).
CTORS = {
    "sma": (_src_first(ta.sma), {}),
    "ema": (_src_first(ta.ema), {}),
    "rma": (_src_first(ta.rma), {}),
    "wma": (_src_first(ta.wma), {}),
    "hma": (_src_first(ta.hma), {}),
    "rsi": (_src_first(ta.rsi), {}),
    "stddev": (_src_first(ta.stddev), {}),
    "cci": (_src_first(ta.cci), {}),
    "stochastic": (_src_first(ta.stochastic), {}),
    "stoch_rsi": (_src_first(ta.stoch_rsi), {}),
    "williams_r": (ta.williams_r, {}),
    "macd": (_src_first(ta.macd), {"fast": "fast_period", "slow": "slow_period", "signal": "signal_period"}),
    "zscore": (_src_first(ta.zscore), {}),
    "skewness": (_src_first(ta.skewness), {}),
    "kurtosis": (_src_first(ta.kurtosis), {}),
    "percentile": (_src_first(ta.percentile), {}),
    "percentile_rank": (_src_first(ta.percentile_rank), {}),
    "correlation": (lambda **kw: ta.correlation(SRC(), ta.open(), **kw), {}),
    "covariance": (lambda **kw: ta.covariance(SRC(), ta.open(), **kw), {}),
    "beta": (lambda **kw: ta.beta(SRC(), ta.open(), **kw), {}),
    "variance_ratio": (_src_first(ta.variance_ratio), {}),
    "bars_since_high": (_src_first(ta.bars_since_high), {}),
    "bars_since_low": (_src_first(ta.bars_since_low), {}),
    "log": (_src_first(ta.log), {}),
    "exp": (_src_first(ta.exp), {}),
    "atr": (ta.atr, {}),
    "mfi": (ta.mfi, {}),
    "vwap": (ta.vwap, {}),
    "true_range": (ta.true_range, {}),
    "obv": (ta.obv, {}),
    "ad": (ta.ad, {}),
    "parkinson": (ta.parkinson, {}),
    "garman_klass": (ta.garman_klass, {}),
    "rogers_satchell": (ta.rogers_satchell, {}),
    "adx": (ta.adx, {}),
    "dmi": (ta.dmi, {}),
    "aroon": (ta.aroon, {}),
    "sar": (ta.sar, {}),
    "linreg": (_src_first(ta.linreg), {}),
    "bollinger": (_src_first(ta.bollinger), {}),
    "keltner": (_src_first(ta.keltner), {}),
    "donchian": (lambda **kw: ta.donchian(ta.high(), ta.low(), **kw), {}),
}

# Python defaults that the documents do not share: linreg's period is
# required in a document and 20 in Python; exp and log show their base as `...`.
PYTHON_ONLY_DEFAULTS = {("linreg", "period"), ("exp", "base"), ("log", "base")}


def _values(node):
    return [p for p in node["params"] if p["kind"] in ("count", "number")]


def test_every_catalogued_node_has_a_constructor():
    assert set(CATALOGUE) == set(CTORS)


@pytest.mark.parametrize("name", sorted(CTORS))
def test_constructor_defaults_are_the_catalogues(name):
    _, renames = CTORS[name]
    sig = inspect.signature(getattr(ta, name))
    for p in _values(CATALOGUE[name]):
        if (name, p["name"]) in PYTHON_ONLY_DEFAULTS:
            continue
        param = sig.parameters[renames.get(p["name"], p["name"])]
        want = inspect.Parameter.empty if p["required"] else p["default"]
        assert param.default == want, (name, p["name"])
        if not p["required"]:
            assert type(param.default) is type(want), (name, p["name"])


def _required_kwargs(name):
    _, renames = CTORS[name]
    return {renames.get(p["name"], p["name"]): 5 for p in _values(CATALOGUE[name]) if p["required"]}


@pytest.mark.parametrize("name", sorted(CTORS))
def test_constructor_builds_with_its_defaults(name):
    call, _ = CTORS[name]
    assert call(**_required_kwargs(name)) is not None


@pytest.mark.parametrize("name", sorted(n for n in CTORS if any(p["kind"] == "count" for p in CATALOGUE[n]["params"])))
@pytest.mark.parametrize("value", [0, 2**60, 2**64 - 1])
def test_counts_at_zero_and_huge_are_built_or_value_errors(name, value):
    call, renames = CTORS[name]
    for p in _values(CATALOGUE[name]):
        if p["kind"] != "count":
            continue
        kwargs = _required_kwargs(name)
        kwargs[renames.get(p["name"], p["name"])] = value
        if p["check"] == "window" and value != 0:
            with pytest.raises(ValueError, match="is too large|must be"):
                call(**kwargs)
            continue
        try:
            call(**kwargs)
        except ValueError as e:
            assert str(e), (name, p["name"], value)


@pytest.mark.parametrize("name", sorted(n for n in CTORS if any(p.get("least") for p in CATALOGUE[n]["params"])))
def test_counts_below_the_least_are_refused(name):
    call, renames = CTORS[name]
    for p in _values(CATALOGUE[name]):
        if not p["least"]:
            continue
        kwargs = _required_kwargs(name)
        kwargs[renames.get(p["name"], p["name"])] = p["least"] - 1
        with pytest.raises(ValueError, match="must be at least %d" % p["least"]):
            call(**kwargs)
        kwargs[renames.get(p["name"], p["name"])] = p["least"]
        assert call(**kwargs) is not None
