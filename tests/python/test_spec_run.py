"""StrategySpec.run and StrategySpec.evaluate: the report of a document
run against a PaperWallet (whole or behind a sleeve), its validation and
build errors, ruin, the lock released during the loop, the wallet's
exclusive borrow, Ctrl-C, the metrics document with its windows, and
MonteCarloConfig."""
import gc
import math
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kavora as ta

PanicException = pytest.importorskip("kavora._testing").PanicException

SHORT_ALWAYS = "root: X\nshort: {enter: !gt {lhs: !close, rhs: 0}}"
LONG_ALWAYS = "root: X\nlong: {enter: !gt {lhs: !close, rhs: 0}}"
CROSS = """
root: X
long:
  enter: !crosses_above {lhs: !sma {period: 3}, rhs: !sma {period: 5}}
  exit: !crosses_below {lhs: !sma {period: 3}, rhs: !sma {period: 5}}
"""


def bars_of(closes, symbol="X"):
    return [{symbol: ta.Candle(c, c, c, c, 1.0)} for c in closes]


def zigzag(n):
    return bars_of([100.0 + 10.0 * math.sin(i / 3.0) for i in range(n)])


def as_reported(evaluated):
    # What evaluate_report gives for the same run: the same document, with
    # the costs section cut to what the fills tell.
    out = dict(evaluated)
    out["costs"] = {"total_commission": evaluated["costs"]["total_commission"]}
    return out


def fill_rows(report):
    return [(f.bar, f.order.side, f.order.units, f.order.price) for f in report.fills]


def test_an_empty_list_gives_an_empty_report():
    w = ta.PaperWallet(250.0)
    r = ta.load_spec("long: {enter: !gt {lhs: !close, rhs: 0}}").run(w, [])
    assert (r.equity_curve, r.fills, r.ruin_bar, r.initial_equity) == ([], [], None, 250.0)


def test_validation_comes_before_the_equity_check():
    spec = ta.load_spec(CROSS)
    with pytest.raises(ta.SpecError, match=r"^the document trades symbol `X`, which is not in the input at all — "
                                           r"the stream carries no symbols at all\."):
        spec.run(ta.PaperWallet(0.0), [])
    with pytest.raises(ta.SpecError) as e:
        spec.run(ta.PaperWallet(0.0), bars_of([1.0]))
    assert str(e.value) == "initial equity must be strictly positive, but the account reports 0"


def test_snapshots_are_converted_before_the_wallet_is_judged():
    spec = ta.load_spec(CROSS)
    with pytest.raises(TypeError, match="snapshot-rooted feed"):
        spec.run(object(), 5)
    with pytest.raises(TypeError) as e:
        spec.run(object(), bars_of([1.0]))
    assert str(e.value) == "wallet must be a PaperWallet, an OkxWallet, a CoinbaseWallet, or a KrakenWallet"


def test_build_errors_carry_their_trail_on_a_line_of_their_own():
    spec = ta.load_spec("root: X\nlong: {enter: !gt {lhs: !get {key: nope}, rhs: 0}}")
    w = ta.PaperWallet(10.0)
    with pytest.raises(ta.SpecError) as e:
        spec.run(w, bars_of([1.0]))
    assert str(e.value).endswith("\n  at: !gt > !get")
    assert str(e.value).startswith('overlay column "nope": ')


def test_an_engine_stop_inside_the_run_is_a_spec_error():
    c = ta.Candle(1, 2, 0.5, 1.5, 10)
    bars = [ta.Snapshot({"": c, "AAA": c}) for _ in range(3)]
    spec = ta.load_spec("selection: everything\nscore: !close {source: !pick {symbol: !slot SYM}}\nsizing: !value 0.5")
    w = ta.PaperWallet(10.0)
    with pytest.raises(ta.SpecError, match="`symbol` is empty"):
        spec.run(w, bars)
    assert w.funds == 10.0 and spec.run(w, []).equity_curve == []


def test_bars_owned_by_the_run_or_shared_with_the_caller_run_alike():
    # Dicts give bars only the run holds, released as the loop passes them;
    # Snapshot objects share theirs with the caller, who keeps them whole.
    # Both cross several chunks and blocks of the loop, and an odd tail.
    closes = [100.0 + 10.0 * math.sin(i / 3.0) + (i % 7) for i in range(9_001)]
    dicts = bars_of(closes)
    snaps = [ta.Snapshot(d) for d in dicts]
    spec = ta.load_spec(CROSS)
    a = spec.run(ta.PaperWallet(10_000.0), dicts)
    b = spec.run(ta.PaperWallet(10_000.0), snaps)
    assert fill_rows(a) == fill_rows(b) and len(a.fills) > 100
    assert a.equity_curve == b.equity_curve
    assert [s.get("X").candle.close for s in snaps[::1000]] == closes[::1000]


def test_ruin_at_bar_seven():
    # Short 10 units at 10 on 100 of cash: at 20 the account is worth exactly 0.
    w = ta.PaperWallet(100.0)
    r = ta.load_spec(SHORT_ALWAYS).run(w, bars_of([10, 10, 10, 12, 14, 16, 18, 20, 15, 15]))
    assert r.equity_curve == [100.0, 100.0, 100.0, 80.0, 60.0, 40.0, 20.0, 0.0, 0.0, 0.0]
    assert r.ruin_bar == 7
    assert fill_rows(r) == [(1, "sell", 10.0, 10.0), (7, "buy", 10.0, 20.0)]
    assert w.positions() == {} and w.funds == 0.0


def test_a_nan_equity_is_kept_and_is_no_ruin():
    r = ta.load_spec(LONG_ALWAYS).run(ta.PaperWallet(100.0), bars_of([10.0, 10.0, float("nan"), 10.0]))
    assert math.isnan(r.equity_curve[2]) and r.ruin_bar is None
    assert [r.equity_curve[i] for i in (0, 1, 3)] == [100.0, 100.0, 100.0]


def held_wallet():
    """1000 funds and 2 units of X marked at 50."""
    w = ta.PaperWallet(1100.0)
    w.update("X", 50.0)
    w.set_position("X", 2.0)
    w.update("X", 50.0)
    return w


def test_a_held_position_is_left_to_the_user():
    w = held_wallet()
    r = ta.load_spec(LONG_ALWAYS).run(w, bars_of([50.0, 50.0, 60.0]))
    # The seed is the marked equity less the 2 units' 100; the run buys 1000 / 50 on its own.
    assert r.initial_equity == 1000.0
    assert fill_rows(r) == [(1, "buy", 20.0, 50.0)]
    assert w.position("X") == 22.0
    assert r.equity_curve[-1] == 1000.0 + 20 * 10.0


def test_a_sleeve_run_whose_build_fails_gives_the_account_back():
    w = held_wallet()
    with pytest.raises(ta.SpecError):
        ta.load_spec("root: X\nlong: {enter: !gt {lhs: !get {key: nope}, rhs: 0}}").run(w, bars_of([50.0]))
    assert (w.positions(), w.funds, w.price("X")) == ({"X": 2.0}, 1000.0, 50.0)


def test_the_interpreter_lock_is_released_and_the_wallet_held():
    bars = [ta.Snapshot(b) for b in zigzag(400_000)]
    spec = ta.load_spec(CROSS)
    w = ta.PaperWallet(1000.0)
    started, out, counter, stop = threading.Event(), {}, [0], threading.Event()

    def long_run():
        started.set()
        out["report"] = spec.run(w, bars)

    def count():
        while not stop.is_set():
            counter[0] += 1

    counting = threading.Thread(target=count)
    counting.start()
    t = threading.Thread(target=long_run)
    t.start()
    started.wait()
    time.sleep(0.05)
    try:
        before = counter[0]
        with pytest.raises(ta.WalletError) as info:
            spec.run(w, bars[:1])
        assert str(info.value).startswith("Already borrowed")
        with pytest.raises(ta.WalletError, match="Already borrowed"):
            spec.evaluate(w, bars[:1])
        with pytest.raises(RuntimeError):
            w.positions()
        # Another document on another wallet runs meanwhile.
        assert len(spec.run(ta.PaperWallet(10.0), bars[:50]).equity_curve) == 50
        time.sleep(0.05)
        during = counter[0] - before
    finally:
        t.join()
        stop.set()
        counting.join()
    assert len(out["report"].equity_curve) == len(bars)
    assert during > 1000


CHILD = textwrap.dedent(
    """
    import time
    import kavora as ta

    bar = ta.Snapshot({"X": ta.Candle(10.0, 10.0, 10.0, 10.0, 1.0)})
    bars = [bar] * 6_000_000
    # How long the conversion of the bars takes (a document the bars do not
    # carry is refused right after it), so the signal can be sent after it.
    elsewhere = ta.load_spec("root: Y\\nlong: {enter: !gt {lhs: !close, rhs: 0}}")
    t = time.perf_counter()
    try:
        elsewhere.run(ta.PaperWallet(1.0), bars)
    except ta.SpecError:
        pass
    convert = time.perf_counter() - t
    # A long window per bar keeps the run going well past the signal.
    spec = ta.load_spec("root: X\\nlong: {enter: !gt {lhs: !stddev {period: 2000}, rhs: -1}}")
    w = ta.PaperWallet(100.0)
    print("ready", convert, flush=True)
    try:
        spec.run(w, bars)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", time.perf_counter(), flush=True)
    print(w.positions(), flush=True)
    """
)


def test_ctrl_c_stops_a_run():
    with subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True) as proc:
        try:
            ready, convert = proc.stdout.readline().split()
            assert ready == "ready"
            time.sleep(3 * float(convert) + 0.2)
            sent = time.perf_counter()
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
    assert proc.returncode == 0, err
    lines = out.splitlines()
    name, at = lines[0].split()
    assert name == "KeyboardInterrupt"
    assert float(at) - sent < 2.0  # a guard only: the run goes on for far longer
    # The bars before the interrupt traded the account.
    assert lines[1] == "{'X': 10.0}"


@pytest.mark.parametrize("n, window, windowed, rolling", [
    (10, 3, [(0, 2), (3, 5), (6, 8), (9, 9)], [(j, j + 2) for j in range(8)]),
    (2, 5, [(0, 1)], []),
    (0, 4, [], []),
])
def test_evaluate_windows(n, window, windowed, rolling):
    doc = ta.evaluate_report  # the plain metrics of the same report are the document without windows
    spec = ta.load_spec(CROSS)
    bars = zigzag(n) if n else []
    w = ta.PaperWallet(1000.0)
    if not n:
        spec = ta.load_spec("long: {enter: !gt {lhs: !close, rhs: 0}}")
    m = spec.evaluate(w, bars, windowed=window)
    assert gc.isenabled()
    assert [(e["start_bar"], e["end_bar"]) for e in m["windowed"]] == windowed
    assert [(e["start_bar"], e["end_bar"]) for e in m["rolling"]] == rolling
    plain = spec.evaluate(ta.PaperWallet(1000.0), bars)
    assert "windowed" not in plain and "rolling" not in plain and "montecarlo" not in plain
    assert {k: v for k, v in m.items() if k not in ("windowed", "rolling")} == plain
    assert list(m) == sorted(m)
    assert as_reported(plain) == doc(spec.run(ta.PaperWallet(1000.0), bars))
    if n:
        assert m["windowed"][0]["metrics"].keys() == plain.keys() - {"costs"}


def test_evaluate_trades_the_wallet_whole_with_its_costs():
    bars = zigzag(60)
    spec = ta.load_spec(CROSS)
    free = spec.evaluate(ta.PaperWallet(1000.0), bars)
    w = ta.PaperWallet(1000.0)
    w.set_costs_for("X", {"commission": {"percentage": {"rate": 0.01}}})
    costly = spec.evaluate(w, bars, bars_per_year=365.0, seconds_per_bar=None)
    assert costly["run"] != free["run"]
    assert w.funds != 1000.0
    assert costly["costs"]["total_commission"] > 0.0 and free["costs"]["total_commission"] == 0.0
    # A held position is not set aside: the whole account is traded.
    held = held_wallet()
    m = spec.evaluate(held, bars)
    assert m == spec.evaluate(held_wallet(), bars)
    assert spec.run(held_wallet(), bars).initial_equity == 1000.0


def test_evaluate_refusals_leave_the_wallet_untouched():
    spec = ta.load_spec(CROSS)
    w = ta.PaperWallet(1000.0)
    bars = zigzag(30)
    with pytest.raises(ValueError, match=r"^`windowed` must be positive$"):
        spec.evaluate(w, bars, windowed=0)
    with pytest.raises(TypeError):
        spec.evaluate(w, bars, montecarlo={"permutations": 10})
    with pytest.raises(TypeError):
        spec.evaluate(held_wallet, bars)
    with pytest.raises((TypeError, OverflowError, ValueError)):
        spec.evaluate(w, bars, windowed=-1)
    with pytest.raises(TypeError):
        spec.evaluate(w, bars, 252.0)
    assert (w.funds, w.positions()) == (1000.0, {})


def test_signatures():
    import inspect
    assert str(inspect.signature(ta.load_spec("root: X").run)) == "(wallet, snapshots)"
    assert str(inspect.signature(ta.load_spec("root: X").evaluate)) == (
        "(wallet, snapshots, *, bars_per_year=252.0, risk_free_rate=0.0, seconds_per_bar=None, windowed=None, "
        "montecarlo=None)")


@pytest.mark.parametrize("kwargs, text", [
    ({}, "MonteCarloConfig(permutations=1000, scheme=stationary(mean_block=10), seed=0, ci_level=0.95)"),
    ({"scheme": "moving_block", "block": 2.9}, "scheme=moving_block(block=2)"),
    ({"scheme": "moving-block", "block": 0.0}, "scheme=moving_block(block=1)"),
    ({"scheme": "moving_block", "block": -5.0}, "scheme=moving_block(block=1)"),
    ({"scheme": "moving_block", "block": float("nan")}, "scheme=moving_block(block=1)"),
    ({"scheme": "moving_block", "block": 1e300}, "scheme=moving_block(block=18446744073709551615)"),
    ({"scheme": "iid", "block": -3.0}, "scheme=iid,"),
    ({"scheme": "stationary", "block": 0.0}, "scheme=stationary(mean_block=0)"),
    ({"scheme": "stationary", "block": 2.5, "permutations": 0, "seed": 7, "ci_level": 0.9, "null": "none",
      "metrics": ["risk_adjusted.sharpe"]},
     "MonteCarloConfig(permutations=0, scheme=stationary(mean_block=2.5), seed=7, ci_level=0.9)"),
])
def test_montecarlo_config_repr(kwargs, text):
    assert text in repr(ta.MonteCarloConfig(**kwargs))


@pytest.mark.parametrize("kwargs, error, message", [
    ({"scheme": "IID"}, ValueError, "unknown scheme `IID` (expected iid | moving-block | stationary)"),
    ({"scheme": "x", "null": "y"}, ValueError, "unknown scheme `x` (expected iid | moving-block | stationary)"),
    ({"null": "Rerun"}, ValueError, "unknown null `Rerun` (expected none | rerun)"),
    ({"metrics": "sharpe"}, TypeError, ""),
    ({"permutations": -1}, OverflowError, ""),
    ({"bogus": 1}, TypeError, ""),
])
def test_montecarlo_config_refusals(kwargs, error, message):
    with pytest.raises(error) as e:
        ta.MonteCarloConfig(**kwargs)
    assert str(e.value).startswith(message)
    with pytest.raises(TypeError):
        ta.MonteCarloConfig(10)


def test_the_document_example_runs(capsys):
    import pathlib
    import runpy

    path = pathlib.Path(__file__).resolve().parents[2] / "examples" / "spec_document.py"
    runpy.run_path(str(path), run_name="example")["main"]([str(path)])
    out = capsys.readouterr().out
    assert "{'SYMBOL': 'symbol'}" in out and "500 bars, 30 fills" in out and "8 quarters, 438 rolling" in out


def test_a_portfolio_document_runs_whole_and_behind_a_sleeve():
    from test_run_portfolio_document import PORTFOLIO, panel

    spec = ta.load_spec(PORTFOLIO)
    check = ta.check_spec(PORTFOLIO)
    assert (spec.kind, check.kind, check.built) == ("portfolio", "portfolio", True)
    bars = panel(120)
    r = spec.run(ta.PaperWallet(10_000.0), bars)
    assert r.attribution.names == ["trend", "xs"]
    assert [sum(row) for row in r.attribution.equity] == pytest.approx(r.equity_curve, rel=1e-9)
    assert as_reported(spec.evaluate(ta.PaperWallet(10_000.0), bars)) == ta.evaluate_report(r)
    # Two units of AAA held beforehand stay the user's: the seed leaves them out.
    w = ta.PaperWallet(10_200.0)
    w.update("AAA", 100.0)
    w.set_position("AAA", 2.0)
    w.update("AAA", 100.0)
    held = spec.run(w, bars)
    assert held.initial_equity == 10_000.0
    assert w.position("AAA") == pytest.approx(2.0 + sum(f.order.units * (1 if f.order.side == "buy" else -1)
                                                        for f in held.fills if f.order.symbol == "AAA"))


def test_the_costs_section_is_what_the_run_paid():
    bars = [{"X": ta.Candle(c + 0.5, c + 1.0, c - 1.0, c, 1.0)} for c in (100.0 + 10.0 * math.sin(i / 3.0)
                                                                         for i in range(80))]
    costs = {"commission": {"percentage": {"rate": 0.003}}, "slippage": {"bps": {"bps": 25.0}}}

    def wallet():
        w = ta.PaperWallet(1000.0)
        w.set_costs_for("X", costs)
        return w

    spec = ta.load_spec(CROSS)
    report = spec.run(wallet(), bars)
    assert len(report.fills) > 4
    commission = math.fsum(f.order.commission for f in report.fills)
    # Market orders fill at the bar's open, moved 25 bps against the trader.
    slippage = math.fsum(f.order.units * abs(f.order.price - bars[f.bar]["X"].open) for f in report.fills)
    got = spec.evaluate(wallet(), bars)["costs"]
    assert set(got) == {"total_commission", "total_slippage_cost", "cost_drag_pct"}
    assert got["total_commission"] == pytest.approx(commission, abs=1e-9)
    assert got["total_slippage_cost"] == pytest.approx(slippage, abs=1e-9)
    assert got["cost_drag_pct"] == pytest.approx((commission + slippage) / 1000.0 * 100.0, abs=1e-9)
    # The report alone tells the commission, not the slippage.
    assert ta.evaluate_report(report)["costs"] == {"total_commission": got["total_commission"]}
    # A sweep runs on a wallet too, and reads the same figures.
    sweep = ta.optimize(CROSS, bars, cash=1000.0, costs=costs, grid=[{}],
                        metric_names=["total_commission", "total_slippage_cost", "cost_drag_pct"])
    assert sweep[0].metrics == {f"costs.{k}": v for k, v in got.items()}
    # Without costs the run paid nothing.
    assert spec.evaluate(ta.PaperWallet(1000.0), bars)["costs"] == {
        "total_commission": 0.0, "total_slippage_cost": 0.0, "cost_drag_pct": 0.0}
