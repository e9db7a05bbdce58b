"""Order statistics (median, VaR, CVaR, tail ratio) of kavora.metrics and of
the metrics document: a NaN anywhere in a series leaves it without them, and
a NaN-free series keeps the values of a full stable sort, bit for bit."""
import math
import struct

import numpy as np
import pytest

import kavora as ta
import kavora._testing as hooks

m = ta.metrics
NaN = float("nan")
BASE = [0.01, 0.02, -0.05, -0.04]


def with_nan_at(values, i):
    return values[:i] + [NaN] + values[i:]


def interpolate(s, pos):
    i = min(max(math.floor(pos), 0), len(s) - 1) if pos == pos else 0
    j = min(i + 1, len(s) - 1)
    f = pos - i
    return s[j] * f + s[i] * (1.0 - f)


def reference(values, confidence=0.95):
    """The statistics as read off Python's (stable) sort of a NaN-free list."""
    s = sorted(values)
    n = len(s)
    q = min(max(1.0 - confidence, 0.0), 1.0)
    k = min(max(math.floor((n - 1) * (1.0 - confidence)), 0) + 1, n)
    total = -0.0
    for x in s[:k]:
        total += x
    p5 = interpolate(s, (n - 1) * 0.05)
    return {
        "median_return": s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) * 0.5,
        "value_at_risk": -interpolate(s, (n - 1) * q),
        "conditional_value_at_risk": -total / k,
        "tail_ratio": abs(interpolate(s, (n - 1) * 0.95) / p5) if p5 != 0 and math.isfinite(p5) else None,
    }


def order_stats(values):
    return {
        "median_return": m.median_return(values),
        "value_at_risk": m.value_at_risk(values, 0.95),
        "conditional_value_at_risk": m.conditional_value_at_risk(values, 0.95),
        "tail_ratio": m.tail_ratio(values),
    }


@pytest.mark.parametrize("at", range(5))
def test_a_nan_anywhere_gives_nan(at):
    got = order_stats(with_nan_at(BASE, at))
    assert got["tail_ratio"] is None  # its P5 is NaN
    for name in ("median_return", "value_at_risk", "conditional_value_at_risk"):
        assert math.isnan(got[name]), (name, at, got[name])


def test_without_the_nan_the_values_stand():
    got = order_stats(BASE)
    assert got == reference(BASE)
    assert got["value_at_risk"] == pytest.approx(0.0485) and got["median_return"] == pytest.approx(-0.015)
    assert got["conditional_value_at_risk"] == pytest.approx(0.05)
    assert got["tail_ratio"] == pytest.approx(0.0185 / 0.0485)


@pytest.mark.parametrize(
    "values",
    [[NaN], [NaN, NaN], [0.01, NaN, 0.02] * 5000, [NaN] + [0.0] * 40000, [1.0] * 70000 + [NaN]],
    ids=["alone", "only-nan", "many", "first-of-a-long-one", "last-of-a-long-one"],
)
def test_nan_in_short_and_long_series(values):
    got = order_stats(values)
    assert got["tail_ratio"] is None
    assert all(math.isnan(got[k]) for k in ("median_return", "value_at_risk", "conditional_value_at_risk"))


def document_returns(curve):
    return hooks.metrics_from_report({"equity_curve": curve, "initial_equity": 100.0})["returns"]


CURVE = [101.0, 103.02, 97.87, 93.95, 95.2]


@pytest.mark.parametrize("at", range(5))
def test_document_with_a_nan_bar(at):
    curve = list(CURVE)
    curve[at] = NaN
    doc = document_returns(curve)
    # A NaN figure is written as null; the tail ratio is left out.
    assert doc["median_bar"] is None and doc["var_95"] is None and doc["cvar_95"] is None
    assert "tail_ratio" not in doc


def test_document_without_the_nan():
    doc = document_returns(CURVE)
    s = sorted(m.per_bar_returns(CURVE, 100.0))
    pv = 1.0 - 0.95

    def quantile(p):  # the document's own interpolation form
        h = p * 4
        lo = math.floor(h)
        return (1.0 - (h - lo)) * s[lo] + (h - lo) * s[min(lo + 1, 4)]

    assert doc["median_bar"] == s[2]
    assert doc["var_95"] == -quantile(pv)
    assert doc["cvar_95"] == -(-0.0 + s[0]) / 1
    assert doc["tail_ratio"] == abs(quantile(0.95) / quantile(0.05))


# ---- 10^6 values: the bits recorded from the build that sorted whole copies ----


def fixture_returns(n, zero_bits=6, seed=20261217):
    """Uniform in [-0.02, 0.02) from PCG64's raw stream (stable across NumPy
    versions); one value in 2**zero_bits a zero of either sign, one in 64
    rounded to 1e-4 (ties)."""
    raw = np.random.PCG64(seed).random_raw(n)
    r = ((raw >> np.uint64(11)).astype(np.float64) * 2.0**-53 - 0.5) * 0.04
    tie = (raw >> np.uint64(8)) & np.uint64(0x3F) == 1
    r[tie] = np.round(r[tie], 4)
    zero = raw & np.uint64((1 << zero_bits) - 1) == 0
    neg = (raw & np.uint64(0x80)) != 0
    r[zero & neg] = -0.0
    r[zero & ~neg] = 0.0
    return r


CONFIDENCES = (0.0, 0.3, 0.5, 0.9, 0.95, 0.99, 1.0)
SERIES = {"a1000000": (1_000_000, 6), "a999999": (999_999, 6), "z1000000": (1_000_000, 1)}
BITS = {
    "a1000000 median_return": "8000000000000000",
    "a1000000 value_at_risk 0.0": "bf947ae147ae147b",
    "a1000000 conditional_value_at_risk 0.0": "beeb2474256cbb53",
    "a1000000 value_at_risk 0.3": "bf8005d46e0ff598",
    "a1000000 conditional_value_at_risk 0.3": "3f7857b7f57312a2",
    "a1000000 value_at_risk 0.5": "0000000000000000",
    "a1000000 conditional_value_at_risk 0.5": "3f8421f164f33bcc",
    "a1000000 value_at_risk 0.9": "3f904d83d7bbb7a8",
    "a1000000 conditional_value_at_risk 0.9": "3f9263dd489b6883",
    "a1000000 value_at_risk 0.95": "3f926416a4d56c5d",
    "a1000000 conditional_value_at_risk 0.95": "3f936f0e33917d97",
    "a1000000 value_at_risk 0.99": "3f940e9cccb02d36",
    "a1000000 conditional_value_at_risk 0.99": "3f9444e6ce1340d8",
    "a1000000 value_at_risk 1.0": "3f947ae147ae147b",
    "a1000000 conditional_value_at_risk 1.0": "3f947ae147ae147b",
    "a1000000 tail_ratio": "3ff002cbb60abdf7",
    "a1000000 doc median_bar": "0000000000000000",
    "a1000000 doc var_95": "3f926416a4d56c62",
    "a1000000 doc cvar_95": "3f936f0e33917d97",
    "a1000000 doc tail_ratio": "3ff002cbb60abdd4",
    "a999999 median_return": "8000000000000000",
    "a999999 value_at_risk 0.0": "bf947ae147ae147b",
    "a999999 conditional_value_at_risk 0.0": "beeb1df0d1c242da",
    "a999999 value_at_risk 0.3": "bf8005cff9e49e89",
    "a999999 conditional_value_at_risk 0.3": "3f7857bd3cee800d",
    "a999999 value_at_risk 0.5": "0000000000000000",
    "a999999 conditional_value_at_risk 0.5": "3f8421f164f33bcc",
    "a999999 value_at_risk 0.9": "3f904d842f8876bc",
    "a999999 conditional_value_at_risk 0.9": "3f9263dd489b6883",
    "a999999 value_at_risk 0.95": "3f926416b1e68fed",
    "a999999 conditional_value_at_risk 0.95": "3f936f0e33917d97",
    "a999999 value_at_risk 0.99": "3f940e9cd3073af5",
    "a999999 conditional_value_at_risk 0.99": "3f9444e6ce1340d8",
    "a999999 value_at_risk 1.0": "3f947ae147ae147b",
    "a999999 conditional_value_at_risk 1.0": "3f947ae147ae147b",
    "a999999 tail_ratio": "3ff002cbafab47e2",
    "a999999 doc median_bar": "0000000000000000",
    "a999999 doc var_95": "3f926416b1e68ff1",
    "a999999 doc cvar_95": "3f936f0e33917d97",
    "a999999 doc tail_ratio": "3ff002cbafab47c2",
    "z1000000 median_return": "0000000000000000",
    "z1000000 value_at_risk 0.0": "bf947ae147ae147b",
    "z1000000 conditional_value_at_risk 0.0": "bec4e1cd5bd07bcb",
    "z1000000 value_at_risk 0.3": "8000000000000000",
    "z1000000 conditional_value_at_risk 0.3": "3f6d3d2a95e366b4",
    "z1000000 value_at_risk 0.5": "8000000000000000",
    "z1000000 conditional_value_at_risk 0.5": "3f74779dcf52617e",
    "z1000000 value_at_risk 0.9": "3f888bf9086e3cb2",
    "z1000000 conditional_value_at_risk 0.9": "3f905c90aa4e0ad8",
    "z1000000 value_at_risk 0.95": "3f9059b72ca479a3",
    "z1000000 conditional_value_at_risk 0.95": "3f9268d80ece73c6",
    "z1000000 value_at_risk 0.99": "3f93a71c1a1e69ca",
    "z1000000 conditional_value_at_risk 0.99": "3f94104751b18c3f",
    "z1000000 value_at_risk 1.0": "3f947ae147ae147b",
    "z1000000 conditional_value_at_risk 1.0": "3f947ae147ae147b",
    "z1000000 tail_ratio": "3ff0046d929fb5f0",
}


def bits(x):
    return struct.pack(">d", x).hex()


@pytest.mark.parametrize("name", SERIES)
def test_a_million_values_keep_their_bits(name):
    n, zero_bits = SERIES[name]
    r = fixture_returns(n, zero_bits)
    got = {f"{name} median_return": bits(m.median_return(r)), f"{name} tail_ratio": bits(m.tail_ratio(r))}
    for c in CONFIDENCES:
        got[f"{name} value_at_risk {c}"] = bits(m.value_at_risk(r, c))
        got[f"{name} conditional_value_at_risk {c}"] = bits(m.conditional_value_at_risk(r, c))
    if name.startswith("a"):
        curve = (100.0 * np.cumprod(1.0 + r)).tolist()
        doc = document_returns(curve)
        for key in ("median_bar", "var_95", "cvar_95", "tail_ratio"):
            got[f"{name} doc {key}"] = bits(doc[key])
        curve[n // 3] = NaN
        doc = document_returns(curve)
        assert doc["median_bar"] is None and doc["var_95"] is None and "tail_ratio" not in doc
    assert got == {k: v for k, v in BITS.items() if k.startswith(name + " ")}
    r[n - 7] = NaN
    stats = order_stats(r)
    assert stats["tail_ratio"] is None and math.isnan(stats["value_at_risk"])
    assert math.isnan(stats["median_return"]) and math.isnan(stats["conditional_value_at_risk"])
