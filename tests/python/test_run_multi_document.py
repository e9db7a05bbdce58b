"""Pairs, basket and multi-asset documents run end to end through
kavora._testing.run_document on a three-symbol panel; each run resumed from
its state at a random bar equals the uninterrupted one."""
import json
import random

import pytest

import kavora as ta

hooks = pytest.importorskip("kavora._testing")

SPREAD = "!sub {lhs: !close {source: !pick {symbol: AAA}}, rhs: !close {source: !pick {symbol: BBB}}}"
PAIRS = f"""
left: AAA
right: BBB
long_spread: {{enter: !lt {{lhs: {SPREAD}, rhs: -2}}, exit: !gt {{lhs: {SPREAD}, rhs: 0}}}}
short_spread: {{enter: !gt {{lhs: {SPREAD}, rhs: 2}}, exit: !lt {{lhs: {SPREAD}, rhs: 0}}}}
"""
BASKET = """
selection: !top_bottom {longs: 1, shorts: 1}
score: !sub {lhs: !close, rhs: !sma {period: 5}}
sizing: !value 0.3
rebalance_on: !every 4
long: {stop_loss: !mul {lhs: !entry, rhs: 0.9}}
"""
MULTI = """
long:
  enter: !crosses_above {lhs: !close, rhs: !sma {period: 6}}
  exit: !crosses_below {lhs: !close, rhs: !sma {period: 6}}
short:
  enter: !crosses_below {lhs: !close {source: !pick {symbol: !slot SYM}}, rhs: !sma {period: 9}}
sizing: !value 0.3
universe: !any_of [AAA, BBB, CCC]
"""


def panel(n):
    out, prices, s = [], {"AAA": 100.0, "BBB": 100.0, "CCC": 50.0}, 7
    for _ in range(n):
        bar = {}
        for sym in prices:
            s = (s * 6364136223846793005 + 1442695040888963407) % 2**64
            prices[sym] += ((s >> 11) / 2**53 - 0.5) * 4.0
            p = prices[sym]
            bar[sym] = ta.Candle(p, p + 1, p - 1, p, 1000.0)
        out.append(ta.Snapshot(bar))
    return out


@pytest.mark.parametrize("text, kind", [(PAIRS, "pairs"), (BASKET, "basket"), (MULTI, "multi")])
def test_resumed_at_a_random_bar_equals_the_whole_run(text, kind):
    bars = panel(160)
    whole = hooks.run_document(text, bars)
    assert json.loads(whole["state"])["kind"] == kind
    assert len(whole["report"]["fills"]) > 3
    cut = random.Random(kind).randrange(1, len(bars))
    first = hooks.run_document(text, bars[:cut])
    second = hooks.run_document(text, bars[cut:], resume=first["state"])
    assert first["report"]["equity_curve"] + second["report"]["equity_curve"] == whole["report"]["equity_curve"]
    shifted = [dict(f, bar=f["bar"] + cut) for f in second["report"]["fills"]]
    assert first["report"]["fills"] + shifted == whole["report"]["fills"]
    assert second["state"] == whole["state"]


@pytest.mark.parametrize(
    "text, message",
    [
        ("left: A\nright: B", "parsing pairs strategy: a pairs document wires neither direction"),
        ("selection: everything\nscore: !close", "parsing basket strategy: missing field `sizing`"),
        ("long: {enter: !close null}", "expected a Bool expression, got Real"),
        ("selection: everything\nscore: !add {lhs: !close, rhs: !slot K}\nsizing: !value 1",
         'basket score template build failed for symbol "__kavora_probe__": slot `K` was not supplied'),
        ("selection: everything\nscore: !close\nsizing: !value 1\nrebalance_on: !gt {lhs: !close, rhs: 1}",
         "a basket document holds more than one asset"),
    ],
)
def test_document_errors(text, message):
    with pytest.raises(ta.SpecError) as e:
        hooks.run_document(text, panel(5))
    assert message in str(e.value)


def test_a_per_symbol_build_failing_after_the_probe_ends_the_run_with_an_error():
    c = ta.Candle(1, 2, 0.5, 1.5, 10)
    bars = [ta.Snapshot({"": c, "AAA": c}) for _ in range(3)]
    doc = "selection: everything\nscore: !close {source: !pick {symbol: !slot SYM}}\nsizing: !value 0.5"
    with pytest.raises(ValueError, match="`symbol` is empty"):
        hooks.run_document(doc, bars)
    assert hooks.run_document(doc, bars[:0])["report"]["equity_curve"] == []
