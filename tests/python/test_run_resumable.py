"""run_resumable and warm_up: chunks chained through the state's text give
the uninterrupted run, the end-of-chunk instructions, the bar-less
rebalance, the order of the checks, the wallet left as it was by a failed
call, the warm-up that trades nothing, the refusal of a chunk that starts at
or before the state's last bar, and a chunk that ends on a NaN bar."""
import inspect
import json
import math
import struct
import warnings

import pytest

import kavora as ta
from _resume_fixtures import CROSS, DAY_MS, STOPPED, T0, bars, fill_rows, load
from test_backtest_trust import SMA_CROSS

WALLET_TYPE = "wallet must be a PaperWallet, an OkxWallet, a CoinbaseWallet, or a KrakenWallet"
NOT_WARM = ("the strategy has not finished warming up, so it has no sizing target to rebalance to — drive the "
            "missing bars first (a resumed state carries the warm-up with it), or pass the bars along with the "
            "instruction")


def test_two_chunks_through_the_text_into_a_new_wallet_equal_one_run():
    doc = load(CROSS)
    data = bars(500)
    whole, whole_state = doc.run_resumable(ta.PaperWallet(10_000.0), data)
    assert len(whole.fills) > 6
    first, state = doc.run_resumable(ta.PaperWallet(10_000.0), data[:250])
    text = state.to_json()
    second, last = doc.run_resumable(ta.PaperWallet(1.0), data[250:], resume=ta.RunState(text))
    assert first.equity_curve + second.equity_curve == whole.equity_curve
    shifted = [(b + 250, *rest) for b, *rest in fill_rows(second)]
    assert fill_rows(first) + shifted == fill_rows(whole)
    assert last == whole_state and last.to_json() == whole_state.to_json()
    assert (last.bars_seen, last.last_bar, last.kind) == (500, whole_state.last_bar, "single")
    # The plain run of the same bars.
    plain = doc.run(ta.PaperWallet(10_000.0), data)
    assert plain.equity_curve == whole.equity_curve and fill_rows(plain) == fill_rows(whole)


def test_signatures():
    assert str(inspect.signature(ta.StrategySpec.run_resumable)) == (
        "(self, /, wallet, snapshots, *, resume=None, flatten=False, hold=None, rebalance=False)")
    assert str(inspect.signature(ta.StrategySpec.warm_up)) == "(self, /, wallet, snapshots, resume=None)"
    assert str(inspect.signature(ta.RunState)) == "(json)"


def test_bars_seen_and_last_bar():
    doc = load(CROSS)
    data = bars(30)
    _, s = doc.run_resumable(ta.PaperWallet(10_000.0), data)
    # The next chunk's bars are counted on.
    _, again = doc.run_resumable(ta.PaperWallet(1.0), bars(30, start_day=30), resume=s)
    assert again.bars_seen == 60
    # A last bar without a time keeps the state's.
    _, untimed = doc.run_resumable(ta.PaperWallet(1.0), bars(3, timed=False), resume=s)
    assert (untimed.bars_seen, untimed.last_bar) == (33, s.last_bar)
    _, fresh = doc.run_resumable(ta.PaperWallet(10_000.0), bars(3, timed=False))
    assert fresh.last_bar is None


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"flatten": True, "rebalance": True}, ValueError, "flatten=True and rebalance=True contradict"),
        ({"flatten": True, "rebalance": True, "hold": {"X": 1.0}}, ValueError,
         "flatten=True and rebalance=True contradict"),
        ({"flatten": True, "hold": {"X": 0.0}}, ValueError, "flatten=True and hold=... are the same instruction"),
        ({"resume": "{}"}, TypeError, "RunState"),
        ({"flatten": 1}, TypeError, ""),
        ({"rebalance": None}, TypeError, ""),
        ({"hold": [("X", 1.0)]}, TypeError, "dict"),
        ({"hold": {1: 1.0}}, TypeError, ""),
        ({"hold": {"X": "1"}}, TypeError, ""),
    ],
)
def test_argument_and_instruction_errors(kwargs, error, message):
    w = ta.PaperWallet(10_000.0)
    with pytest.raises(error) as e:
        load(CROSS).run_resumable(w, bars(20), **kwargs)
    assert message in str(e.value)
    assert w.positions() == {} and w.orders() == []


def test_flatten_hold_and_rebalance_at_the_chunks_end():
    doc = load(CROSS)
    data = bars(40)
    _, warm = doc.run_resumable(ta.PaperWallet(10_000.0), data[:30])
    n = 10
    chunk = data[30:]

    keep, keep_state = doc.run_resumable(ta.PaperWallet(1.0), chunk, resume=warm, hold={})
    assert keep_state.to_json() == doc.run_resumable(ta.PaperWallet(1.0), chunk, resume=warm)[1].to_json()
    assert json.loads(keep_state.wallet)["positions"], "the document holds a position at the chunk's end"

    flat, flat_state = doc.run_resumable(ta.PaperWallet(1.0), chunk, resume=warm, flatten=True, hold={})
    assert flat.fills[-1].bar == n - 1
    assert all(abs(u) <= 1e-8 for u in json.loads(flat_state.wallet)["positions"].values())
    assert flat.equity_curve[:-1] == keep.equity_curve[:-1]
    assert flat.equity_curve[-1] == pytest.approx(json.loads(flat_state.wallet)["funds"])

    # Hold: absolute targets, settled in byte order of the names at once at the last close.
    w = ta.PaperWallet(1.0)
    held, held_state = doc.run_resumable(w, chunk, resume=warm, hold={"X": 3.0})
    assert held.fills[-1].bar == n - 1 and held.fills[-1].order.symbol == "X"
    assert w.positions()["X"] == pytest.approx(3.0)
    assert held.equity_curve[-1] == pytest.approx(
        json.loads(held_state.wallet)["funds"] + 3.0 * chunk[-1]["X"].candle.close)

    # No bars, a state and flatten: no curve, the flatten stamped bar 0, the counters carried.
    w = ta.PaperWallet(1.0)
    empty, empty_state = doc.run_resumable(w, [], resume=keep_state, flatten=True)
    assert empty.equity_curve == [] and empty.fills and {f.bar for f in empty.fills} == {0}
    assert (empty_state.bars_seen, empty_state.last_bar) == (keep_state.bars_seen, keep_state.last_bar)
    assert w.positions() == {} or all(abs(u) <= 1e-8 for u in w.positions().values())

    # Rebalance with bars: the re-sizing waits in the book for the next chunk's first open.
    half = load("root: X\nlong: {enter: !gt {lhs: !close, rhs: 0}}\nsizing: 0.5")
    _, h = half.run_resumable(ta.PaperWallet(10_000.0), data[:30])
    queued, q_state = half.run_resumable(ta.PaperWallet(1.0), chunk, resume=h, rebalance=True)
    assert json.loads(q_state.wallet)["pending"]
    assert not json.loads(half.run_resumable(ta.PaperWallet(1.0), chunk, resume=h)[1].wallet)["pending"]


def test_a_ruined_chunk_is_not_settled():
    doc = load("root: X\nshort: {enter: !gt {lhs: !close, rhs: 0}}")
    squeeze = [{"X": ta.Candle(p, p + 1.0, p - 1.0, p, 1.0)} for p in (100.0, 100.0, 100.0, 400.0, 900.0)]
    w = ta.PaperWallet(1_000.0)
    report, state = doc.run_resumable(w, squeeze, hold={"X": 5.0})
    assert report.ruin_bar is not None
    assert all(f.order.units != 5.0 for f in report.fills)
    assert abs(w.positions().get("X", 0.0) - 5.0) > 1.0
    assert state.wallet == w.snapshot_state()


SHORT = "root: X\nshort: {enter: !gt {lhs: !close, rhs: 0}}"
SMA_GOOG = "root: GOOG\n" + SMA_CROSS
VOL_SIZED = SMA_GOOG + "sizing: !vol_target {target: 0.2, window: 20, bars_per_year: 252}\n"


def bits(curve):
    return struct.pack(f"<{len(curve)}d", *curve)


def cut_and_resumed(doc, data, funds, cut):
    """The one run, and the run cut at `cut` and resumed on the same wallet,
    on a new one and on one restored from the state: each must equal it."""
    whole, whole_state = doc.run_resumable(ta.PaperWallet(funds), data)
    for wallet in ("same", "new", "restored"):
        w = ta.PaperWallet(funds)
        first, state = doc.run_resumable(w, data[:cut])
        if wallet != "same":
            w = ta.PaperWallet(1.0)
            if wallet == "restored":
                w.restore_state(state.wallet)
        second, last = doc.run_resumable(w, data[cut:], resume=ta.RunState(state.to_json()))
        assert bits(first.equity_curve + second.equity_curve) == bits(whole.equity_curve), (cut, wallet)
        assert fill_rows(first) + [(b + cut, *rest) for b, *rest in fill_rows(second)] == fill_rows(whole)
        assert last == whole_state and last.to_json() == whole_state.to_json(), (cut, wallet)
    return whole, whole_state, first, state, second


def test_a_ruined_run_resumes_ruined():
    doc = load(SHORT)
    closes = [100.0, 100.0, 100.0, 250.0] + [100.0] * 6
    data = [{"X": ta.Atom(ta.Candle(p, p, p, p, 1.0), time=T0 + i * DAY_MS)} for i, p in enumerate(closes)]
    whole, whole_state, first, state, second = cut_and_resumed(doc, data, 1_000.0, 5)
    assert whole.ruin_bar == 3 and whole.equity_curve == [1_000.0] * 3 + [0.0] * 7
    assert json.loads(state.wallet)["funds"] == -500.0
    # The chunk after the ruin reads 0.0 from its first bar, trades nothing
    # and reports the ruin.
    assert (second.ruin_bar, second.initial_equity, second.equity_curve, second.fills) == (0, 0.0, [0.0] * 5, [])
    assert json.loads(state.to_json())["ruin_bar"] == 3 == json.loads(whole_state.to_json())["ruin_bar"]
    assert list(json.loads(state.to_json()))[-1] == "ruin_bar"
    # Instructions, a bar-less rebalance and a warm-up change nothing on it.
    for kwargs in ({"flatten": True}, {"hold": {"X": 2.0}}, {"rebalance": True}):
        w = ta.PaperWallet(1.0)
        report, after = doc.run_resumable(w, data[5:] if "hold" in kwargs else [], resume=state, **kwargs)
        assert (report.ruin_bar, report.fills, w.positions()) == (0, [], {})
        assert json.loads(after.to_json())["ruin_bar"] == 3
    warmed = doc.warm_up(ta.PaperWallet(1.0), data[5:], state)
    assert json.loads(warmed.to_json())["ruin_bar"] == 3 and warmed.bars_seen == 10
    # A state without the record is one that never ruined, as before.
    plain = ta.RunState(state.to_json().replace(',"ruin_bar":3', ""))
    assert plain != state and "ruin_bar" not in plain.to_json()
    with pytest.raises(ta.SpecError, match="initial equity must be strictly positive, but the account reports -500"):
        doc.run_resumable(ta.PaperWallet(1.0), data[5:], resume=plain)


def test_a_ruined_portfolio_resumes_ruined_with_its_attribution():
    doc = load("children:\n  - {name: a, strategy: !buy_and_hold {root: A}}\n"
               "  - {name: b, strategy: !buy_and_hold {root: B}}")
    data = [{"A": ta.Candle(p, p, p, p, 1.0), "B": ta.Candle(50.0, 50.0, 50.0, 50.0, 1.0)}
            for p in (10.0, 10.0, 10.0, 7.0, 1.0, 2.0, 3.0, 4.0)]
    whole, whole_state = doc.run_resumable(ta.PaperWallet(1_000.0, leverage=5.0), data)
    assert whole.ruin_bar == 4
    assert [f.bar for f in whole.fills] == [f.bar for f in whole.attribution.fills] == [1, 1, 4, 4]
    for cut in (2, 7):
        w = ta.PaperWallet(1_000.0, leverage=5.0)
        first, state = doc.run_resumable(w, data[:cut])
        if cut > 4:  # after the ruin any wallet will do
            w = ta.PaperWallet(1.0)
        second, last = doc.run_resumable(w, data[cut:], resume=state)
        assert first.equity_curve + second.equity_curve == whole.equity_curve
        assert first.attribution.equity + second.attribution.equity == whole.attribution.equity
        assert [f.bar for f in first.attribution.fills] + [f.bar + cut for f in second.attribution.fills] == \
            [f.bar for f in whole.attribution.fills]
        assert last == whole_state


@pytest.mark.parametrize("text", [SMA_GOOG, VOL_SIZED], ids=["sma", "vol_target"])
@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
def test_goog_with_a_broken_close_resumes_as_one_run(text, bad):
    backtesting_test = pytest.importorskip("backtesting.test")
    import kavora._testing as hooks

    goog = backtesting_test.GOOG.copy()
    goog.iloc[245, goog.columns.get_loc("Close")] = bad
    data = hooks.frame_snapshots(goog, "GOOG")
    doc = ta.load_spec(text)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        whole = doc.run_resumable(ta.PaperWallet(10_000.0), data)[0]
        # +inf ruins on its bar; a NaN is recorded as it is and -inf (the
        # book is short) reads +inf; neither ruins there.
        if bad == math.inf:
            assert whole.ruin_bar == 245
        else:
            assert math.isnan(whole.equity_curve[245]) if math.isnan(bad) else whole.equity_curve[245] == math.inf
            assert whole.ruin_bar is not None and whole.ruin_bar > 245
        for cut in sorted({248, whole.ruin_bar + 3}):
            _, _, _, state, second = cut_and_resumed(doc, data, 10_000.0, cut)
        assert json.loads(state.to_json())["ruin_bar"] == whole.ruin_bar
        assert second.ruin_bar == 0 and set(second.equity_curve) == {0.0}


def test_hold_is_settled_in_byte_order():
    doc = load("buy_and_hold: {root: BTCUSDT}")
    data = bars(6, symbols=("ethusdt", "ETHUSDT", "BTCUSDT"))
    report, _ = doc.run_resumable(ta.PaperWallet(100_000.0), data,
                                  hold={"ethusdt": 1.0, "ETHUSDT": 2.0, "BTCUSDT": 0.5})
    assert [f.order.symbol for f in report.fills[-3:]] == ["BTCUSDT", "ETHUSDT", "ethusdt"]
    assert {f.bar for f in report.fills[-3:]} == {5}


def test_the_bar_less_rebalance():
    doc = load("root: X\nlong: {enter: !gt {lhs: !close, rhs: 0}}\nsizing: 0.5")
    # Cold: refused before the universe check, without trading.
    w = ta.PaperWallet(10_000.0)
    with pytest.raises(ta.SpecError) as e:
        load(CROSS).run_resumable(w, [], rebalance=True)
    assert str(e.value) == NOT_WARM + "\n  at: !rebalance"
    assert w.orders() == []
    # Warm: sized against the marks the account carries, filled at once, stamped bar 0.
    _, s = doc.run_resumable(ta.PaperWallet(10_000.0), bars(30))
    w = ta.PaperWallet(1.0)
    report, after = doc.run_resumable(w, [], resume=s, rebalance=True)
    assert report.equity_curve == [] and report.initial_equity == pytest.approx(json.loads(s.wallet)["funds"] + sum(
        u * json.loads(s.wallet)["bars"][k]["close"] for k, u in json.loads(s.wallet)["positions"].items()))
    assert len(report.fills) == 1 and report.fills[0].bar == 0
    assert (after.bars_seen, after.last_bar) == (s.bars_seen, s.last_bar)
    assert not json.loads(after.wallet)["pending"]
    # An empty chunk without a state and without a rebalance meets the universe check.
    with pytest.raises(ta.SpecError, match="the document trades symbol `X`"):
        doc.run_resumable(ta.PaperWallet(10_000.0), [])


def test_state_errors_come_before_the_wallets_type():
    doc = load(CROSS)
    _, s = doc.run_resumable(ta.PaperWallet(10_000.0), bars(20))
    v3 = ta.RunState(s.to_json().replace('"format_version":2', '"format_version":3'))
    other = ta.RunState(s.to_json().replace('"kind":"single"', '"kind":"pairs"'))
    broken = ta.RunState(json.dumps({**json.loads(s.to_json()), "strategy": {"x": 1}}))
    for state, text in [(v3, "state format version 3 does not match this build's 2\n  at: !resume"),
                        (other, "state is for a `pairs` strategy but this document is `single`\n  at: !resume"),
                        (broken, "strategy > ")]:
        with pytest.raises(ta.SpecError) as e:
            doc.run_resumable("not a wallet", bars(3), resume=state)
        assert text in str(e.value)
        with pytest.raises(ta.SpecError):
            doc.warm_up(object(), bars(3), state)
    with pytest.raises(TypeError, match=WALLET_TYPE):
        doc.run_resumable("not a wallet", bars(3, start_day=20), resume=s)
    # A live run's state (no book) cannot resume a paper wallet.
    live = ta.RunState(json.dumps({**json.loads(s.to_json()), "wallet": None}))
    with pytest.raises(ta.SpecError) as e:
        doc.run_resumable(ta.PaperWallet(1.0), bars(3, start_day=20), resume=live)
    assert str(e.value).startswith("!resume > wallet > wallet: ")


def test_a_failed_resume_leaves_the_wallet_as_it_was():
    doc = load(CROSS)
    _, s = doc.run_resumable(ta.PaperWallet(10_000.0), bars(20))
    broke = ta.RunState(json.dumps({**json.loads(s.to_json()), "wallet": {
        **json.loads(s.wallet), "funds": -1e9}}))
    w = ta.PaperWallet(5_000.0)
    w.update("X", ta.Candle(10.0, 11.0, 9.0, 10.0, 1.0))
    w.set_position("X", 2.0)
    book = w.snapshot_state()
    # The restored book has no equity: the build refuses it, and the wallet's own book comes back.
    with pytest.raises(ta.SpecError, match="initial equity must be strictly positive, but the account reports -"):
        doc.run_resumable(w, bars(3, start_day=20), resume=broke)
    assert w.snapshot_state() == book
    # A bar-less rebalance of a state that restores but is not warm fails after the restore; same.
    _, young = doc.run_resumable(ta.PaperWallet(10_000.0), bars(2))
    with pytest.raises(ta.SpecError, match="!rebalance"):
        doc.run_resumable(w, [], resume=young, rebalance=True)
    assert w.snapshot_state() == book
    # A book that does not restore changes nothing either.
    with pytest.raises(ta.SpecError, match="!resume > wallet > "):
        doc.run_resumable(w, bars(3, start_day=20), resume=ta.RunState(json.dumps({**json.loads(s.to_json()), "wallet": 5})))
    assert w.snapshot_state() == book


def test_holdings_the_state_does_not_own_run_behind_a_sleeve():
    doc = load("buy_and_hold: {root: X}")
    data = bars(10, symbols=("X", "Y"))
    _, s = doc.run_resumable(ta.PaperWallet(10_000.0), data[:5])
    # The restored book gains a holding of its own between chunks: the user's.
    book = json.loads(s.wallet)
    book["positions"]["Y"] = 4.0
    user = ta.RunState(json.dumps({**json.loads(s.to_json()), "wallet": book}))
    w = ta.PaperWallet(1.0)
    report, after = doc.run_resumable(w, data[5:], resume=user, flatten=True)
    assert w.positions() == {"Y": pytest.approx(4.0)}
    assert json.loads(after.wallet)["positions"]["Y"] == pytest.approx(4.0)
    assert report.fills[-1].order.symbol == "X"


def test_warm_up_trades_nothing_fills_resting_stops_and_resumes():
    doc = load(STOPPED)
    w = ta.PaperWallet(10_000.0)
    _, opened = doc.run_resumable(w, bars(4))
    book = json.loads(opened.wallet)
    assert book["positions"]["X"] > 0 and book["protective"]
    close = book["bars"]["X"]["close"]
    t0 = opened.last_bar
    crash = [{"X": ta.Atom(ta.Candle(c, c + 1.0, lo, c, 1.0), time=t0 + 86_400_000 * (i + 1))}
             for i, (c, lo) in enumerate([(close - 1.0, close - 40.0), (close, close - 1.0), (close + 2.0, close)])]
    before = len(w.orders())
    warmed = doc.warm_up(w, crash, resume=opened)
    assert type(warmed) is ta.RunState
    assert len(w.orders()) == before + 1 and w.orders()[-1].kind == "stop"
    assert abs(w.positions().get("X", 0.0)) <= 1e-8
    assert not json.loads(warmed.wallet)["pending"]
    assert (warmed.bars_seen, warmed.last_bar) == (7, crash[-1]["X"].time)
    # The state resumes cleanly: the strategy knows it is flat and enters again.
    _, resumed = doc.run_resumable(w, bars(1, start_day=20), resume=warmed)
    assert json.loads(resumed.wallet)["pending"]
    # Chained warm-ups add up; an empty one keeps the counters.
    a = doc.warm_up(w, bars(5, start_day=30), resumed)
    b = doc.warm_up(w, [], a)
    assert (a.bars_seen, b.bars_seen, b.last_bar) == (13, 13, a.last_bar)
    fresh = load(CROSS).warm_up(ta.PaperWallet(10_000.0), bars(12))
    assert fresh.bars_seen == 12 and not json.loads(fresh.wallet)["positions"]


def test_warm_up_ignores_ruin():
    doc = load("root: X\nshort: {enter: !gt {lhs: !close, rhs: 0}}")
    w = ta.PaperWallet(1_000.0)
    _, opened = doc.run_resumable(w, bars(4))
    held = w.positions()["X"]
    assert held < 0
    close = json.loads(opened.wallet)["bars"]["X"]["close"]
    squeeze = [{"X": ta.Candle(close * k, close * k + 1.0, close, close * k, 1.0)} for k in (3.0, 5.0, 8.0)]
    n_orders = len(w.orders())
    state = doc.warm_up(w, squeeze, opened)
    assert w.positions()["X"] == held and len(w.orders()) == n_orders
    assert state.bars_seen == 7
    assert json.loads(state.wallet)["funds"] + held * close * 8.0 < 0


def test_warm_up_checks_no_universe_and_builds():
    assert load(CROSS).warm_up(ta.PaperWallet(10_000.0), bars(3, symbols=("Y",))).bars_seen == 3
    with pytest.raises(ta.SpecError, match="initial equity must be strictly positive, but the account reports 0"):
        load(CROSS).warm_up(ta.PaperWallet(0.0), [])


def test_chunks_cut_anywhere_equal_one_run_of_signals_that_read_only_the_bars():
    # Slots that read only the bars run a stretch of bars ahead of the
    # account, those that read the book stay in the loop: cuts at random
    # bars and around the stretches' edges give the uninterrupted run.
    import random

    rng = random.Random(51)
    closes, p = [], 100.0
    for _ in range(6000):
        p *= 1.0 + rng.gauss(0.0, 0.01)
        closes.append(p)
    data = [{"X": ta.Atom(ta.Candle(c, c * 1.002, c * 0.998, c, 1000.0), time=T0 + i * DAY_MS)}
            for i, c in enumerate(closes)]
    docs = [
        "root: X\nlong: {enter: !lt {lhs: !rsi {period: 14}, rhs: 30}, exit: !gt {lhs: !rsi {period: 14}, rhs: 70}}",
        "root: X\nlong: {enter: !gt {lhs: !close, rhs: !ema {period: 10}}, exit: !gt {lhs: !trade_pnl {}, rhs: 20}}\n"
        "short: {enter: !lt {lhs: !close, rhs: !sma {period: 40}}, exit: !lt {lhs: !drawdown {}, rhs: 0.01}}",
    ]
    cuts = [2047, 2048, 2049, 4096] + [rng.randrange(1, 6000) for _ in range(3)]
    for text in docs:
        doc = load(text)
        whole, whole_state = doc.run_resumable(ta.PaperWallet(10_000.0), data)
        assert len(whole.fills) > 20
        for cut in cuts:
            first, state = doc.run_resumable(ta.PaperWallet(10_000.0), data[:cut])
            second, last = doc.run_resumable(ta.PaperWallet(1.0), data[cut:], resume=ta.RunState(state.to_json()))
            assert first.equity_curve + second.equity_curve == whole.equity_curve, (text, cut)
            assert fill_rows(first) + [(b + cut, *rest) for b, *rest in fill_rows(second)] == fill_rows(whole)
            assert last.to_json() == whole_state.to_json(), (text, cut)


def test_two_comparisons_over_one_operand_run_ahead_as_two_chains():
    # The enter and exit test one RSI; written as rsi > 70 the exit shares
    # the enter's RSI column, written as 70 < rsi it runs its own. Both
    # forms give one run, also when resumed from a state whose two RSIs
    # differ (they stay apart).
    import random

    rng = random.Random(7)
    closes, p = [], 100.0
    for _ in range(3000):
        p *= 1.0 + rng.gauss(0.0, 0.01)
        closes.append(p)
    data = [{"X": ta.Atom(ta.Candle(c, c * 1.002, c * 0.998, c, 1000.0), time=T0 + i * DAY_MS)}
            for i, c in enumerate(closes)]
    enter = "root: X\nlong: {enter: !lt {lhs: !rsi {period: 14}, rhs: 30}, exit: "
    shared = load(enter + "!gt {lhs: !rsi {period: 14}, rhs: 70}}")
    apart = load(enter + "!lt {lhs: 70, rhs: !rsi {period: 14}}}")
    runs = [doc.run_resumable(ta.PaperWallet(10_000.0), data) for doc in (shared, apart)]
    assert len(runs[0][0].fills) > 20
    assert runs[0][0].equity_curve == runs[1][0].equity_curve and fill_rows(runs[0][0]) == fill_rows(runs[1][0])

    # The exit's RSI taken from bar 500, the enter's from bar 1000.
    early = json.loads(shared.run_resumable(ta.PaperWallet(10_000.0), data[:500])[1].to_json())
    other = early["strategy"]["long"]["lhs"]
    resumed = []
    for doc, key in ((shared, "lhs"), (apart, "rhs")):
        state = json.loads(doc.run_resumable(ta.PaperWallet(10_000.0), data[:1000])[1].to_json())
        assert state["strategy"]["close_long"][key] != other
        state["strategy"]["close_long"][key] = other
        resumed.append(doc.run_resumable(ta.PaperWallet(1.0), data[1000:1300], resume=ta.RunState(json.dumps(state))))
    (a, a_state), (b, b_state) = resumed
    assert a.equity_curve == b.equity_curve and fill_rows(a) == fill_rows(b)
    a_rsi, b_rsi = (json.loads(s.to_json())["strategy"] for s in (a_state, b_state))
    assert a_rsi["long"] == b_rsi["long"] and a_rsi["close_long"]["lhs"] == b_rsi["close_long"]["rhs"]
    assert a_rsi["close_long"]["lhs"] != a_rsi["long"]["lhs"]


RESUMED_SHAPES = {
    "single": CROSS,
    "pairs": "left: X\nright: Y\nlong_spread: {enter: !lt {lhs: !close {source: !pick {symbol: X}}, rhs: 100}}",
    "basket": "selection: !everything\nscore: 1\nsizing: !value 0.2",
    "multi": "long: {enter: !gt {lhs: !close, rhs: 0}}\nsizing: !value 0.3\nuniverse: !any_of [X, Y]",
    "portfolio": "children:\n  - strategy: !buy_and_hold {root: X}\n  - strategy: !buy_and_hold {root: Y}",
}
LAST = T0 + 19 * DAY_MS


@pytest.mark.parametrize("shape", list(RESUMED_SHAPES))
def test_a_resumed_chunk_must_start_after_the_states_last_bar(shape):
    doc = load(RESUMED_SHAPES[shape])
    w = ta.PaperWallet(10_000.0)
    _, s = doc.run_resumable(w, bars(20, symbols=("X", "Y")))
    assert s.last_bar == LAST
    text, book = s.to_json(), w.snapshot_state()
    untimed = bars(1, symbols=("X", "Y"), timed=False)
    refused = [
        ("the last bar again", bars(3, symbols=("X", "Y"), start_day=19), LAST),
        ("an older bar", bars(3, symbols=("X", "Y"), start_day=5), T0 + 5 * DAY_MS),
        ("an older bar after one without a time", untimed + bars(2, symbols=("X", "Y"), start_day=5),
         T0 + 5 * DAY_MS),
    ]
    message = (r"^a resumed run cannot replay bars: the chunk's first bar \({}\) is not after the state's "
               r"last_bar \({}\), and its bars would be traded a second time")
    for what, chunk, first in refused:
        for route in ("run_resumable", "warm_up"):
            with pytest.raises(ValueError, match=message.format(first, LAST)) as e:
                if route == "warm_up":
                    doc.warm_up(w, chunk, s)
                else:
                    doc.run_resumable(w, chunk, resume=s, flatten=True)
            assert type(e.value) is ValueError, (what, route)
            assert w.snapshot_state() == book and s.to_json() == text, (what, route)
    # Bars without times are not judged; the next bar goes on.
    for chunk in (bars(2, symbols=("X", "Y"), timed=False), bars(2, symbols=("X", "Y"), start_day=20)):
        _, after = doc.run_resumable(ta.PaperWallet(1.0), chunk, resume=s)
        assert after.bars_seen == 22
    # The document runner resumes through the same check.
    run_document = pytest.importorskip("kavora._testing").run_document
    with pytest.raises(ta.SpecError, match=message.format(LAST, LAST)):
        run_document(RESUMED_SHAPES[shape], bars(3, symbols=("X", "Y"), start_day=19), resume=text)


NAN_BAR = 6


def nan_bars(symbols):
    nan = math.nan
    return [{sym: ta.Atom(ta.Candle(nan, nan, nan, nan, nan) if i == NAN_BAR else
                          ta.Candle(100.0 + i, 101.0 + i, 99.0 + i, 100.0 + i, 1000.0), time=T0 + i * DAY_MS)
             for sym in symbols} for i in range(12)]


@pytest.mark.parametrize("text, symbols", [
    ("root: AAA\nlong: { enter: !gt { lhs: !close, rhs: 0 } }", ("AAA",)),
    ("children:\n  - strategy: {root: AAA, long: {enter: !gt {lhs: !close, rhs: 0}}}\n"
     "  - strategy: {selection: !everything, score: 1, sizing: !value 0.3}", ("AAA", "BBB")),
], ids=["single", "portfolio"])
def test_a_chunk_ending_on_a_nan_bar_resumes_as_the_one_run(text, symbols):
    doc = load(text)
    data = nan_bars(symbols)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        whole = doc.run_resumable(ta.PaperWallet(10_000.0), data)[0]
        assert math.isnan(whole.equity_curve[NAN_BAR]) and whole.ruin_bar is None
        assert whole.fills
        for cut in range(1, len(data)):
            _, _, first, state, second = cut_and_resumed(doc, data, 10_000.0, cut)
            if cut == NAN_BAR + 1:
                assert math.isnan(first.equity_curve[-1]) and math.isnan(second.initial_equity)
