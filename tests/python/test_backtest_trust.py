"""What a user must be able to trust in a backtest's money and inputs:
reversal sizing on a leverage-1 account, orders due at a price nobody can
trade at, ruin, bars out of order or unpriced, Ctrl-C inside a resumable
chunk, and a run beside the user's own holding."""
import json
import math
import subprocess
import sys
import textwrap
import warnings

import pytest

import kavora as ta

RATE = 0.002
COSTS = {"commission": {"percentage": {"rate": RATE}}}
ALWAYS_LONG = "root: X\nlong: {enter: !gt {lhs: !close, rhs: 0}}"
ALWAYS_SHORT = "root: X\nshort: {enter: !gt {lhs: !close, rhs: 0}}"
SMA_CROSS = """
long:
  enter: !crosses_above {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
  exit: !crosses_below {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
short:
  enter: !crosses_below {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
  exit: !crosses_above {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
"""


def flat(p, t=None):
    c = ta.Candle(p, p, p, p, 1.0)
    return ta.Atom(c, time=t) if t is not None else c


def test_reversal_sizing_table():
    # All in long at 100, then value_frac(1.0) the other way at 97 ... 110:
    # the close is whole and the short is the all-in entry from flat on the
    # equity the close leaves, at the cap with its own commission,
    # E' / (P (1 + c)); gross exposure never exceeds the equity.
    rows = []
    for p in range(97, 111):
        w = ta.PaperWallet(10_000.0)
        w.set_costs_for("A", COSTS)
        w.update("A", flat(100.0))
        w.set("A", "buy", ta.Size.value_frac(1.0))
        w.update("A", flat(100.0))
        held = w.position("A")
        assert held == pytest.approx(10_000.0 / (100.0 * (1 + RATE)), rel=1e-14)
        left = w.funds + held * p * (1 - RATE)
        w.set("A", "sell", ta.Size.value_frac(1.0))
        fills = w.update("A", flat(float(p)))
        assert len(fills) == 1
        short = -w.position("A")
        rows.append((p, short / (left / (p * (1 + RATE))), short * p / w.equity))
    for p, ratio, exposure in rows:
        assert abs(ratio - 1.0) <= 1e-12, (p, ratio)
        assert exposure <= 1.0 + 1e-12, (p, exposure)


def all_in_long():
    w = ta.PaperWallet(10_000.0)
    w.set_costs_for("A", COSTS)
    w.update("A", flat(100.0))
    w.set("A", "buy", ta.Size.value_frac(1.0))
    w.update("A", flat(100.0))
    return w


def nudged(x, ulps):
    for _ in range(abs(ulps)):
        x = math.nextafter(x, math.inf if ulps > 0 else 0.0)
    return x


# value_frac(1.0) the other way at 97 ... 110: the short and the cash left,
# by their bits.
VALUE_FLIPS = {
    97: ("-0x1.8d9ba46c7b7ccp+6", "0x1.2d4ff29a35948p+14"), 98: ("-0x1.8d9ba46c7b7ccp+6", "0x1.306b29e30e8b8p+14"),
    99: ("-0x1.8d9ba46c7b7ccp+6", "0x1.3386612be7828p+14"), 100: ("-0x1.8d9ba46c7b7ccp+6", "0x1.36a19874c0798p+14"),
    101: ("-0x1.8d9ba46c7b7ccp+6", "0x1.39bccfbd99707p+14"), 102: ("-0x1.8d9ba46c7b7ccp+6", "0x1.3cd8070672676p+14"),
    103: ("-0x1.8d9ba46c7b7ccp+6", "0x1.3ff33e4f4b5e7p+14"), 104: ("-0x1.8d9ba46c7b7ccp+6", "0x1.430e759824556p+14"),
    105: ("-0x1.8d9ba46c7b7ccp+6", "0x1.4629ace0fd4c5p+14"), 106: ("-0x1.8d9ba46c7b7ccp+6", "0x1.4944e429d6435p+14"),
    107: ("-0x1.8d9ba46c7b7ccp+6", "0x1.4c601b72af3a4p+14"), 108: ("-0x1.8d9ba46c7b7ccp+6", "0x1.4f7b52bb88314p+14"),
    109: ("-0x1.8d9ba46c7b7ccp+6", "0x1.52968a0461284p+14"), 110: ("-0x1.8d9ba46c7b7ccp+6", "0x1.55b1c14d3a1f3p+14"),
}


def test_a_flip_in_units_is_fitted_as_a_fraction_is():
    # All in long L at 100, then a short of L moved by -2 ... 2 ulps, or of
    # 1.5 L, asked as a target and as units, filled at 97 ... 110. The close
    # is whole; the opening leg is what the equity left after the close
    # carries at the cap with the leg's own commission, left / (P (1 + c)),
    # between left (1 - c) / P and that bound, whatever the short asked.
    import kavora._testing as hooks

    for p in range(97, 111):
        shorts = {}
        for form in ("set_position", "units"):
            for k in (-2, -1, 0, 1, 2, "1.5L"):
                w = all_in_long()
                held = w.position("A")
                t = 1.5 * held if k == "1.5L" else nudged(held, k)
                left = w.funds + held * p * (1 - RATE)
                if form == "set_position":
                    w.set_position("A", -t)
                else:
                    w.set("A", "sell", ta.Size.units(t))
                assert len(w.update("A", flat(float(p)))) == 1, (p, form, k)
                short = -w.position("A")
                want = left / (p * (1 + RATE))
                assert left * (1 - RATE) / p * (1 - 1e-12) <= short <= want * (1 + 1e-12), (p, form, k)
                assert abs(short / want - 1.0) <= 1e-12, (p, form, k, short, want)
                assert short * p <= w.equity * (1 + 1e-12), (p, form, k)
                shorts[form, k] = short
        for form in ("set_position", "units"):
            # Continuous in the target: an ulp of it moves the short by at most
            # a few ulps, and a larger short asked is fitted to the same bound.
            mid = shorts[form, 0]
            assert all(abs(shorts[form, k] - mid) <= 2 * math.ulp(mid) for k in (-2, -1, 1, 2, "1.5L")), (p, form)
        # Value fractions across zero fill as pinned.
        w = all_in_long()
        w.set("A", "sell", ta.Size.value_frac(1.0))
        w.update("A", flat(float(p)))
        assert (w.position("A").hex(), w.funds.hex()) == VALUE_FLIPS[p]

    # The flip an ulp beyond the long fills and leaves no rejection.
    c = {"open": 97.0, "high": 97.0, "low": 97.0, "close": 97.0, "volume": 1.0}
    steps = [{"op": "update", "symbol": "A", "candle": {**c, "open": 100.0, "high": 100.0, "low": 100.0, "close": 100.0}},
             {"op": "set", "symbol": "A", "side": "Buy", "size": {"ValueFraction": 1.0}},
             {"op": "update", "symbol": "A", "candle": {**c, "open": 100.0, "high": 100.0, "low": 100.0, "close": 100.0}},
             {"op": "take_rejections"},
             {"op": "set_position", "symbol": "A", "target": -nudged(all_in_long().position("A"), 1)},
             {"op": "update", "symbol": "A", "candle": c},
             {"op": "take_rejections"}]
    out = hooks.paper_wallet_replay(10_000.0, steps, {"costs": {"commission_rate": RATE}})
    assert out[3] == [] and "working" in out[4]
    assert len(out[5]) == 1 and out[5][0]["side"] == "sell" and out[6] == []


def held_account(symbol, costs):
    """1000 of cash, 2 units of `symbol` bought at 100 and held outside the run."""
    w = ta.PaperWallet(1000.0)
    if costs:
        w.set_costs_for("S", COSTS)
    w.update(symbol, flat(100.0))
    w.set_position(symbol, 2.0)
    w.update(symbol, flat(100.0))
    return w


def value_run(fraction):
    if fraction == 1.0:
        return ta.buy_and_hold("S")
    return ta.Strategy("S").long_on(ta.close() > 0.0).position_sizing(ta.value(fraction))


SLEEVE_ROWS = [(closes, costs, fraction) for closes in ([100.0, 110.0, 120.0], [100.0, 90.0, 80.0])
               for costs in (False, True) for fraction in (1.0, 0.5)]


@pytest.mark.parametrize("closes, costs, fraction", SLEEVE_ROWS)
def test_a_run_on_a_symbol_held_outside_it_sizes_at_the_fills_open(closes, costs, fraction):
    w = held_account("S", costs)
    own = w.funds  # the run's equity: the account's less the 2 units
    report = value_run(fraction).run(w, {"close": closes})
    assert report.initial_equity == own and report.rejections == []
    [fill] = report.fills
    o = fill.order
    assert (fill.bar, o.side, o.price) == (1, "buy", closes[1])
    # At the open the run still holds nothing: all in spends its cash with
    # the commission; half of it is deployed.
    if fraction == 1.0:
        assert abs(o.units * o.price + o.commission - own) <= 1e-12 * own
    else:
        assert abs(o.units * o.price - 0.5 * own) <= 1e-12 * own
    assert (o.commission > 0.0) == costs
    # The 2 units held outside stay; the account is the real one again.
    assert w.positions() == {"S": 2.0 + o.units}
    assert w.funds == pytest.approx(own - o.units * o.price - o.commission, rel=1e-15)
    assert report.equity_curve[-1] == pytest.approx(w.equity - 2.0 * closes[-1], rel=1e-12)


def test_a_resumed_run_on_a_held_symbol_keeps_its_queued_fraction_and_equals_the_whole_run():
    spec = ta.load_spec("root: S\nlong: {enter: !gt {lhs: !close, rhs: !sma {period: 3}}, "
                        "exit: !lt {lhs: !close, rhs: !sma {period: 3}}}\nsizing: !value 0.5")
    closes = [100.0 * math.exp(0.03 * math.sin(i) + 0.002 * i) for i in range(40)]
    bars = [ta.Snapshot({"S": ta.Atom(flat(x), time=1000 * (i + 1))}) for i, x in enumerate(closes)]
    whole_wallet = held_account("S", True)
    whole, _ = spec.run_resumable(whole_wallet, bars)
    assert len(whole.fills) > 4 and whole.rejections == []
    queued = 0
    for cut in range(5, len(bars) - 1):
        w = held_account("S", True)
        head, state = spec.run_resumable(w, bars[:cut])
        pending = json.loads(state.to_json())["wallet"]["pending"]
        # A fraction queued at the cut is saved with the 2 outside units it counts from.
        queued += any(p.get("Sized", [])[3:] == [2.0] for p in pending.values())
        tail, _ = spec.run_resumable(w, bars[cut:], resume=state)
        assert head.equity_curve + tail.equity_curve == whole.equity_curve, cut
        assert w.positions() == whole_wallet.positions()
    assert queued > 0


# The same runs beside 2 units of another symbol: the fill's units and
# commission and the cash left, by their bits (all in with commission spends
# the cash to the last bits).
BESIDE = {
    (110.0, False, 1.0): ("0x1.d1745d1745d17p+2", "0x0.0p+0", "0x0.0p+0"),
    (110.0, False, 0.5): ("0x1.d1745d1745d17p+1", "0x0.0p+0", "0x1.9000000000000p+8"),
    (110.0, True, 1.0): ("0x1.d08686ce280acp+2", "0x1.98c84dab2d7a2p+0", "0x0.0p+0"),
    (110.0, True, 0.5): ("0x1.d1745d1745d17p+1", "0x1.999999999999ap-1", "0x1.8f33333333333p+8"),
    (90.0, False, 1.0): ("0x1.1c71c71c71c72p+3", "0x0.0p+0", "0x0.0p+0"),
    (90.0, False, 0.5): ("0x1.1c71c71c71c72p+2", "0x0.0p+0", "0x1.9000000000000p+8"),
    (90.0, True, 1.0): ("0x1.1be06ed3515bep+3", "0x1.98c84dab2d7a1p+0", "0x1.0000000000000p-43"),
    (90.0, True, 0.5): ("0x1.1c71c71c71c72p+2", "0x1.999999999999ap-1", "0x1.8f33333333333p+8"),
}


@pytest.mark.parametrize("closes, costs, fraction", SLEEVE_ROWS)
def test_a_run_beside_a_holding_of_another_symbol_sizes_as_before(closes, costs, fraction):
    w = held_account("T", costs)
    report = value_run(fraction).run(w, {"close": closes})
    [fill] = report.fills
    assert (fill.bar, fill.order.price, len(report.rejections)) == (1, closes[1], 0)
    got = (fill.order.units.hex(), fill.order.commission.hex(), w.funds.hex())
    assert got == BESIDE[closes[1], costs, fraction]
    assert w.positions() == {"S": fill.order.units, "T": 2.0}


@pytest.mark.parametrize("open_", [math.nan, math.inf, 0.0, -1.0], ids=["nan", "inf", "zero", "negative"])
def test_an_order_due_on_an_unpriced_open_is_rejected(open_):
    bars = [{"X": flat(10.0)}, {"X": ta.Candle(open_, 11.0, 9.0, 10.0, 1.0)}, {"X": flat(10.0)}]
    with pytest.warns(RuntimeWarning, match="bar 1"):
        report = ta.load_spec(ALWAYS_LONG).run(ta.PaperWallet(1000.0), bars)
    due = [r for r in report.rejections if r.bar == 1]
    assert len(due) == 1
    assert due[0].error == "the fed price is not strictly positive"
    assert [f.bar for f in report.fills] == [2]


@pytest.mark.parametrize("beside", [False, True], ids=["cash", "beside another holding"])
def test_a_ruined_run_closes_what_it_opened(beside):
    # A short into a +125 % bar: the equity goes below zero, the flatten's
    # buy goes through although the cash cannot pay for it; a holding of
    # the user's own stays.
    wallet = ta.PaperWallet(1000.0)
    wallet.set_costs_for("X", COSTS)
    if beside:
        wallet.update("OTHER", flat(1.0))
        wallet.set_position("OTHER", 1.0)
        wallet.update("OTHER", flat(1.0))
    bars = [{"X": flat(100.0)}, {"X": flat(100.0)}, {"X": ta.Candle(100.0, 225.0, 100.0, 225.0, 1.0)},
            {"X": flat(225.0)}]
    report = ta.load_spec(ALWAYS_SHORT).run(wallet, bars)
    assert report.ruin_bar == 2
    assert [(f.bar, f.order.side) for f in report.fills] == [(1, "sell"), (2, "buy")]
    assert report.fills[1].order.units == pytest.approx(report.fills[0].order.units, rel=1e-12)
    assert wallet.positions() == ({"OTHER": 1.0} if beside else {})
    assert report.rejections == []


def timed(times, closes=None):
    closes = closes or [10.0] * len(times)
    return [{"X": ta.Atom(ta.Candle(c, c, c, c, 1.0), time=t)} for t, c in zip(times, closes)]


RUNS = {
    "StrategySpec.run": lambda bars: ta.load_spec(ALWAYS_LONG).run(ta.PaperWallet(1000.0), bars),
    "run_resumable": lambda bars: ta.load_spec(ALWAYS_LONG).run_resumable(ta.PaperWallet(1000.0), bars),
    "warm_up": lambda bars: ta.load_spec(ALWAYS_LONG).warm_up(ta.PaperWallet(1000.0), bars),
    "evaluate": lambda bars: ta.load_spec(ALWAYS_LONG).evaluate(ta.PaperWallet(1000.0), bars),
    "PairsStrategy.run": lambda bars: ta.PairsStrategy("X", "X").run(ta.PaperWallet(1000.0), bars),
}


@pytest.mark.parametrize("run", RUNS.values(), ids=RUNS.keys())
def test_bars_out_of_order_raise_before_anything_trades(run):
    with pytest.raises(ValueError, match=r"bar 1 \(time 2\) comes after bar 0 \(time 3\)"):
        run(timed([1, 3, 2][1:]))



@pytest.mark.parametrize("run", RUNS.values(), ids=RUNS.keys())
def test_the_checks_report_after_the_whole_input_is_read(run):
    # The bars are checked while they are converted: a bar that is no bar
    # anywhere in the input still raises its TypeError before the disorder
    # seen earlier, and the disorder raises alone, without the warnings of
    # repeats and unpriced bars found before it.
    with pytest.raises(TypeError, match="consumes a Snapshot"):
        run(timed([3, 2, 4]) + [42])
    bars = timed([1, 1, 2, 0, 5], [10.0, math.nan, 10.0, 10.0, 10.0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=r"bar 3 \(time 0\) comes after bar 2 \(time 2\)"):
            run(bars)
    # A generator is read once, the checks with it.
    with pytest.raises(ValueError, match=r"bar 1 \(time 2\) comes after bar 0 \(time 3\)"):
        run(b for b in timed([3, 2]))

def test_repeats_and_unpriced_bars_warn_once():
    spec = ta.load_spec(ALWAYS_LONG)
    with pytest.warns(RuntimeWarning) as seen:
        spec.run(ta.PaperWallet(1000.0), timed([1, 2, 2, 3, 3]))
    assert [str(w.message) for w in seen] == [
        'bar 2 repeats the time 2 of bar 1 in "X" (2 repeated times in all); the bars run in the order given']
    with pytest.warns(RuntimeWarning) as seen:
        spec.run(ta.PaperWallet(1000.0), timed([1, 2, 3, 4], [10.0, 10.0, math.nan, 10.0]))
    assert len(seen) == 1
    assert str(seen[0].message).startswith('bar 2 ("X") has an open of NaN (1 bar with a price')
    frame = {"open": [10.0, 10.0, 10.0], "high": [10.0, 10.0, 10.0], "low": [10.0, 10.0, 10.0],
             "close": [10.0, math.nan, 10.0], "volume": [1.0, 1.0, 1.0]}
    fast, slow = ta.sma(ta.close(), 1), ta.sma(ta.close(), 2)
    builder = ta.Strategy("X").long_on(fast > slow, fast < slow)
    with pytest.warns(RuntimeWarning, match="bar 1 has a close of NaN"):
        builder.run(ta.PaperWallet(1000.0), frame)


@pytest.mark.parametrize("column", ["open", "high", "low", "close"])
@pytest.mark.parametrize("bad, shown", [(0.0, "0.0"), (-0.0, "-0.0"), (-1.0, "-1.0"), (math.inf, "inf"),
                                        (-math.inf, "-inf"), (math.nan, "NaN")])
def test_builder_columns_warn_of_the_first_unpriced_row(column, bad, shown):
    fast, slow = ta.sma(ta.close(), 1), ta.sma(ta.close(), 2)
    builder = ta.Strategy("X").long_on(fast > slow, fast < slow)
    frame = {k: [10.0] * 6 for k in ("open", "high", "low", "close", "volume")}
    frame[column][2] = frame[column][4] = bad
    frame["volume"][1] = math.nan  # the volume is not a price
    with pytest.warns(RuntimeWarning) as seen:
        builder.run(ta.PaperWallet(1000.0), frame)
    article = "an" if column == "open" else "a"
    assert [str(w.message).split(" (")[0] for w in seen] == [f"bar 2 has {article} {column} of {shown}"]
    assert "(2 bars with a price that is not a finite positive number)" in str(seen[0].message)
    # Absent open, high and low read the close, named as the open.
    with pytest.warns(RuntimeWarning, match=rf"^bar 1 has an open of {shown} \(1 bar with"):
        builder.run(ta.PaperWallet(1000.0), {"close": [10.0, bad, 10.0]})


def test_clean_bars_run_without_a_word():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ta.load_spec(ALWAYS_LONG).run(ta.PaperWallet(1000.0), timed([1, 2, 3]))
        ta.load_spec(ALWAYS_LONG).run_resumable(ta.PaperWallet(1000.0), timed([1, 2, 3]))


def test_the_run_beside_another_holding_trades_as_on_cash_alone():
    backtesting_test = pytest.importorskip("backtesting.test")
    import kavora._testing as hooks

    goog = backtesting_test.GOOG
    bars = hooks.frame_snapshots(goog, "GOOG")
    spec = ta.load_spec("root: GOOG\n" + SMA_CROSS)

    def wallet():
        w = ta.PaperWallet(10_000_000.0)
        w.set_costs_for("GOOG", COSTS)
        return w

    alone = spec.run(wallet(), bars)
    beside = wallet()
    beside.update("OTHER", flat(50.0))
    beside.set_position("OTHER", 2.0)
    beside.update("OTHER", flat(50.0))
    report = spec.run(beside, bars)
    assert (len(alone.fills), len(alone.rejections)) == (94, 0)
    assert (len(report.fills), len(report.rejections)) == (94, 0)
    assert [(f.bar, f.order.side, f.order.price) for f in report.fills] == \
        [(f.bar, f.order.side, f.order.price) for f in alone.fills]
    assert beside.position("OTHER") == 2.0


CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import numpy as np, pandas as pd
    import kavora as ta, kavora._testing as hooks
    mode = sys.argv[1]
    n = 1_000_000
    rng = np.random.default_rng(7)
    c = 100 * np.exp(np.cumsum(rng.normal(0, 0.01, n + 2000)))
    frame = pd.DataFrame({"Open": c, "High": c * 1.001, "Low": c * 0.999, "Close": c, "Volume": np.ones(len(c))},
                         index=pd.date_range("2020-01-01", periods=len(c), freq="min"))
    bars = hooks.frame_snapshots(frame, "X")
    rsi = "!rsi {period: 14}"
    spec = ta.load_spec("root: X\\nlong: {enter: !gt {lhs: %s, rhs: !percentile {period: 4000, pct: 0.5, source: %s}},"
                        " exit: !lt {lhs: %s, rhs: !percentile {period: 3000, pct: 0.4, source: %s}}}" % (rsi, rsi, rsi, rsi))
    def wallet():
        w = ta.PaperWallet(1e6)
        w.set_costs_for("X", {"commission": {"percentage": {"rate": 0.002}}})
        return w
    head, tail = bars[:2000], bars[2000:]
    w = wallet()
    if mode == "run_resumable":
        _, state = spec.run_resumable(w, head)
        go = lambda: spec.run_resumable(w, tail, resume=state)
    else:
        state = spec.warm_up(w, head)
        go = lambda: spec.warm_up(w, tail, resume=state)
    before = w.snapshot_state()
    fired = []
    def interrupt():
        fired.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(0.5, interrupt).start()
    try:
        go()
        out = {"interrupted": False}
    except KeyboardInterrupt:
        out = {"interrupted": True, "latency": time.perf_counter() - fired[0]}
    out["same_wallet"] = w.snapshot_state() == before
    # Resume from the state the caller held, on the put-back wallet, and
    # compare with the run that was never stopped.
    t0 = time.perf_counter()
    if mode == "run_resumable":
        resumed, _ = spec.run_resumable(w, tail, resume=state)
        out["chunk"] = time.perf_counter() - t0
        w2 = wallet()
        _, s2 = spec.run_resumable(w2, head)
        whole, _ = spec.run_resumable(w2, tail, resume=s2)
        out["same_curve"] = resumed.equity_curve == whole.equity_curve
    else:
        resumed = spec.warm_up(w, tail, resume=state)
        out["chunk"] = time.perf_counter() - t0
        w2 = wallet()
        whole = spec.warm_up(w2, tail, resume=spec.warm_up(w2, head))
        out["same_curve"] = resumed.to_json() == whole.to_json()
    print(json.dumps(out))
""")


@pytest.mark.parametrize("mode", ["run_resumable", "warm_up"])
def test_ctrl_c_inside_a_chunk_leaves_the_wallet_and_state_resumable(mode):
    pytest.importorskip("pandas")
    done = subprocess.run([sys.executable, "-c", CHILD, mode], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["interrupted"], out
    # The stop came at a check inside the chunk, not at its end: its latency is
    # judged against the same chunk run to its end in the same process, so a
    # loaded machine slows both alike.
    assert out["latency"] < out["chunk"] / 4, out
    assert out["same_wallet"] and out["same_curve"], out


def test_the_readme_document_checks_loads_and_runs():
    import pathlib
    import re

    pd = pytest.importorskip("pandas")
    root = pathlib.Path(__file__).resolve().parents[2]
    readme = (root / "README.md").read_text()
    section = readme[readme.index("## Strategy documents"):]
    text = re.search(r"```yaml\n(.*?)```", section, re.S).group(1)
    assert (root / "examples" / "ema_rsi.yaml").read_text() == text  # the file the section's Python reads
    shown = re.search(r"```\n(116 .*?)```", section, re.S).group(1).splitlines()
    assert str(ta.check_spec(text)) == 'SpecCheck(kind="single", holes=0, built=true)'
    frame = pd.read_csv(root / "examples" / "data" / "sample_daily.csv")
    bars = [ta.Snapshot({"SAMPLE": ta.Atom(ta.Candle(r.open, r.high, r.low, r.close, r.volume), time=int(r.time))})
            for r in frame.itertuples()]
    wallet = ta.PaperWallet(10_000.0)
    wallet.set_costs_for("SAMPLE", COSTS)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        report = ta.load_spec(text).run(wallet, bars)
    trades = ta.metrics.reconstruct_trades(report.fills)
    t = trades[0]
    assert shown[0] == f"{t.entry_bar} {t.exit_bar} {t.side} {t.entry_price} {t.exit_price} {t.pnl}"
    assert shown[-1] == (f"{len(trades)} round trips, {len(report.fills)} fills, equity "
                         f"{report.initial_equity:.2f} -> {report.equity_curve[-1]:.2f}")
    kinds = {f.order.kind for f in report.fills}
    assert {"stop", "market"} <= kinds


def at(symbol, t, candle=None):
    return symbol, ta.Atom(candle or ta.Candle(10.0, 10.0, 10.0, 10.0, 1.0), time=t)


# Bars of (symbol, atom) entries, each given to a run as Snapshot objects in
# a list and in a tuple, as dicts, and through a generator: the checks read
# every entry of a bar whatever its position or how the bars come.
CHECKED = [
    # One entry a bar, two streams in turn: the later stream is checked too.
    ([[at("X", 1)], [at("Y", 5)], [at("X", 2)], [at("Y", 4)]],
     r'^bars out of time order in "Y": bar 3 \(time 4\) comes after bar 1 \(time 5\)'),
    # Two entries whose positions swap from bar to bar.
    ([[at("X", 1), at("Y", 1)], [at("Y", 2), at("X", 2)], [at("X", 3), at("Y", 1)]],
     r'^bars out of time order in "Y": bar 2 \(time 1\) comes after bar 1 \(time 2\)'),
    # A bar of one entry after bars of two, then a bar of none.
    ([[at("X", 1), at("Y", 7)], [at("X", 2)], [], [at("Y", 6)]],
     r'^bars out of time order in "Y": bar 3 \(time 6\) comes after bar 0 \(time 7\)'),
]


def input_forms(bars):
    snaps = [ta.Snapshot(dict(bar)) for bar in bars]
    return {"list": lambda: list(snaps), "tuple": lambda: tuple(snaps), "dicts": lambda: [dict(b) for b in bars],
            "generator": lambda: (s for s in snaps)}


@pytest.mark.parametrize("bars, message", CHECKED)
def test_every_entry_of_every_bar_is_checked_in_each_input_form(bars, message):
    for form, make in input_forms(bars).items():
        with pytest.raises(ValueError, match=message):
            ta.load_spec(ALWAYS_LONG).run(ta.PaperWallet(1000.0), make())


UNPRICED = [
    (ta.Candle(0.0, 10.0, 10.0, 10.0, 1.0), "an open of 0.0"),
    (ta.Candle(10.0, math.inf, 10.0, 10.0, 1.0), "a high of inf"),
    (ta.Candle(10.0, 10.0, -1.0, 10.0, 1.0), "a low of -1.0"),
    (ta.Candle(10.0, 10.0, 10.0, math.nan, 1.0), "a close of NaN"),
    (ta.Candle(-0.0, -math.inf, math.nan, 0.0, 1.0), "an open of -0.0"),
]


@pytest.mark.parametrize("candle, what", UNPRICED)
def test_an_unpriced_entry_names_its_first_bad_column_in_each_input_form(candle, what):
    # The second bar's second entry is unpriced, and so is the third bar's only one.
    bars = [[at("X", 1), at("Y", 1)], [at("X", 2), at("Y", 2, candle)], [at("X", 3, candle)], [at("X", 4)]]
    for form, make in input_forms(bars).items():
        with pytest.warns(RuntimeWarning) as seen:
            ta.load_spec(ALWAYS_LONG).run(ta.PaperWallet(1000.0), make())
        assert [str(w.message).split(" (2 bars")[0] for w in seen] == [f'bar 1 ("Y") has {what}'], form
    # The smallest positive number is a price.
    tiny = ta.Candle(5e-324, 5e-324, 5e-324, 5e-324, 1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ta.load_spec(ALWAYS_LONG).run(ta.PaperWallet(1000.0), [ta.Snapshot(dict([at("X", 1, tiny)]))])


def test_a_repeat_in_a_later_stream_and_a_borrowed_snapshot_in_a_tuple():
    bars = [[at("X", 1), at("Y", 1)], [at("X", 2), at("Y", 1)], [at("X", 3), at("Y", 2)]]
    for form, make in input_forms(bars).items():
        with pytest.warns(RuntimeWarning) as seen:
            ta.load_spec(ALWAYS_LONG).run(ta.PaperWallet(1000.0), make())
        assert [str(w.message) for w in seen] == [
            'bar 1 repeats the time 1 of bar 0 in "Y" (1 repeated time in all); the bars run in the order given'], form
    import kavora._testing as hooks

    snaps = [ta.Snapshot(dict(bar)) for bar in bars]
    for bars_of in (list, tuple):
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            hooks.with_borrow(snaps[1], True, lambda: ta.load_spec(ALWAYS_LONG).run(ta.PaperWallet(1000.0),
                                                                                   bars_of(snaps)))


def user_bars(rise):
    """Eight daily bars of X near 100 that never reach 95 or 105; with
    `rise` (or its mirror, `fall`), bar 4 trades up to 106 (down to 94) and
    the rest stay there."""
    out = []
    for i in range(8):
        o, c = (100.1, 99.9) if i % 2 else (99.9, 100.1)
        h, lo = 100.2, 99.8
        if rise and i == 4:
            o, h, lo, c = 100.0, 106.0, 99.9, 105.5
        elif rise and i > 4:
            o, h, lo, c = 105.5, 105.7, 105.3, 105.5
        out.append((o, h, lo, c))
    return out


def as_snapshots(rows, mirror):
    t0 = 1_600_000_000_000
    if mirror:
        rows = [(200.0 - o, 200.0 - lo, 200.0 - h, 200.0 - c) for o, h, lo, c in rows]
    return [{"X": ta.Atom(ta.Candle(o, h, lo, c, 1000.0), time=t0 + i * 86_400_000)}
            for i, (o, h, lo, c) in enumerate(rows)]


SLEEVE_SHORT = ("root: X\nshort: {enter: !gt {lhs: !close, rhs: 0}, stop_loss: !mul {lhs: !entry, rhs: 1.05}, "
                "take_profit: !mul {lhs: !entry, rhs: 0.90}}\nsizing: !value 0.05")
SLEEVE_LONG = ("root: X\nlong: {enter: !gt {lhs: !close, rhs: 0}, stop_loss: !mul {lhs: !entry, rhs: 0.95}, "
               "take_profit: !mul {lhs: !entry, rhs: 1.10}}\nsizing: !value 0.05")
SLEEVE_CHILD = ("children:\n  - strategy: {root: X, short: {enter: !gt {lhs: !close, rhs: 0}, "
                "stop_loss: !mul {lhs: !entry, rhs: 1.05}}, sizing: !value 0.04}\n"
                "  - strategy: {root: X, long: {enter: !gt {lhs: !close, rhs: 0}}, sizing: !value 0.0}")


@pytest.mark.parametrize("doc, user, mirror, side", [
    (SLEEVE_SHORT, 20.0, False, "buy"),   # a short over the user's long
    (SLEEVE_LONG, -20.0, True, "sell"),   # a long over the user's short
    (SLEEVE_CHILD, 20.0, False, "buy"),   # a portfolio child short over the user's long
])
@pytest.mark.parametrize("moving", [False, True])
def test_the_runs_legs_protect_its_own_units_beside_the_users(doc, user, mirror, side, moving):
    costs = {"commission": {"percentage": {"rate": 0.001}}, "slippage": {"bps": {"bps": 5}}}
    bars = as_snapshots(user_bars(moving), mirror)

    def run(funds, held):
        w = ta.PaperWallet(funds)
        if held:
            w.update("X", 100.0)
            w.set_position("X", held)
            w.update("X", 100.0)
        w.set_costs_for("X", costs)
        report, state = ta.load_spec(doc).run_resumable(w, bars)
        return w, report, state

    w, report, state = run(10_000.0, user)
    # Beside the user's long 20 at 100 the run has a sleeve of 8,000 (12,000
    # beside a short 20) and trades as it does alone on that.
    _, alone, _ = run(10_000.0 - user * 100.0, 0.0)
    assert [(f.bar, f.order.side, f.order.kind) for f in report.fills] == \
        [(f.bar, f.order.side, f.order.kind) for f in alone.fills]
    for mine, its in zip(report.fills, alone.fills):
        assert (mine.order.units, mine.order.price) == pytest.approx((its.order.units, its.order.price), rel=1e-12)
    legs = [f for f in report.fills if f.order.kind != "market"]
    if moving:
        assert [(f.bar, f.order.side, f.order.kind) for f in legs] == [(4, side, "stop")]
        assert legs[0].order.units == report.fills[0].order.units
    else:
        assert legs == []
    # Whatever the run did, the account holds the user's units beside the run's own.
    own = sum(f.order.units if f.order.side == "buy" else -f.order.units for f in report.fills)
    assert w.position("X") == pytest.approx(user + own, abs=1e-9)
    assert abs(own) < 10.0
