"""The grammar's texts say what the nodes compute: every range a tag's text
claims holds the node's values over a random walk and is the scale they
span (a 0-1 output under a 0-100 claim fails), and the rate of change reads
in percent."""
import math
import random
import re

import pytest

import kavora as ta

RANGE = re.compile(r"in `([\[(])([−-]?\d+), ([−-]?\d+)([\])])`")

# The tags whose texts claim a numeric range, and an expression of each.
EXPRESSIONS = {
    "rsi": "!rsi { period: 14 }",
    "percentile_rank": "!percentile_rank { period: 14 }",
    "linreg_r2": "!linreg_r2 { period: 14 }",
    "stochastic": "!stochastic { period: 14 }",
    "stoch_rsi": "!stoch_rsi { rsi_period: 14, stoch_period: 14 }",
    "adx": "!adx { period: 14 }",
    "aroon_up": "!aroon_up { period: 14 }",
    "aroon_down": "!aroon_down { period: 14 }",
    "mfi": "!mfi { period: 14 }",
    "williams_r": "!williams_r { period: 14 }",
}


def walk(n=600, seed=4):
    rng = random.Random(seed)
    c, out = 100.0, []
    for i in range(n):
        o = c
        c *= 1.0 + rng.gauss(0.0, 0.02)
        h = max(o, c) * (1.0 + abs(rng.gauss(0.0, 0.01)))
        lo = min(o, c) * (1.0 - abs(rng.gauss(0.0, 0.01)))
        out.append(ta.Atom(ta.Candle(o, h, lo, c, 1000.0 + rng.random() * 100.0), time=i * 86_400_000))
    return out


def values(expression, bars):
    schema, out = ta.compute_overlays(bars, f"v: {expression}")
    getter = ta.get_real(schema, "v")
    got = [getter.update(a) for a in out]
    return [v for v in got if v is not None and not math.isnan(v)]


def claims():
    out = {}
    for tag in ta.spec_grammar()["tags"]:
        m = RANGE.search(tag["doc"])
        if m:
            lo, hi = (float(x.replace("−", "-")) for x in m.group(2, 3))
            out[tag["name"]] = (m.group(1) == "[", lo, hi, m.group(4) == "]")
    return out


def test_every_claimed_range_has_an_expression():
    assert set(claims()) == set(EXPRESSIONS)


@pytest.mark.parametrize("name", sorted(EXPRESSIONS))
def test_a_claimed_range_is_what_the_node_computes(name):
    closed_lo, lo, hi, closed_hi = claims()[name]
    got = values(EXPRESSIONS[name], walk())
    assert len(got) > 400
    assert all((v >= lo if closed_lo else v > lo) and (v <= hi if closed_hi else v < hi) for v in got), name
    assert max(got) - min(got) > 0.3 * (hi - lo), (name, min(got), max(got))


def test_the_rate_of_change_reads_in_percent():
    doc = next(t["doc"] for t in ta.spec_grammar()["tags"] if t["name"] == "roc")
    assert "in percent" in doc
    bars = [ta.Atom(ta.Candle(c, c, c, c, 1.0), time=i) for i, c in enumerate([100.0, 102.0, 99.96])]
    assert values("!roc { period: 1 }", bars) == pytest.approx([2.0, -2.0])
