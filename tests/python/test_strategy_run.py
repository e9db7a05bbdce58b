"""Strategy.run: the candle columns, the run frame over the paper account
(whole or behind a sleeve), ruin, the lock released during the loop, the
wallet's exclusive borrow and Ctrl-C."""
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import kavora as ta
import kavora._testing as hooks
from _threads import counted_during

PanicException = hooks.PanicException
WALLET_TYPE = "wallet must be a PaperWallet, an OkxWallet, a CoinbaseWallet, or a KrakenWallet"


def fill_rows(report):
    return [(f.bar, f.order.symbol, f.order.side, f.order.units, f.order.price) for f in report.fills]


def report_key(r):
    return (r.equity_curve, r.initial_equity, fill_rows(r), r.ruin_bar, len(r.rejections))


OHLCV = {
    "open": [10.0, 11.0, 12.0, 11.0],
    "high": [11.0, 12.5, 12.5, 11.5],
    "low": [9.5, 10.5, 11.0, 10.0],
    "close": [10.5, 12.0, 11.5, 10.5],
    "volume": [1.0, 2.0, 3.0, 4.0],
}


def test_candles_from_a_dict_pandas_and_polars_and_capitalised_columns():
    pd = pytest.importorskip("pandas")
    pl = pytest.importorskip("polars")
    s = ta.buy_and_hold("X")
    capital = {k.capitalize(): v for k, v in OHLCV.items()}
    upper = {k.upper(): np.asarray(v) for k, v in OHLCV.items()}
    reports = [
        s.run(ta.PaperWallet(1000.0), data)
        for data in [OHLCV, capital, upper, pd.DataFrame(OHLCV), pd.DataFrame(capital), pl.DataFrame(capital)]
    ]
    keys = {repr(report_key(r)) for r in reports}
    assert len(keys) == 1
    # The buy queued on bar 0 fills at bar 1's open, 11.0.
    assert fill_rows(reports[0]) == [(1, "X", "buy", 1000.0 / 11.0, 11.0)]


def test_a_close_only_column_makes_flat_bars():
    w = ta.PaperWallet(100.0)
    r = ta.buy_and_hold("X").run(w, {"close": [1.0, 2.0, 3.0]})
    assert fill_rows(r) == [(1, "X", "buy", 50.0, 2.0)]
    assert r.equity_curve == [100.0, 100.0, 150.0]
    assert w.price("X") == 3.0


@pytest.mark.parametrize(
    "candles, exc, text",
    [
        ({"close": [1.0, 2.0, 3.0], "volume": [1.0, 2.0]}, ValueError, "'volume' has length 2 but 'close' has length 3"),
        ({"close": [1.0], "open": [1.0, 2.0], "high": [1.0]}, ValueError, "'open' has length 2 but 'close' has length 1"),
        ({"open": [1.0]}, ValueError, "a DataFrame/dict passed to feed() must have a 'close' column"),
        ({"close": ["a"]}, TypeError, "'close' must be a 1-D sequence of numbers (list, NumPy array, or pandas Series)"),
        (
            [ta.Snapshot()],
            TypeError,
            'Strategy("X").run reads the candles of `X` from a DataFrame or a dict of OHLCV columns (`close` '
            "required), and was given a list. Pass the frame of `X` (the one `Snapshot.from_frames` was given); for a "
            "list of snapshots, or of {symbol: Candle} dicts, write the rules as a document with `root: X` and run "
            "`ta.load_spec(text).run(wallet, bars)`",
        ),
    ],
)
def test_bad_candles_are_refused_with_the_wallet_untouched(candles, exc, text):
    w = ta.PaperWallet(100.0)
    w.update("X", 5.0)
    before = w.snapshot_state()
    with pytest.raises(exc) as info:
        ta.buy_and_hold("X").run(w, candles)
    assert str(info.value) == text
    assert w.snapshot_state() == before
    # Bad candles win over a bad wallet: the data are converted first.
    with pytest.raises(exc):
        ta.buy_and_hold("X").run(None, candles)


@pytest.mark.parametrize("wallet", [None, {}, 5, ta.Order("X", "buy", 1.0, 1.0)])
def test_anything_but_a_wallet_is_refused(wallet):
    with pytest.raises(TypeError) as info:
        ta.buy_and_hold("X").run(wallet, {"close": [1.0]})
    assert str(info.value) == WALLET_TYPE


def test_an_empty_close_column_gives_an_empty_run():
    w = ta.PaperWallet(250.0)
    r = ta.buy_and_hold("X").run(w, {"close": []})
    assert (r.equity_curve, r.initial_equity, r.fills, r.ruin_bar) == ([], 250.0, [], None)


def test_keywords_and_positions_are_the_same_call():
    s = ta.ma_crossover("X", 2, 3)
    bars = {"close": [float(10 + (i % 5)) for i in range(40)]}
    a = s.run(ta.PaperWallet(100.0), bars)
    b = s.run(candles=bars, wallet=ta.PaperWallet(100.0))
    assert report_key(a) == report_key(b)


def test_two_runs_of_one_builder_give_equal_reports():
    m = ta.bollinger(ta.close(), 5, 1.0).shared()
    s = ta.Strategy("X").long_on(ta.close() < m.lower(), ta.close() > m.upper()).position_sizing(ta.value(0.5))
    rng = np.random.default_rng(3)
    bars = {"close": 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, 300)))}
    first = s.run(ta.PaperWallet(1000.0), bars)
    second = s.run(ta.PaperWallet(1000.0), bars)
    assert first.fills and report_key(first) == report_key(second)
    for preset in [ta.donchian_breakout("X", 5), ta.keltner_breakout("X", 4, 4, 1.0), ta.rsi_reversal("X", 4)]:
        assert report_key(preset.run(ta.PaperWallet(1000.0), bars)) == report_key(preset.run(ta.PaperWallet(1000.0), bars))


def test_one_signal_in_two_slots_runs_as_two_copies_would():
    # A signal given to two slots advances once per bar while the two copies'
    # states are equal; one advanced between the two builder calls keeps the
    # state each copy was taken in. The gate remembers every close it saw.
    rng = np.random.default_rng(8)
    bars = {"close": 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, 400)))}
    fast, slow = ta.sma(ta.close(), 5), ta.sma(ta.close(), 12)

    def gate():
        return ta.close().cum_max().lt(130.0)

    def warm(signal, closes):
        for c in closes:
            signal.update(ta.Candle(c, c, c, c, 1.0))

    def apart(closes):
        first, second = gate(), gate()
        warm(second, closes)
        return ta.Strategy("X").long_on(fast.crosses_above(slow), first).short_on(second, fast.crosses_above(slow))

    def shared(closes):
        g, up = gate(), fast.crosses_above(slow)
        s = ta.Strategy("X").long_on(up, g)
        warm(g, closes)
        return s.short_on(g, up)

    runs = {}
    for closes in [(), (150.0,)]:
        want = apart(closes).run(ta.PaperWallet(1000.0), bars)
        got = shared(closes).run(ta.PaperWallet(1000.0), bars)
        assert want.fills and report_key(got) == report_key(want)
        runs[closes] = report_key(got)
    assert runs[()] != runs[(150.0,)]


def test_signals_built_alike_over_one_indicator_run_as_separate_chains_would():
    # One operator over the same Indicator objects (or equal numbers) gives
    # signals the builder holds once while their states are equal; the same
    # rules over objects built apart are the reference. Operators, operand
    # orders and epsilons that differ, and an operand advanced between two
    # builds, must not be taken for each other.
    rng = np.random.default_rng(11)
    bars = {"close": 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, 600)))}

    def smas():
        return ta.sma(ta.close(), 5), ta.sma(ta.close(), 12)

    def candles(closes):
        return [ta.Candle(c, c, c, c, 1.0) for c in closes]

    cases = {
        "crossings": lambda f, s, g, t: (f.crosses_above(s), g.crosses_below(t), g.crosses_below(t), f.crosses_above(s)),
        "order": lambda f, s, g, t: (f.crosses_above(s), g.crosses_above(t), t.crosses_above(g), s.crosses_above(f)),
        "epsilon": lambda f, s, g, t: (f.gt(s), g.lt(t), g.lt(t, epsilon=0.5), f.gt(s, epsilon=0.5)),
        "numbers": lambda f, s, g, t: ((f - s) > 0.0, (g - t) < 0.0, (g - t) < 0.5, (f - s) > 0.5),
    }
    for name, rules in cases.items():
        fast, slow = smas()
        shared = rules(fast, slow, fast, slow)
        want = rules(*smas(), *smas())
        got = ta.Strategy("X").long_on(shared[0], shared[1]).short_on(shared[2], shared[3])
        ref = ta.Strategy("X").long_on(want[0], want[1]).short_on(want[2], want[3])
        a, b = got.run(ta.PaperWallet(1000.0), bars), ref.run(ta.PaperWallet(1000.0), bars)
        assert b.fills and report_key(a) == report_key(b), name

    # The fast average advanced between the two crossings built from it.
    fast, slow = smas()
    up = fast.crosses_above(slow)
    for c in candles([90.0, 95.0, 99.0]):
        fast.update(c)
    late = fast.crosses_above(slow)
    f2, s2 = smas()
    up2 = f2.crosses_above(s2)
    f3, s3 = smas()
    for c in candles([90.0, 95.0, 99.0]):
        f3.update(c)
    late2 = f3.crosses_above(s3)
    got = ta.Strategy("X").long_on(up).short_on(late)
    ref = ta.Strategy("X").long_on(up2).short_on(late2)
    assert report_key(got.run(ta.PaperWallet(1000.0), bars)) == report_key(ref.run(ta.PaperWallet(1000.0), bars))


def test_ruin_at_equity_zero_flattens_at_that_bar_and_records_zero_after():
    short = ta.Strategy("X").short_on(ta.close() > 0.0)
    w = ta.PaperWallet(1000.0)
    r = short.run(w, {"close": [10.0, 10.0, 15.0, 20.0, 25.0, 30.0]})
    # Short 100 at 10 on bar 1; at 20 the equity is 2000 - 2000 = 0.
    assert r.ruin_bar == 3
    assert r.equity_curve == [1000.0, 1000.0, 500.0, 0.0, 0.0, 0.0]
    assert fill_rows(r) == [(1, "X", "sell", 100.0, 10.0), (3, "X", "buy", 100.0, 20.0)]
    assert w.positions() == {}


def test_nan_equity_is_recorded_and_does_not_ruin():
    r = ta.buy_and_hold("X").run(ta.PaperWallet(1000.0), {"close": [10.0, 10.0, float("nan"), 10.0]})
    assert r.ruin_bar is None
    assert r.equity_curve[:2] == [1000.0, 1000.0] and np.isnan(r.equity_curve[2]) and r.equity_curve[3] == 1000.0


def held_wallet():
    """1000 funds and 1 unit of ETH marked at 100."""
    w = ta.PaperWallet(1100.0)
    w.update("ETH", 100.0)
    w.set_position("ETH", 1.0)
    w.update("ETH", 100.0)
    assert (w.funds, w.positions(), w.equity) == (1000.0, {"ETH": 1.0}, 1100.0)
    return w


def test_a_held_position_is_the_users_own_book():
    w = held_wallet()
    half = ta.Strategy("BTC").long_on(ta.close() > 0.0).position_sizing(ta.value(0.5))
    r = half.run(w, {"close": [10.0, 10.0, 12.0]})
    # The opening equity is the marked equity less the ETH unit's 100.
    assert r.initial_equity == 1000.0
    assert fill_rows(r) == [(1, "BTC", "buy", 50.0, 10.0)]
    assert w.positions() == {"BTC": 50.0, "ETH": 1.0}
    # A second run finds the first one's position as its baseline too: its
    # opening equity is the cash, and it leaves both holdings alone.
    r2 = ta.Strategy("BTC").run(w, {"close": [12.0, 13.0]})
    assert r2.initial_equity == w.funds == 500.0
    assert r2.equity_curve == [500.0, 500.0]
    assert w.positions() == {"BTC": 50.0, "ETH": 1.0}


def test_a_sleeve_run_trades_only_its_own_units():
    w = held_wallet()
    # The strategy trades ETH itself: its flatten at the end leaves the user's unit.
    s = ta.Strategy("ETH").long_on(ta.close() > 100.0, ta.close() < 100.0)
    r = s.run(w, {"close": [100.0, 110.0, 110.0, 90.0, 90.0]})
    assert r.initial_equity == 1000.0
    assert [row[:3] for row in fill_rows(r)] == [(2, "ETH", "buy"), (4, "ETH", "sell")]
    assert w.position("ETH") == pytest.approx(1.0)


def test_a_tiny_holding_counts_as_flat():
    w = ta.PaperWallet(1000.0)
    w.update("ETH", 100.0)
    w.set_position("ETH", 1e-9)
    w.update("ETH", 100.0)
    before = w.equity
    r = ta.buy_and_hold("BTC").run(w, {"close": [10.0, 10.0]})
    # Driven whole: the initial equity is the marked equity, the holding included.
    assert r.initial_equity == before


def test_a_holding_without_a_mark_adds_nothing_to_the_baseline():
    r = hooks.run_strategy_snapshots(ta.buy_and_hold("BTC"), held_wallet(), [], owned=[("ETH", 0.5)])
    # Half of the ETH unit is the run's own: only the other half is the user's.
    assert r.initial_equity == 1100.0 - 50.0


def test_a_sleeve_run_with_no_capital_of_its_own_stops_before_any_bar():
    w = ta.PaperWallet(100.0)
    w.update("ETH", 100.0)
    w.set_position("ETH", 1.0)
    w.update("ETH", 100.0)
    assert w.funds == 0.0
    with pytest.raises(ta.WalletError) as info:
        ta.Strategy("BTC").run(w, {"close": [1.0]})
    assert str(info.value) == "initial_equity must be strictly positive"
    # The wallet holds its own account again, not the placeholder.
    assert w.positions() == {"ETH": 1.0} and w.price("ETH") == 100.0
    # A preset builds without the equity: it runs.
    assert ta.buy_and_hold("BTC").run(w, {"close": [1.0]}).initial_equity == 0.0
    assert w.positions() == {"ETH": 1.0}


def test_the_interpreter_lock_is_released_during_the_loop():
    n = 10**6
    bars = {"close": 100.0 + np.cumsum(np.sin(np.arange(n) / 50.0))}
    s = ta.ma_crossover("X", 10, 30)
    r, during = counted_during(lambda: s.run(ta.PaperWallet(1000.0), bars))
    assert len(r.equity_curve) == n
    assert during > 1000


def test_a_wallet_in_use_refuses_a_second_run_and_its_own_methods():
    n = 4 * 10**6
    bars = {"close": np.full(n, 100.0)}
    w = ta.PaperWallet(1000.0)
    started = threading.Event()
    out = {}

    def long_run():
        started.set()
        out["report"] = ta.buy_and_hold("X").run(w, bars)

    t = threading.Thread(target=long_run)
    t.start()
    started.wait()
    time.sleep(0.1)
    try:
        with pytest.raises(ta.WalletError) as info:
            ta.buy_and_hold("X").run(w, {"close": [1.0]})
        assert str(info.value).startswith("Already borrowed")
        with pytest.raises(RuntimeError):
            w.positions()
    finally:
        t.join()
    assert len(out["report"].equity_curve) == n
    assert w.position("X") == 10.0


# The child sends itself SIGINT once the run holds the wallet (reading it
# then raises) and the bars are running, whatever the machine's speed.
CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import numpy as np
    import kavora as ta

    sleeve = sys.argv[1] == "sleeve"
    w = ta.PaperWallet(1100.0)
    if sleeve:
        w.update("ETH", 100.0)
        w.set_position("ETH", 1.0)
        w.update("ETH", 100.0)
    bars = {"close": np.full(10**7, 10.0)}
    sent = []

    def interrupt_the_run():
        while True:
            try:
                w.price("BTC")
            except RuntimeError:
                break
            time.sleep(0.0005)
        time.sleep(0.02)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt_the_run, daemon=True).start()
    try:
        ta.buy_and_hold("BTC").run(w, bars)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", time.perf_counter() - sent[0], flush=True)
    print(sorted(w.positions().items()), w.price("BTC"), flush=True)
    """
)


@pytest.mark.parametrize("mode", ["whole", "sleeve"])
def test_ctrl_c_stops_a_run_and_leaves_the_wallet_its_account(mode):
    with subprocess.Popen(
        [sys.executable, "-c", CHILD, mode], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    ) as proc:
        try:
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
    assert proc.returncode == 0, err
    lines = out.splitlines()
    name, after = lines[0].split()
    assert name == "KeyboardInterrupt"
    assert float(after) < 2.0  # a guard only: the 10^7 bars run far longer
    # Bought on bar 0, filled on bar 1 at 10: the sleeve sizes against its 1000.
    held = "[('BTC', 100.0), ('ETH', 1.0)] 10.0" if mode == "sleeve" else "[('BTC', 110.0)] 10.0"
    assert lines[1] == held
