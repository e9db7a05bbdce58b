"""A portfolio document of a preset and a basket run end to end through
kavora._testing.run_document: attribution by child, and a run resumed from
its state at a random bar equal to the uninterrupted one, bit for bit, the
weights' trailing volatility included."""
import json
import random

import pytest

import kavora as ta
from test_run_multi_document import panel

hooks = pytest.importorskip("kavora._testing")

PORTFOLIO = """
children:
  - name: trend
    strategy: !ma_crossover {root: AAA, fast: 3, slow: 8}
  - name: xs
    group: baskets
    strategy:
      selection: !top_bottom {longs: 1, shorts: 1}
      score: !sub {lhs: !close, rhs: !sma {period: 5}}
      sizing: !value 0.3
      rebalance_on: !every 4
weights: !add
  lhs: !value [3, 1]
  rhs: !volatility
    strategy: {root: BBB, long: {enter: !gt {lhs: !close, rhs: !sma {period: 4}}, exit: !lt {lhs: !close, rhs: !sma {period: 4}}}}
    period: 12
    bars_per_year: 252
rebalance_on: !every 9
rebalance_policy: largest_first
"""


def test_two_children_attributed():
    bars = panel(150)
    run = hooks.run_document(PORTFOLIO, bars)
    assert json.loads(run["state"])["kind"] == "portfolio"
    a = run["report"]["attribution"]
    assert a["names"] == ["trend", "xs"]
    assert len(a["equity"]) == len(bars) and all(len(row) == 2 for row in a["equity"])
    assert {f["child"] for f in a["fills"]} == {0, 1}
    assert {f["symbol"] for f in a["fills"] if f["child"] == 0} == {"AAA"}
    # The children's equities make up the account's.
    for row, equity in zip(a["equity"], run["report"]["equity_curve"]):
        assert sum(row) == pytest.approx(equity, rel=1e-9)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_resumed_at_a_random_bar_equals_the_whole_run(seed):
    bars = panel(150)
    whole = hooks.run_document(PORTFOLIO, bars)
    cut = random.Random(seed).randrange(1, len(bars))
    first = hooks.run_document(PORTFOLIO, bars[:cut])
    second = hooks.run_document(PORTFOLIO, bars[cut:], resume=first["state"])
    assert first["report"]["equity_curve"] + second["report"]["equity_curve"] == whole["report"]["equity_curve"]
    shifted = [dict(f, bar=f["bar"] + cut) for f in second["report"]["fills"]]
    assert first["report"]["fills"] + shifted == whole["report"]["fills"]
    rows = first["report"]["attribution"]["equity"] + second["report"]["attribution"]["equity"]
    assert rows == whole["report"]["attribution"]["equity"]
    assert second["state"] == whole["state"]


@pytest.mark.parametrize(
    "text, message",
    [
        ("children: []", "PortfolioSpec::build: `children:` must have at least one entry"),
        ("children: [{strategy: {children: []}}]", "parsing portfolio strategy: unknown field `children`"),
        ("children: [{name: a, strategy: !buy_and_hold {root: AAA}}, {strategy: !buy_and_hold {root: BBB}}]\n"
         "weights: !fixed [1, 0]",
         "PortfolioSpec::build: child `child_1` has weight 0 and no capital to trade"),
        ("children: [{strategy: !buy_and_hold {root: AAA}}]\nrebalance_on: !gt {lhs: !close null, rhs: 1}",
         "a portfolio document holds more than one asset"),
        # A list of weights short of the children, bare or tagged, with or without a gate.
        ("children: [{name: a, strategy: !buy_and_hold {root: AAA}}, {strategy: !buy_and_hold {root: BBB}}]\n"
         "weights: [1]",
         "`weights:` lists 1 weight for 2 children (`a`, `child_1`) — write one weight per child, in the order of "
         "`children:`"),
        ("children: [{name: a, strategy: !buy_and_hold {root: AAA}}, {strategy: !buy_and_hold {root: BBB}}]\n"
         "weights: !value [1]\nrebalance_on: !every 3",
         "`weights:` lists 1 weight for 2 children (`a`, `child_1`)"),
    ],
)
def test_document_errors(text, message):
    with pytest.raises(ta.SpecError) as e:
        hooks.run_document(text, panel(5))
    assert message in str(e.value)


def test_a_bare_list_of_weights_reads_as_fixed_weights():
    children = "children: [{strategy: !buy_and_hold {root: AAA}}, {strategy: !buy_and_hold {root: BBB}}]\n"
    bare = hooks.run_document(children + "weights: [3, 1]", panel(5))
    fixed = hooks.run_document(children + "weights: !fixed [3, 1]", panel(5))
    assert bare["report"] == fixed["report"]


def test_resume_refuses_another_kind():
    bars = panel(20)
    basket = "selection: everything\nscore: !close\nsizing: !value 0.1"
    state = hooks.run_document(basket, bars)["state"]
    with pytest.raises(ta.SpecError, match="state is for a `basket` strategy but this document is `portfolio`"):
        hooks.run_document(PORTFOLIO, bars, resume=state)
