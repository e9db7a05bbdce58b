"""Protective legs in portfolios whose children trade one symbol: each stop
or take-profit fills once per armed leg and reaches the child whose level it
is, the children add up to the account on every bar, and a run cut at any
bar and resumed equals the one run bit for bit."""
import json
import random
import struct

import pytest

import kavora as ta
from _resume_fixtures import DAY_MS, T0

# A stop-protected child and a basket holding the same symbol beside it.
STOP_AND_BASKET = """
children:
  - strategy: { root: AAA, long: { enter: !every 5, stop_loss: !mul { lhs: !entry, rhs: 0.95 } } }
  - strategy: { selection: !everything, score: 1, sizing: !value 0.2 }
"""
STOPPED_CHILD = "root: AAA\nlong: { enter: !every 5, stop_loss: !mul { lhs: !entry, rhs: 0.95 } }"

PAIR_SPREAD = "!sub {lhs: !close {source: !pick {symbol: AAA}}, rhs: !close {source: !pick {symbol: BBB}}}"
NETTING = {
    "two children long one symbol": """
children:
  - strategy: { root: AAA, long: { enter: !every 5, stop_loss: !mul { lhs: !entry, rhs: 0.97 } } }
  - strategy: { root: AAA, long: { enter: !every 3, stop_loss: !mul { lhs: !entry, rhs: 0.95 } }, sizing: 0.6 }
""",
    "one long one short": """
children:
  - strategy: { root: AAA, long: { enter: !every 5, stop_loss: !mul { lhs: !entry, rhs: 0.97 } } }
  - strategy: { root: AAA, short: { enter: !every 4, stop_loss: !mul { lhs: !entry, rhs: 1.03 } }, sizing: 0.4 }
""",
    "a take-profit": """
children:
  - strategy:
      root: AAA
      long: { enter: !every 4, stop_loss: !mul { lhs: !entry, rhs: 0.96 },
              take_profit: !mul { lhs: !entry, rhs: 1.02 } }
  - strategy: { root: AAA, long: { enter: !every 6, stop_loss: !mul { lhs: !entry, rhs: 0.98 } }, sizing: 0.5 }
  - strategy: { selection: !everything, score: 1, sizing: !value 0.2 }
""",
    "a basket beside a pair": f"""
children:
  - strategy:
      left: AAA
      right: BBB
      long_spread: {{enter: !lt {{lhs: {PAIR_SPREAD}, rhs: -1}}, exit: !gt {{lhs: {PAIR_SPREAD}, rhs: 1}}}}
      short_spread: {{enter: !gt {{lhs: {PAIR_SPREAD}, rhs: 1}}, exit: !lt {{lhs: {PAIR_SPREAD}, rhs: -1}}}}
  - strategy:
      selection: !top_bottom {{longs: 1, shorts: 1}}
      score: !sub {{lhs: !close, rhs: !sma {{period: 3}}}}
      sizing: !value 0.3
      rebalance_on: !every 3
      long: {{stop_loss: !mul {{lhs: !entry, rhs: 0.98}}}}
      short: {{stop_loss: !mul {{lhs: !entry, rhs: 1.02}}}}
""",
}


def walk(seed, n=40, symbols=("AAA",)):
    """Daily bars near 100, each close within 2 % of the last."""
    rng = random.Random(seed)
    prices = {s: 100.0 for s in symbols}
    out = []
    for i in range(n):
        snap = {}
        for s in symbols:
            o = prices[s]
            c = o * (1.0 + rng.uniform(-0.02, 0.02))
            prices[s] = c
            snap[s] = ta.Atom(ta.Candle(o, max(o, c) * 1.005, min(o, c) * 0.995, c, 1000.0), time=T0 + i * DAY_MS)
        out.append(snap)
    return out


def bits(xs):
    return struct.pack(f"<{len(xs)}d", *xs)


def fills(report):
    return [(f.bar, f.order.symbol, f.order.side, f.order.kind, f.order.units, f.order.price, f.order.commission)
            for f in report.fills]


def child_fills(report):
    return [(f.child, f.bar, f.crossed, f.order.symbol, f.order.side, f.order.kind, f.order.units, f.order.price,
             f.order.commission) for f in report.attribution.fills]


def held(state):
    """The account's units and the sum of the ledgers' units, per symbol."""
    wallet = json.loads(state.wallet)["positions"]
    ledgers = {}
    for ledger in json.loads(state.to_json())["strategy"]["inner"]["ledgers"]:
        for sym, units in ledger["positions"].items():
            ledgers[sym] = ledgers.get(sym, 0.0) + units
    return wallet, ledgers


def assert_children_add_up(report):
    assert len(report.attribution.equity) == len(report.equity_curve)
    for bar, (row, equity) in enumerate(zip(report.attribution.equity, report.equity_curve)):
        assert sum(row) == pytest.approx(equity, rel=1e-12, abs=1e-9), bar


def assert_each_account_fill_booked_once(report):
    """The child fills of each bar and kind add up to the account's."""
    account, children = {}, {}
    for f in report.fills:
        key = (f.bar, f.order.symbol, f.order.kind)
        account[key] = account.get(key, 0.0) + (f.order.units if f.order.side == "buy" else -f.order.units)
    for f in report.attribution.fills:
        if f.crossed:
            continue
        key = (f.bar, f.order.symbol, f.order.kind)
        children[key] = children.get(key, 0.0) + (f.order.units if f.order.side == "buy" else -f.order.units)
    assert children.keys() == account.keys()
    for key, units in account.items():
        assert children[key] == pytest.approx(units, abs=1e-9), key


def assert_resumes_at_every_bar(doc, data, funds=10_000.0):
    whole, whole_state = doc.run_resumable(ta.PaperWallet(funds), data)
    for cut in range(1, len(data)):
        w = ta.PaperWallet(funds)
        first, state = doc.run_resumable(w, data[:cut])
        wallet, ledgers = held(state)
        for sym in wallet.keys() | ledgers.keys():
            assert ledgers.get(sym, 0.0) == pytest.approx(wallet.get(sym, 0.0), abs=1e-9), (cut, sym)
        # No leg rests for more than the account holds.
        for sym, legs in json.loads(state.to_json())["strategy"]["inner"]["protective_owner"].items():
            for leg in filter(None, (legs.get("stop"), legs.get("take_profit"))):
                assert leg["units"] <= abs(wallet.get(sym, 0.0)) + 1e-9, (cut, sym)
        second, last = doc.run_resumable(ta.PaperWallet(1.0), data[cut:], resume=ta.RunState(state.to_json()))
        assert bits(first.equity_curve + second.equity_curve) == bits(whole.equity_curve), cut
        shift = [(b + cut, *rest) for b, *rest in fills(second)]
        assert fills(first) + shift == fills(whole), cut
        assert first.attribution.equity + second.attribution.equity == whole.attribution.equity, cut
        shift = [(c, b + cut, *rest) for c, b, *rest in child_fills(second)]
        assert child_fills(first) + shift == child_fills(whole), cut
        assert last.to_json() == whole_state.to_json(), cut
    return whole


def test_a_stop_beside_a_basket_fires_once_per_armed_leg_and_resumes_at_every_bar():
    data = walk(7)
    doc = ta.load_spec(STOP_AND_BASKET)
    whole = assert_resumes_at_every_bar(doc, data)
    # The stop child's own trades, as it makes them alone: in, stopped out,
    # in again, stopped out, in again; the basket is never stopped.
    alone = ta.load_spec(STOPPED_CHILD).run_resumable(ta.PaperWallet(5_000.0), data)[0]
    expected = [(5, "buy", "market"), (10, "sell", "stop"), (15, "buy", "market"), (34, "sell", "stop"),
                (35, "buy", "market")]
    assert [(f.bar, f.order.side, f.order.kind) for f in alone.fills] == expected
    mine = [(f.bar, f.order.side, f.order.kind) for f in whole.attribution.fills if f.child == 0]
    assert mine == expected
    assert {f.order.kind for f in whole.attribution.fills if f.child == 1} == {"market"}
    # Each stop sells the stop child's whole position, and nothing else.
    stops = [f for f in whole.fills if f.order.kind == "stop"]
    assert [f.bar for f in stops] == [10, 34]
    position = 0.0
    for f in whole.attribution.fills:
        if f.child != 0:
            continue
        if f.order.kind == "stop":
            assert f.order.units == position
            position = 0.0
        else:
            position += f.order.units
    assert [f.order.units for f in stops] == [f.order.units for f in whole.attribution.fills if f.order.kind == "stop"]
    assert_children_add_up(whole)
    assert_each_account_fill_booked_once(whole)


def test_a_stop_and_a_take_profit_of_one_child_rest_as_they_do_alone():
    # A portfolio of one child trades as the child does alone, its
    # take-profit included (it rests beside the stop).
    child = ("root: AAA\nlong: { enter: !every 4, stop_loss: !mul { lhs: !entry, rhs: 0.96 }, "
             "take_profit: !mul { lhs: !entry, rhs: 1.02 } }")
    data = walk(3)
    alone = ta.load_spec(child).run_resumable(ta.PaperWallet(10_000.0), data)[0]
    one = ta.load_spec("children:\n  - strategy: {" + child.replace("\n", ", ") + "}").run_resumable(
        ta.PaperWallet(10_000.0), data)[0]
    kinds = [(f.bar, f.order.side, f.order.kind) for f in alone.fills]
    assert {"stop", "take_profit"} <= {k for _, _, k in kinds}
    assert [(f.bar, f.order.side, f.order.kind) for f in one.fills] == kinds
    assert [(f.bar, f.order.side, f.order.kind) for f in one.attribution.fills] == kinds


@pytest.mark.parametrize("name", list(NETTING))
def test_netting_cases_add_up_and_resume_at_every_bar(name):
    symbols = ("AAA", "BBB") if "pair" in name else ("AAA",)
    doc = ta.load_spec(NETTING[name])
    protective = 0
    for seed in (1, 7):
        whole = assert_resumes_at_every_bar(doc, walk(seed, symbols=symbols))
        assert_children_add_up(whole)
        assert_each_account_fill_booked_once(whole)
        protective += sum(f.order.kind in ("stop", "take_profit") for f in whole.fills)
        # A protective fill reaches only a child that set that level.
        levels = {i: ({"stop"} | ({"take_profit"} if "take_profit" in text else set()))
                  for i, text in enumerate(NETTING[name].split("- strategy")[1:]) if "stop_loss" in text}
        for f in whole.attribution.fills:
            if f.order.kind in ("stop", "take_profit"):
                assert f.order.kind in levels.get(f.child, set()), (seed, f.child, f.order.kind)
    assert protective > 0


GAP = """
children:
  - strategy: {root: X, long: {enter: !gt {lhs: !close, rhs: 0}, stop_loss: !mul {lhs: !entry, rhs: 0.95}}, sizing: 0.6}
  - strategy: {root: X, short: {enter: !gt {lhs: !close, rhs: 0}, take_profit: !mul {lhs: !entry, rhs: 0.90}},
               sizing: 0.2}
"""


def gap_bars(low):
    """Flat at 100, a gap to `low` on bar 4 (a bar of range 2 around it), flat there after."""
    rows = [(100.0,) * 4] * 4 + [(low, low + 1.0, low - 1.0, low)] + [(low,) * 4] * 3
    return [{"X": ta.Atom(ta.Candle(*r, 1000.0), time=T0 + i * DAY_MS)} for i, r in enumerate(rows)]


@pytest.mark.parametrize("low, crossed", [(85.0, {0, 1}), (92.0, {0})])
def test_a_gap_settles_every_child_whose_level_it_crossed(low, crossed):
    # A long 30 with a stop at 95 beside B short 10 with a take-profit at 90:
    # the account holds 20, so its stop takes off 20. At 85 both levels are
    # crossed, A's other 10 and B's 10 cross between them and both end flat
    # on the gap's bar; at 92 only A's is, and what the account did not sell
    # of A goes at the next open.
    doc = ta.load_spec(GAP)
    whole = assert_resumes_at_every_bar(doc, gap_bars(low))
    exits = [(f.child, f.bar, f.crossed, f.order.side, f.order.kind, f.order.units) for f in whole.attribution.fills
             if f.bar in (4, 5) and f.order.kind != "market" or (f.bar == 5 and low == 92.0 and f.child == 0)]
    if crossed == {0, 1}:
        assert exits == [(0, 4, False, "sell", "stop", 20.0), (0, 4, True, "sell", "stop", 10.0),
                         (1, 4, True, "buy", "take_profit", 10.0)]
    else:
        assert exits[:1] == [(0, 4, False, "sell", "stop", 20.0)]
        assert (exits[1][0], exits[1][1], exits[1][3], exits[1][4]) == (0, 5, "sell", "market")
        assert exits[1][5] == pytest.approx(10.0)
    # Each child's units after the gap's settlement, from its own fills.
    units = {0: 0.0, 1: 0.0}
    for f in whole.attribution.fills:
        if f.bar <= (4 if low == 85.0 else 5) and f.order.kind != "market" or f.bar <= 1 or (low == 92.0 and f.bar == 5 and f.child == 0):
            units[f.child] += f.order.units if f.order.side == "buy" else -f.order.units
    assert units[0] == pytest.approx(0.0, abs=1e-9)
    assert units[1] == pytest.approx(0.0 if 1 in crossed else -10.0, abs=1e-9)
    assert_children_add_up(whole)
    assert_each_account_fill_booked_once(whole)


def test_a_basket_stop_beside_a_pair_fires_on_the_bar_it_fires_alone():
    # The basket's levels fire as they do alone, whatever side the pair
    # holds the account on.
    data = walk(4, symbols=("AAA", "BBB"))
    text = NETTING["a basket beside a pair"]
    whole = ta.load_spec(text).run_resumable(ta.PaperWallet(10_000.0), data)[0]
    basket = "\n".join(line[4:] for line in text.split("- strategy:")[2].split("\n")[1:])
    alone = ta.load_spec(basket).run_resumable(ta.PaperWallet(5_000.0), data)[0]
    mine = [(f.bar, f.order.symbol, f.order.side, f.order.kind) for f in whole.attribution.fills
            if f.child == 1 and f.order.kind != "market"]
    assert mine == [(f.bar, f.order.symbol, f.order.side, f.order.kind) for f in alone.fills if f.order.kind != "market"]
    assert len(mine) == 2


DUST = """
children:
  - strategy: {root: AAA, long: {enter: !every 2, exit: !every 3, stop_loss: !mul {lhs: !entry, rhs: 0.9765},
               take_profit: !mul {lhs: !entry, rhs: 1.0314}}, sizing: !value 0.5}
  - strategy: {root: AAA, long: {enter: !every 6, exit: !every 2, stop_loss: !mul {lhs: !entry, rhs: 0.9871},
               take_profit: !mul {lhs: !entry, rhs: 1.0216}}, sizing: !value 0.99}
  - strategy: {root: AAA, short: {enter: !every 5, exit: !every 5, stop_loss: !mul {lhs: !entry, rhs: 1.0277},
               take_profit: !mul {lhs: !entry, rhs: 0.9773}}, sizing: !value 0.99}
"""


def gapped_walk(seed, n):
    """walk with a gap of 3 to 8 % on one bar in ten and a flat bar in ten."""
    rng = random.Random(seed)
    price, out = 100.0, []
    for i in range(n):
        o = price
        if rng.random() < 0.1:
            o = o * (1.0 + rng.choice([-1, 1]) * rng.uniform(0.03, 0.08))
        c = o * (1.0 + rng.uniform(-0.02, 0.02))
        if rng.random() < 0.1:
            c = o
        price = c
        out.append({"AAA": ta.Atom(ta.Candle(o, max(o, c) * 1.005, min(o, c) * 0.995, c, 1000.0),
                                   time=T0 + i * DAY_MS)})
    return out


def test_the_dust_of_fills_cut_to_the_cash_stays_with_their_ledgers():
    # Three near all-in children at 0.2 % commission: netted orders are cut
    # to the cash (bars 6, 12 and 36). Whatever a cut leaves, the ledgers book
    # what the account filled, so they add up to the account to rounding and
    # every cut resumes bit for bit.
    costs = {"commission": {"percentage": {"rate": 0.002}}}

    def wallet(funds):
        w = ta.PaperWallet(funds)
        w.set_costs_for("AAA", costs)
        return w

    doc = ta.load_spec(DUST)
    data = gapped_walk(2, 80)
    whole, whole_state = doc.run_resumable(wallet(10_000.0), data)
    assert [f.bar for f in whole.fills if f.order.requested_units > f.order.units][:3] == [6, 12, 36]
    for cut in range(1, len(data)):
        first, state = doc.run_resumable(wallet(10_000.0), data[:cut])
        account, ledgers = held(state)
        for sym in account.keys() | ledgers.keys():
            assert ledgers.get(sym, 0.0) == pytest.approx(account.get(sym, 0.0), abs=1e-12), (cut, sym)
        second, last = doc.run_resumable(wallet(1.0), data[cut:], resume=ta.RunState(state.to_json()))
        assert bits(first.equity_curve + second.equity_curve) == bits(whole.equity_curve), cut
        assert last.to_json() == whole_state.to_json(), cut
