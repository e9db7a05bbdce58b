"""Flat windows and scale: a spread at rounding level of the window's values
reads as flat, an exactly flat window stays flat, and scaling the input by
1e-6 or 1e6 changes no output beyond rounding."""

import math

import numpy as np
import pytest

import kavora as ta


def wavy(base, step, n=60):
    i = np.arange(n)
    return base + step * (np.sin(0.7 * i) + 0.3 * np.cos(2.3 * i))


def mirrored():
    return ta.identity() * -0.5


NODES = [
    ("zscore", lambda: ta.zscore(ta.identity(), 10), 0.0),
    ("skewness", lambda: ta.skewness(ta.identity(), 10), 0.0),
    ("kurtosis", lambda: ta.kurtosis(ta.identity(), 10), 0.0),
    ("correlation", lambda: ta.correlation(ta.identity(), mirrored(), 10), 0.0),
    ("beta", lambda: ta.beta(mirrored(), ta.identity(), 10), 0.0),
    ("variance_ratio", lambda: ta.variance_ratio(ta.identity(), 10, 2), 1.0),
    ("cci", lambda: ta.cci(ta.identity(), 10), 0.0),
    ("stochastic", lambda: ta.stochastic(ta.identity(), 10), 0.0),
]


@pytest.mark.parametrize("name,make,flat", NODES, ids=[n[0] for n in NODES])
@pytest.mark.parametrize("scale", [1e-3, 1e-6, 1e6])
def test_scaling_the_input_changes_no_output_beyond_rounding(name, make, flat, scale):
    xs = wavy(1.1, 2e-4)  # EURUSD-like prices
    ref = make().feed(xs)
    out = make().feed(xs * scale)
    ready = ~np.isnan(ref)
    assert (ready == ~np.isnan(out)).all()
    assert (ref[ready] != flat).any(), "every window read as flat"
    np.testing.assert_allclose(out[ready], ref[ready], rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("name,make,flat", NODES, ids=[n[0] for n in NODES])
@pytest.mark.parametrize("level", [0.0, 0.1, 1.1, 3.3, 101.7, 1.1e-5, 7.77e7])
def test_a_flat_window_stays_flat(name, make, flat, level):
    out = make().feed(np.full(30, level))
    ready = out[~np.isnan(out)]
    assert len(ready) > 0 and (ready == flat).all(), out


def test_linreg_r2_of_a_flat_window_is_zero_at_every_scale():
    for level in (0.1, 1.1e-5, 7.77e7):
        fit = ta.linreg(ta.identity(), 10)
        r2 = [v.r2 if hasattr(v, "r2") else v["r2"] for v in (fit.update(level) for _ in range(30)) if v is not None]
        assert r2 and all(x == 0.0 for x in r2)


CASES = [
    # A CCI whose running-sum mean misses the constant by rounding.
    ("cci of 0.1, 0.1, 0.1", lambda: ta.cci(ta.identity(), 3), [0.1] * 3, 0.0),
    ("cci flat after movement", lambda: ta.cci(ta.identity(), 10), list(wavy(1.1, 0.01)) + [1.1] * 30, 0.0),
    # The RSI holds once prices stop changing; its range is then none.
    ("stoch_rsi over unchanged prices", lambda: ta.stoch_rsi(ta.identity(), 14, 14),
     list(wavy(50.0, 1.5)) + [float(wavy(50.0, 1.5)[-1])] * 40, 0.0),
    # A z-score of EURUSD prices scaled by 1e-3 is a real z-score.
    ("zscore of tiny prices", lambda: ta.zscore(ta.identity(), 2), [1.1e-3, 1.1e-3 + 1e-9], 1.0),
]


@pytest.mark.parametrize("name,make,xs,want", CASES, ids=[c[0] for c in CASES])
def test_flat_window_cases(name, make, xs, want):
    node = make()
    out = [node.update(float(x)) for x in xs]
    assert out[-1] == pytest.approx(want, abs=1e-9)
    if "after" in name or "unchanged" in name:
        assert all(v == want for v in out[-15:])


def test_resample_warm_up_is_the_bars_it_needs():
    r = ta.resample(5, ta.sma(ta.close(), 3))
    assert r.warm_up_bars() == 15
    out = [r.update(ta.Atom(ta.Candle(c, c, c, c, 1.0))) for c in map(float, range(1, 31))]
    assert next(i for i, v in enumerate(out, 1) if v is not None) == 15
    assert not math.isnan(out[14])
