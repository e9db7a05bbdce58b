"""Each portfolio child's ledger follows its own rules: an exit leaves the
child flat, a fraction is fitted to the child's share with its costs, a size
or level without a value stays with its child, the closeout's fills are
attributed like any other; the state keeps only what a resume needs and
resumes only the document trading its symbols."""
import json
import math
import struct
import warnings

import pytest

import kavora as ta
from _resume_fixtures import DAY_MS, T0
from test_portfolio_legs import walk as legs_walk

COSTS = {"commission": {"percentage": {"rate": 0.001}}, "slippage": {"bps": {"bps": 5.0}}}
ALWAYS = "!gt {lhs: !close, rhs: 0}"


def walk(seed, n, symbols, nan_bar=None):
    """The legs tests' walk; `nan_bar` of AAA all NaN."""
    out = legs_walk(seed, n, symbols)
    if nan_bar is not None:
        nan = math.nan
        out[nan_bar]["AAA"] = ta.Atom(ta.Candle(nan, nan, nan, nan, 1000.0), time=T0 + nan_bar * DAY_MS)
    return out


def costly(funds, symbols):
    w = ta.PaperWallet(funds)
    for s in symbols:
        w.set_costs_for(s, COSTS)
    return w


def bits(xs):
    return struct.pack(f"<{len(xs)}d", *xs)


def inner(state):
    return json.loads(state.to_json())["strategy"]["inner"]


def assert_resumes_at_every_cut(doc, data, wallet):
    whole, whole_state = doc.run_resumable(wallet(), data)
    for cut in range(1, len(data)):
        first, state = doc.run_resumable(wallet(), data[:cut])
        second, last = doc.run_resumable(wallet(), data[cut:], resume=ta.RunState(state.to_json()))
        assert bits(first.equity_curve + second.equity_curve) == bits(whole.equity_curve), cut
        assert last.to_json() == whole_state.to_json(), cut
    return whole


@pytest.mark.parametrize("gap", [0.99, 1.01], ids=["down", "up"])
def test_a_childs_exit_closes_exactly_its_units(gap):
    # a holds 30 X, b is short 15 X; b's exit buys back while the account
    # stays long, and the next open gaps 1 % either way.
    doc = ta.load_spec(f"""
children:
  - strategy: {{ root: X, long: {{ enter: {ALWAYS} }}, sizing: 0.3 }}
  - strategy: {{ root: X, short: {{ enter: !eq {{lhs: !close, rhs: 100}}, exit: !gt {{lhs: !close, rhs: 100.5}} }},
                 sizing: 0.15 }}
""")
    closes = [100.0, 100.0, 100.0, 100.0, 101.0] + [101.0 * gap] * 3
    opens = closes[:4] + [100.0] + closes[5:]
    data = [{"X": ta.Atom(ta.Candle(o, max(o, c), min(o, c), c, 1.0), time=T0 + i * DAY_MS)}
            for i, (o, c) in enumerate(zip(opens, closes))]
    report, state = doc.run_resumable(ta.PaperWallet(20_000.0), data)
    mine = [(f.bar, f.order.side, f.order.units) for f in report.attribution.fills if f.child == 1]
    assert mine == [(1, "sell", 15.0), (5, "buy", 15.0)]
    assert [l["positions"] for l in inner(state)["ledgers"]] == [{"X": 30.0}, {}]
    assert json.loads(state.wallet)["positions"] == {"X": 30.0}


@pytest.mark.parametrize("closeout", [{"flatten": True}, {"hold": {"AAA": 0.0, "BBB": 3.0}}], ids=["flatten", "hold"])
def test_closeout_fills_reach_the_attribution(closeout):
    doc = ta.load_spec("""
children:
  - strategy: { root: AAA, long: { enter: !every 3, exit: !every 5 } }
  - strategy: { root: BBB, long: { enter: !every 2 }, sizing: 0.5 }
""")
    report, _ = doc.run_resumable(costly(10_000.0, ("AAA", "BBB")), walk(4, 12, ("AAA", "BBB")), **closeout)
    att = report.attribution
    assert len(att.equity) == len(report.equity_curve)
    for row, equity in zip(att.equity, report.equity_curve):
        assert sum(row) == pytest.approx(equity, abs=1e-9)
    settled = [f for f in report.fills if f.bar == len(report.equity_curve) - 1]
    assert settled
    assert sum(f.order.commission for f in att.fills) == pytest.approx(sum(f.order.commission for f in report.fills),
                                                                       abs=1e-12)
    units = {}
    for f in att.fills:
        units[f.order.symbol] = units.get(f.order.symbol, 0.0) + (f.order.units if f.order.side == "buy" else
                                                                  -f.order.units)
    expected = {"AAA": 0.0, "BBB": 0.0} if "flatten" in closeout else closeout["hold"]
    assert units == pytest.approx(expected, abs=1e-9)


def test_three_disjoint_all_in_children_each_buy_what_they_buy_alone():
    symbols = ("AAA", "BBB", "CCC")
    data = walk(2, 6, symbols)
    alone = {}
    for s in symbols:
        doc = ta.load_spec(f"root: {s}\nlong: {{enter: {ALWAYS}}}\nsizing: 1.0")
        r = doc.run_resumable(costly(10_000.0, (s,)), [{s: b[s]} for b in data])[0]
        alone[s] = [(f.bar, f.order.units) for f in r.fills]
        assert len(alone[s]) == 1
    for order in (symbols, symbols[::-1]):
        children = "".join(f"  - strategy: {{root: {s}, long: {{enter: {ALWAYS}}}, sizing: 1.0}}\n" for s in order)
        report = ta.load_spec("children:\n" + children).run_resumable(costly(30_000.0, symbols), data)[0]
        assert not report.rejections
        for s in symbols:
            got = [(f.bar, f.order.units) for f in report.attribution.fills if f.order.symbol == s]
            assert len(got) == 1 and got[0][0] == alone[s][0][0], (order, s)
            assert got[0][1] == pytest.approx(alone[s][0][1], rel=1e-9), (order, s)


NAN_LEVEL = """
children:
  - strategy: { selection: !everything, score: 1, sizing: !value 0.2,
                long: { take_profit: !add { lhs: !entry, rhs: !atr { period: 2 } } } }
  - strategy: { root: AAA, long: { enter: !every 2, exit: !every 3, stop_loss: !mul { lhs: !entry, rhs: 0.97 } } }
"""


@pytest.mark.filterwarnings("ignore:bar .* has an open of NaN:RuntimeWarning")
def test_a_nan_level_in_one_child_leaves_the_others_orders_alone():
    doc = ta.load_spec(NAN_LEVEL)
    data = walk(3, 80, ("AAA", "BBB"), nan_bar=12)
    report, state = doc.run_resumable(ta.PaperWallet(10_000.0), data)
    assert not [r for r in report.rejections if "finite" in r.error]
    # The single child trades as it does alone on its share.
    alone = ta.load_spec("root: AAA\nlong: { enter: !every 2, exit: !every 3, stop_loss: !mul { lhs: !entry, rhs: 0.97 } }")
    solo = alone.run_resumable(ta.PaperWallet(5_000.0), [{"AAA": b["AAA"]} for b in data])[0]
    mine = [(f.bar, f.order.side, f.order.kind) for f in report.attribution.fills if f.child == 1]
    assert mine == [(f.bar, f.order.side, f.order.kind) for f in solo.fills]
    assert sum(b > 12 for b, _, _ in mine) > 20
    for legs in inner(state)["protective_owner"].values():
        assert legs["stop"] is not None or legs["take_profit"] is not None
    assert_resumes_at_every_cut(doc, data[:40], lambda: ta.PaperWallet(10_000.0))


def test_a_protective_record_without_a_level_is_dropped_on_restore():
    doc = ta.load_spec(NAN_LEVEL)
    data = walk(3, 30, ("AAA", "BBB"))
    _, state = doc.run_resumable(ta.PaperWallet(10_000.0), data[:20])
    text = json.loads(state.to_json())
    text["strategy"]["inner"]["protective_owner"]["ZZZ"] = {"stop": None, "take_profit": None}
    text["strategy"]["inner"]["protective"][0]["ZZZ"] = {"stop": None, "take_profit": None}
    planted = ta.RunState(json.dumps(text))
    a = doc.run_resumable(ta.PaperWallet(1.0), data[20:], resume=state)
    b = doc.run_resumable(ta.PaperWallet(1.0), data[20:], resume=planted)
    assert bits(a[0].equity_curve) == bits(b[0].equity_curve) and a[1].to_json() == b[1].to_json()


def test_the_state_keeps_owners_of_open_orders_only_and_old_states_still_load():
    doc = ta.load_spec("""
children:
  - strategy: { root: AAA, long: { enter: !every 5, exit: !every 7, stop_loss: !mul { lhs: !entry, rhs: 0.97 } } }
  - strategy: { root: AAA, short: { enter: !every 4, exit: !every 6 }, sizing: 0.4 }
""")
    data = walk(3, 400, ("AAA",))
    sizes = []
    for cut in (40, 400):
        _, state = doc.run_resumable(ta.PaperWallet(10_000.0), data[:cut])
        got = inner(state)
        legs = {leg["id"] for flow in got["pending"].values() for leg in flow["legs"]}
        assert set(int(k) for k in got["owners"]) <= legs
        sizes.append(len(state.to_json()))
    assert sizes[1] < 1.5 * sizes[0]
    # A state holding the owners of orders long settled resumes as the trimmed one does.
    _, state = doc.run_resumable(ta.PaperWallet(10_000.0), data[:200])
    old = json.loads(state.to_json())
    old["strategy"]["inner"]["owners"].update({str(i): i % 2 for i in range(50)})
    a = doc.run_resumable(ta.PaperWallet(1.0), data[200:], resume=state)
    b = doc.run_resumable(ta.PaperWallet(1.0), data[200:], resume=ta.RunState(json.dumps(old)))
    assert bits(a[0].equity_curve) == bits(b[0].equity_curve) and a[1].to_json() == b[1].to_json()


SWAPS = {
    "single": ("root: X\nlong: {enter: !every 5}", "root: Y\nlong: {enter: !every 5}", "`X`", "`Y`", ""),
    "pairs": ("left: X\nright: Y\nlong_spread: {enter: !every 3, exit: !every 4}",
              "left: X\nright: Z\nlong_spread: {enter: !every 3, exit: !every 4}", "`X`, `Y`", "`X`, `Z`", ""),
    "portfolio": ("children:\n  - strategy: {root: X, long: {enter: !every 3}}\n"
                  "  - strategy: {root: Y, long: {enter: !every 2}}",
                  "children:\n  - strategy: {root: Y, long: {enter: !every 3}}\n"
                  "  - strategy: {root: X, long: {enter: !every 2}}", "`X`", "`Y`", "children[0] `child_0`: "),
    "strict universe": ("selection: !everything\nscore: 1\nsizing: !value 0.2\nuniverse: !all_of [X, Y]",
                        "selection: !everything\nscore: 1\nsizing: !value 0.2\nuniverse: !all_of [X, Z]",
                        "`X`, `Y`", "`X`, `Z`", ""),
}


@pytest.mark.parametrize("name", list(SWAPS))
def test_a_state_resumes_only_the_document_trading_its_symbols(name):
    before, after, saved, now, where = SWAPS[name]
    data = walk(1, 30, ("X", "Y", "Z"))
    _, state = ta.load_spec(before).run_resumable(ta.PaperWallet(10_000.0), data[:12])
    w = ta.PaperWallet(10_000.0)
    w.restore_state(state.wallet)
    book = w.snapshot_state()
    message = (f"{where}state trades {saved} but this document trades {now} — resuming continues the same "
               "strategy, so the document must not have changed")
    for route in ("run_resumable", "warm_up"):
        with pytest.raises(ta.SpecError) as e:
            if route == "warm_up":
                ta.load_spec(after).warm_up(w, data[12:], state)
            else:
                ta.load_spec(after).run_resumable(w, data[12:], resume=ta.RunState(state.to_json()))
        assert message in str(e.value)
        assert w.snapshot_state() == book
    # The same document goes on.
    ta.load_spec(before).run_resumable(w, data[12:], resume=state)


def test_a_state_without_symbols_resumes_unchecked():
    data = walk(1, 30, ("X",))
    doc = ta.load_spec("root: X\nlong: {enter: !every 5}")
    whole = doc.run_resumable(ta.PaperWallet(10_000.0), data)[0]
    _, state = doc.run_resumable(ta.PaperWallet(10_000.0), data[:12])
    old = json.loads(state.to_json())
    del old["symbols"]
    second = doc.run_resumable(ta.PaperWallet(1.0), data[12:], resume=ta.RunState(json.dumps(old)))[0]
    assert bits(whole.equity_curve[12:]) == bits(second.equity_curve)


def test_a_resume_over_untimed_bars_warns_once():
    doc = ta.load_spec("root: X\nlong: {enter: !every 5}")
    timed = walk(1, 20, ("X",))
    untimed = [{"X": b["X"].candle} for b in timed]
    _, state = doc.run_resumable(ta.PaperWallet(10_000.0), timed[:10])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        doc.run_resumable(ta.PaperWallet(1.0), timed[10:], resume=state)
        doc.run_resumable(ta.PaperWallet(10_000.0), untimed[:10])  # nothing to resume: nothing to judge
    for resume, chunk, why in [(state, untimed[10:], "the chunk's bars carry no time"),
                               (doc.run_resumable(ta.PaperWallet(10_000.0), untimed[:10])[1], timed[10:],
                                "the resumed state has no last_bar")]:
        with pytest.warns(RuntimeWarning) as seen:
            doc.run_resumable(ta.PaperWallet(1.0), chunk, resume=resume)
        blind = [w for w in seen if "repeated bars cannot be detected without times" in str(w.message)]
        assert len(blind) == 1 and str(blind[0].message).startswith(why)
