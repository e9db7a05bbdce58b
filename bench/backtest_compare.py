"""The SMA(10, 20) stop-and-reverse strategy in kavora and in the `backtesting`
package, side by side.

On `backtesting.test.GOOG` (2148 daily bars) it compares every closed trade
(entry bar, exit bar, side, entry and exit price), the fill count and the two
equity curves; then it times both on the same synthetic random-walk bars
(10^5 and 10^6, one run each), and then the `ma_crossover` preset's
`Strategy.run` in turns with vectorbt's `Portfolio.from_signals` on the same
crossings when `vectorbt` is installed (five rounds, medians).

kavora runs the document two ways: `kavora._testing.run_document` over the
frame's columns (the report, metrics and run state as plain data), and the
public `load_spec(...).run` over a list of `Snapshot` objects made from the
frame beforehand, on a `PaperWallet` with the commission installed (a
`RunReport`); both must give the reference's trades.

Then, on a fresh random walk (10^6 bars, a new seed each time, printed)
traded by both with as much cash as keeps the equity below 1e300, so that the reference's whole units
round below 1e-8 of a position over the whole run: the trades, the final
equities, and the fills after which kavora's leverage-1 account holds more
gross exposure than equity (also counted on GOOG).

Both sides fill at the next bar's open with a 0.2 % commission on 10,000,000
of cash. The reference buys whole units; kavora sizes fractional units to the
account, so the equity curves differ by that rounding only.

Last, the rule table: the SMA rule and an RSI(14) rule (enter below 30,
exit above 70) as documents (`load_spec(...).run`), as Python-built
strategies (`Strategy.run` over the columns) and through vectorbt (its whole
pipeline, and `from_signals` alone on signals made beforehand), in seven
interleaved rounds, with the `backtesting` package's run of each beside them.

    PYTHONPATH=build/bench/python python3 bench/backtest_compare.py
    PYTHONPATH=build/bench/python python3 bench/backtest_compare.py --bars 100000   # timing on 10^5 only
    PYTHONPATH=build/bench/python python3 bench/backtest_compare.py --rules-only    # the rule table alone

Exits with status 1 when the trades differ or the final equities are further
apart than 1e-4 relative (1 % on the fresh walk).
"""
import argparse
import contextlib
import io
import platform
import sys
import time
import warnings

import numpy as np
import pandas as pd

import kavora as ta
import kavora._testing as hooks

from backtesting import Backtest, Strategy
from backtesting.lib import crossover
from backtesting.test import GOOG, SMA

CASH = 10_000_000
RATE = 0.002
COSTS = {"commission": {"percentage": {"rate": RATE}}}
DOCUMENT = """
long:
  enter: !crosses_above {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
  exit: !crosses_below {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
short:
  enter: !crosses_below {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
  exit: !crosses_above {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
"""
FINAL_EQUITY_TOLERANCE = 1e-4
ROUNDS = 5  # turns of the preset, its drive and vectorbt on each bar count


class SmaCross(Strategy):
    fast = 10
    slow = 20

    def init(self):
        self.ma_fast = self.I(SMA, self.data.Close, self.fast)
        self.ma_slow = self.I(SMA, self.data.Close, self.slow)

    def next(self):
        if crossover(self.ma_fast, self.ma_slow):
            self.position.close()
            self.buy()
        elif crossover(self.ma_slow, self.ma_fast):
            self.position.close()
            self.sell()


def run_reference(frame):
    """The reference's stats and the seconds `Backtest.run` took."""
    bt = Backtest(frame, SmaCross, cash=CASH, commission=RATE, trade_on_close=False)
    with warnings.catch_warnings(), contextlib.redirect_stderr(io.StringIO()):
        warnings.simplefilter("ignore")
        t0 = time.perf_counter()
        stats = bt.run()
        seconds = time.perf_counter() - t0
    return stats, seconds


def run_kavora(frame, symbol, document=DOCUMENT, kind="single"):
    """The document's run (report, metrics, state) and the seconds the call took."""
    t0 = time.perf_counter()
    out = hooks.run_document(document, frame, symbol=symbol, kind=kind, funds=CASH, costs=COSTS)
    return out, time.perf_counter() - t0


def run_spec(frame, symbol, document=DOCUMENT):
    """The public road: `load_spec(...).run` on a paper wallet over Snapshot
    objects made beforehand (not timed); the RunReport and the seconds of
    the `run` call."""
    spec = ta.load_spec(f"root: {symbol}\n{document}", kind="single")
    bars = hooks.frame_snapshots(frame, symbol)
    wallet = ta.PaperWallet(float(CASH))
    wallet.set_costs_for(symbol, COSTS)
    t0 = time.perf_counter()
    report = spec.run(wallet, bars)
    return report, time.perf_counter() - t0


def spec_fills(report):
    """The RunReport's fills in the form of run_document's."""
    return [{"bar": f.bar, "side": f.order.side, "price": f.order.price} for f in report.fills]


def reference_trades(stats):
    t = stats._trades
    return [(int(r.EntryBar), int(r.ExitBar), "long" if r.Size > 0 else "short", float(r.EntryPrice),
             float(r.ExitPrice)) for r in t.itertuples()]


def kavora_trades(fills):
    """Closed trades of a stop-and-reverse run: each fill opens a position
    that the next fill closes (reversing it in the same order)."""
    return [(a["bar"], b["bar"], "long" if a["side"] == "buy" else "short", a["price"], b["price"])
            for a, b in zip(fills, fills[1:])]


def compare_goog():
    stats, ref_seconds = run_reference(GOOG)
    out, kav_seconds = run_kavora(GOOG, "GOOG")
    report = out["report"]
    fills = report["fills"]
    ours, theirs = kavora_trades(fills), reference_trades(stats)
    ok = True

    print(f"GOOG: {len(GOOG)} daily bars, SMA(10, 20) stop-and-reverse, cash {CASH:,}, commission {RATE:.1%}")
    print(f"  closed trades: reference {len(theirs)}, kavora {len(ours)}")
    differ = [(i, a, b) for i, (a, b) in enumerate(zip(ours, theirs)) if a != b]
    if len(ours) != len(theirs) or differ:
        ok = False
        for i, a, b in differ[:10]:
            print(f"  trade {i} differs: kavora {a}, reference {b}")
    else:
        print("  every closed trade equal in entry bar, exit bar, side, entry and exit price")
    last = fills[-1]
    print(f"  kavora fills: {len(fills)}, the last a {last['side']} at bar {last['bar']} for {last['price']}"
          f" ({'open' if len(fills) == len(theirs) + 1 else 'closing'})")

    ref_curve = stats._equity_curve["Equity"].to_numpy()
    kav_curve = np.asarray(report["equity_curve"])
    if len(ref_curve) != len(kav_curve):
        ok = False
        print(f"  equity curves differ in length: reference {len(ref_curve)}, kavora {len(kav_curve)}")
    else:
        rel = np.abs(kav_curve - ref_curve) / np.abs(ref_curve)
        worst = int(np.argmax(rel))
        final = rel[-1]
        print(f"  final equity: reference {ref_curve[-1]:,.2f}, kavora {kav_curve[-1]:,.2f}, relative difference "
              f"{final:.2e}")
        print(f"  equity curves: largest relative difference {rel[worst]:.2e} at bar {worst}")
        if not final <= FINAL_EQUITY_TOLERANCE:
            ok = False
            print(f"  final equities further apart than {FINAL_EQUITY_TOLERANCE}")
    spec_report, spec_seconds = run_spec(GOOG, "GOOG")
    if kavora_trades(spec_fills(spec_report)) != ours:
        ok = False
        print("  load_spec(...).run trades differ from run_document's")
    else:
        print(f"  load_spec(...).run: the same {len(ours)} closed trades and {len(spec_report.fills)} fills, "
              f"{over_exposed(spec_report, GOOG)} over-exposed")
    print(f"  time: reference Backtest.run {ref_seconds:.3f} s ({len(GOOG) / ref_seconds:,.0f} bars/s), "
          f"kavora run_document {kav_seconds:.4f} s ({len(GOOG) / kav_seconds:,.0f} bars/s), "
          f"load_spec(...).run {spec_seconds:.4f} s ({len(GOOG) / spec_seconds:,.0f} bars/s)")
    return ok


def random_walk(n, seed=41):
    """n bars of a random walk in the log of the price whose steps carry
    half of the previous step, pulled back towards 100 by 1e-4 of the
    distance each bar: the prices stay within a few orders of magnitude, and
    the crossings pay their commission, so both accounts trade to the end.
    Opens one small step off the previous close; a one-minute DatetimeIndex."""
    rng = np.random.default_rng(seed)
    shocks = rng.normal(0.0, 0.01, n).tolist()
    logs, level, step = [], 0.0, 0.0
    for e in shocks:
        step = 0.5 * step + e
        level += step - 1e-4 * level
        logs.append(level)
    close = 100.0 * np.exp(logs)
    open_ = np.empty(n)
    open_[0] = 100.0
    open_[1:] = close[:-1] * np.exp(rng.normal(0.0, 0.002, n - 1))
    high = np.maximum(open_, close) * (1.0 + rng.uniform(0.0, 0.003, n))
    low = np.minimum(open_, close) * (1.0 - rng.uniform(0.0, 0.003, n))
    volume = rng.uniform(1000.0, 2000.0, n)
    index = pd.date_range("2020-01-01", periods=n, freq="min")
    return pd.DataFrame({"Open": open_, "High": high, "Low": low, "Close": close, "Volume": volume}, index=index)


def vectorbt_run(frame):
    """vectorbt on the same crossings, moving averages included, filled at
    the next open: a callable giving the portfolio, or None when vectorbt is
    not installed."""
    try:
        import vectorbt as vbt
    except ImportError:
        return None

    def run():
        close = frame["Close"]
        fast = vbt.MA.run(close, 10).ma
        slow = vbt.MA.run(close, 20).ma
        up = fast.vbt.crossed_above(slow).shift(1, fill_value=False)
        down = fast.vbt.crossed_below(slow).shift(1, fill_value=False)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return vbt.Portfolio.from_signals(close, entries=up, exits=down, short_entries=down, short_exits=up,
                                              price=frame["Open"], fees=RATE, init_cash=CASH)

    return run


def preset_beside_vectorbt(frame, expected_trades, rounds=ROUNDS):
    """The `ma_crossover("X", 10, 20)` preset's `Strategy.run` over the
    frame's columns as NumPy arrays (a paper wallet with the commission),
    its engine-only drive (`kavora._testing.drive_timed`: the same strategy
    and account as concrete types over snapshots made beforehand) and
    vectorbt (warm, after one compiling call), taken in turns `rounds` times
    so that a drift of the machine's speed slows all three alike. Medians in
    seconds (vectorbt None when absent) and whether the preset's trades are
    the document's."""
    bars = {k.lower(): frame[k].to_numpy() for k in ("Open", "High", "Low", "Close", "Volume")}
    vbt = vectorbt_run(frame)
    if vbt is not None:
        print(f"    vectorbt: {vbt().trades.count()} trades")
    runs, drives, vbts, same = [], [], [], True
    for _ in range(rounds):
        wallet = ta.PaperWallet(float(CASH))
        wallet.set_costs_for("X", COSTS)
        strategy = ta.ma_crossover("X", 10, 20)
        t0 = time.perf_counter()
        report = strategy.run(wallet, bars)
        runs.append(time.perf_counter() - t0)
        same = same and kavora_trades(spec_fills(report)) == expected_trades
        del report
        drives.append(hooks.drive_timed(ta.ma_crossover("X", 10, 20), bars, float(CASH), RATE)[0])
        if vbt is not None:
            t0 = time.perf_counter()
            vbt()
            vbts.append(time.perf_counter() - t0)
    median = lambda v: float(np.median(v)) if v else None
    return median(runs), median(drives), median(vbts), same


def time_synthetic(sizes):
    rows = []
    for n in sizes:
        frame = random_walk(n)
        print(f"random walk, {n:,} bars:")
        out, kav = run_kavora(frame, "X")
        # The same call around a strategy that trades once: reading the frame,
        # the metrics and the report's conversion, which the crossover pays too.
        _, floor = run_kavora(frame, "X", "buy_and_hold: {}", "auto")
        print(f"    kavora: {len(out['report']['fills'])} fills, final equity {out['report']['equity_curve'][-1]:.6g}")
        spec_report, spec = run_spec(frame, "X")
        same = kavora_trades(spec_fills(spec_report)) == kavora_trades(out["report"]["fills"])
        print(f"    load_spec(...).run: {len(spec_report.fills)} fills, "
              f"{'the same trades' if same else 'TRADES DIFFER from run_document'}")
        stats, ref = run_reference(frame)
        print(f"    reference: {len(stats._trades)} closed trades, final equity {stats['Equity Final [$]']:.6g}")
        ours, theirs = kavora_trades(out["report"]["fills"]), reference_trades(stats)
        first = next((i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b), None)
        if first is None and len(ours) == len(theirs):
            print("    every closed trade equal")
        else:
            at = first if first is not None else min(len(ours), len(theirs))
            print(f"    closed trades agree up to trade {at} of {len(theirs)}"
                  + (f": kavora {ours[at]}, reference {theirs[at]}" if first is not None else ""))
        run, drive, vbt, same = preset_beside_vectorbt(frame, ours)
        print(f"    ma_crossover preset: {'the same trades' if same else 'TRADES DIFFER from run_document'}")
        rows.append((n, kav, floor, spec, ref, run, drive, vbt))
    return rows


def print_table(rows):
    print()
    print(f"machine: {platform.processor() or platform.machine()}, {platform.python_implementation()} "
          f"{platform.python_version()}, {platform.system()} {platform.release()}")
    print()
    print("| bars | kavora run_document (s) | same call, buy_and_hold (s) | kavora bars/s "
          "| load_spec(...).run (s) | its bars/s "
          "| reference Backtest.run (s) | reference bars/s | ratio | ratio, load_spec(...).run |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for n, kav, floor, spec, ref, *_ in rows:
        print(f"| {n:,} | {kav:.3f} | {floor:.3f} | {n / kav:,.0f} | {spec:.3f} | {n / spec:,.0f} "
              f"| {ref:.2f} | {n / ref:,.0f} | {ref / kav:.0f}× | {ref / spec:.0f}× |")
    print()
    print(f"The preset beside vectorbt, in turns, median of {ROUNDS} (bars/s):")
    print()
    print("| bars | ma_crossover preset, Strategy.run | its engine-only drive | vectorbt from_signals "
          "| preset / vectorbt | preset / reference |")
    print("|---|---|---|---|---|---|")
    for n, _, _, _, ref, run, drive, vbt in rows:
        v = "– | –" if vbt is None else f"{n / vbt:,.0f} | {vbt / run:.2f}"
        print(f"| {n:,} | {n / run:,.0f} | {n / drive:,.0f} | {v} | {ref / run:.0f}× |")


def over_exposed(report, frame):
    """Fills after which the position's gross value, at the fill price,
    exceeds the equity there (1e-12 relative): the equity at the bar's close
    less the position's move from the fill price to that close."""
    closes, curve, units, count = frame["Close"].to_numpy(), report.equity_curve, 0.0, 0
    for f in report.fills:
        units += f.order.units if f.order.side == "buy" else -f.order.units
        equity = curve[f.bar] - units * (closes[f.bar] - f.order.price)
        count += abs(units) * f.order.price > equity * (1 + 1e-12)
    return count


def trust_walk(n=1_000_000, ceiling=1e300):
    """A fresh random walk, traded by both with cash so large that the
    reference's whole units round below 1e-8 of a position for the whole run:
    equal trades, the final equities and the over-exposed fills. kavora's
    curve scales with the cash, so a first run at 1e150 tells how far the
    equity climbs; the cash is the largest that keeps it below `ceiling`."""
    global CASH
    seed = int.from_bytes(__import__("os").urandom(4), "little")
    frame, kept = random_walk(n, seed), CASH
    try:
        CASH = 1e150
        probe, _ = run_spec(frame, "X")
        top, low = max(probe.equity_curve) / CASH, min(probe.equity_curve) / CASH
        CASH = cash = ceiling / max(top, 1.0)
        report, _ = run_spec(frame, "X")
        stats, _ = run_reference(frame)
    finally:
        CASH = kept
    rounding = frame["Close"].max() / (cash * low)
    print(f"random walk, {n:,} bars, seed {seed}: equity between {low:.3g} and {top:.3g} of the cash, "
          f"cash {cash:.3g}, a whole unit at most {rounding:.1e} of a position")
    ours, theirs = kavora_trades(spec_fills(report)), reference_trades(stats)
    ref, kav = float(stats["Equity Final [$]"]), report.equity_curve[-1]
    rel = abs(kav - ref) / abs(ref)
    print(f"  closed trades kavora {len(ours)}, reference "
          f"{len(theirs)}, {'all equal' if ours == theirs else 'TRADES DIFFER'}; final equity kavora {kav:.6g}, "
          f"reference {ref:.6g}, relative difference {rel:.2e}; fills over-exposed: {over_exposed(report, frame)}")
    return ours == theirs and rel <= 0.01


# The document, the builder and vectorbt on two rules, in turns -------------

RSI_DOCUMENT = """
long:
  enter: !lt {lhs: !rsi {period: 14}, rhs: 30}
  exit: !gt {lhs: !rsi {period: 14}, rhs: 70}
"""
RULE_ROUNDS = 7  # interleaved rounds of the rule table


class RsiRule(Strategy):
    """The RSI(14) rule in the `backtesting` package (Wilder's smoothing)."""
    period = 14

    def init(self):
        def rsi(close, n):
            delta = pd.Series(close).diff()
            up = delta.clip(lower=0.0).ewm(alpha=1.0 / n, adjust=False).mean()
            down = (-delta.clip(upper=0.0)).ewm(alpha=1.0 / n, adjust=False).mean()
            return (100.0 - 100.0 / (1.0 + up / down)).to_numpy()

        self.rsi = self.I(rsi, self.data.Close, self.period)

    def next(self):
        if not self.position and self.rsi[-1] < 30:
            self.buy()
        elif self.position and self.rsi[-1] > 70:
            self.position.close()


def rule_contestants(frame):
    """For each rule, the callables timed in turns: the document
    (`load_spec(...).run` over snapshots made beforehand), the builder
    (`Strategy.run` over the NumPy columns; the SMA rule with its exits, as
    the README writes it, and without), vectorbt's whole pipeline (the
    indicator, the signals and `from_signals`) and `from_signals` alone on
    signals computed beforehand. Each returns its fill or order count."""
    cols = {k.lower(): frame[k].to_numpy() for k in ("Open", "High", "Low", "Close", "Volume")}
    snaps = hooks.frame_snapshots(frame, "X")

    def paper():
        w = ta.PaperWallet(float(CASH))
        w.set_costs_for("X", COSTS)
        return w

    def document(text):
        spec = ta.load_spec(f"root: X\n{text}", kind="single")
        return lambda: len(spec.run(paper(), snaps).fills)

    def builder(strategy):
        return lambda: len(strategy.run(paper(), cols).fills)

    close = ta.close()
    fast, slow, rsi = ta.sma(close, 10), ta.sma(close, 20), ta.rsi(close, 14)
    sma_builder = (ta.Strategy("X").long_on(fast.crosses_above(slow), fast.crosses_below(slow))
                   .short_on(fast.crosses_below(slow), fast.crosses_above(slow)))
    sma_no_exits = ta.Strategy("X").long_on(fast.crosses_above(slow)).short_on(fast.crosses_below(slow))
    rsi_builder = ta.Strategy("X").long_on(rsi < 30.0, rsi > 70.0)
    out = {
        "sma": {"document": document(DOCUMENT), "builder": builder(sma_builder),
                "builder, no exits": builder(sma_no_exits)},
        "rsi": {"document": document(RSI_DOCUMENT), "builder": builder(rsi_builder)},
    }
    try:
        import vectorbt as vbt
    except ImportError:
        return out
    price, close_s = frame["Open"], frame["Close"]

    def sma_signals():
        f = vbt.MA.run(close_s, 10).ma
        s = vbt.MA.run(close_s, 20).ma
        up = f.vbt.crossed_above(s).shift(1, fill_value=False)
        down = f.vbt.crossed_below(s).shift(1, fill_value=False)
        return dict(entries=up, exits=down, short_entries=down, short_exits=up)

    def rsi_signals():
        r = vbt.RSI.run(close_s, 14, ewm=True).rsi
        return dict(entries=(r < 30).shift(1, fill_value=False), exits=(r > 70).shift(1, fill_value=False))

    def portfolio(signals):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return vbt.Portfolio.from_signals(close_s, price=price, fees=RATE, init_cash=CASH, **signals)

    for rule, signals in (("sma", sma_signals), ("rsi", rsi_signals)):
        ready = signals()
        out[rule]["vectorbt"] = lambda s=signals: portfolio(s()).orders.count()
        out[rule]["from_signals alone"] = lambda r=ready: portfolio(r).orders.count()
    return out


def reference_seconds(frame, strategy):
    bt = Backtest(frame, strategy, cash=CASH, commission=RATE, trade_on_close=False)
    with warnings.catch_warnings(), contextlib.redirect_stderr(io.StringIO()):
        warnings.simplefilter("ignore")
        t0 = time.perf_counter()
        stats = bt.run()
        return time.perf_counter() - t0, len(stats._trades)


def rule_table(sizes, rounds=RULE_ROUNDS, reference=True):
    """The two rules at each size: every contestant once per round, the
    rounds interleaved so a drift of the machine's speed slows all alike
    (each callable is called once before, to compile and warm). Medians in
    bars/s, and the `backtesting` package's one run beside them."""
    rows = []
    for n in sizes:
        frame = random_walk(n)
        contestants = rule_contestants(frame)
        counts = {(rule, name): f() for rule, fs in contestants.items() for name, f in fs.items()}
        times = {key: [] for key in counts}
        loads = [open("/proc/loadavg").read().split()[0]]
        for _ in range(rounds):
            for rule, fs in contestants.items():
                for name, f in fs.items():
                    t0 = time.perf_counter()
                    f()
                    times[(rule, name)].append(time.perf_counter() - t0)
        loads.append(open("/proc/loadavg").read().split()[0])
        refs = {}
        if reference:
            for rule, cls in (("sma", SmaCross), ("rsi", RsiRule)):
                refs[rule] = reference_seconds(frame, cls)
        for rule in contestants:
            rate = {name: n / float(np.median(times[(rule, name)])) for name in contestants[rule]}
            rows.append((n, rule, rate, {name: counts[(rule, name)] for name in contestants[rule]}, refs.get(rule),
                         loads))
    return rows


def print_rule_table(rows, rounds=RULE_ROUNDS):
    print()
    print(f"The document, the builder and vectorbt, in turns, median of {rounds} (M bars/s):")
    print()
    print("| rule | bars | document | builder | builder, no exits | vectorbt, signals + from_signals "
          "| from_signals alone | document / vectorbt | builder / document | backtesting (bars/s) "
          "| document / backtesting | load average |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    names = {"sma": "SMA(10, 20) stop and reverse", "rsi": "RSI(14) < 30 enter, > 70 exit"}
    for n, rule, rate, counts, ref, loads in rows:
        m = lambda k: f"{rate[k] / 1e6:.2f}" if k in rate else "–"
        vbt = rate.get("vectorbt")
        ratio = f"{rate['document'] / vbt:.2f}" if vbt else "–"
        refcell = f"{n / ref[0]:,.0f} | {ref[0] * rate['document'] / n:.0f}×" if ref else "– | –"
        print(f"| {names[rule]} | {n:,} | {m('document')} | {m('builder')} | {m('builder, no exits')} | {m('vectorbt')} "
              f"| {m('from_signals alone')} | {ratio} | {rate['builder'] / rate['document']:.2f} | {refcell} "
              f"| {loads[0]}–{loads[1]} |")
    print()
    for n, rule, rate, counts, ref, loads in rows:
        extra = f", backtesting {ref[1]} trades" if ref else ""
        print(f"  {rule} at {n:,}: fills/orders {counts}{extra}")
    same = all(r[3]["document"] == r[3]["builder"] for r in rows)
    print(f"  document and builder fill counts {'equal' if same else 'DIFFER'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bars", type=int, nargs="*", default=[100_000, 1_000_000],
                        help="synthetic bar counts to time (default: 100000 1000000; none to skip)")
    parser.add_argument("--walk", type=int, default=1_000_000,
                        help="bars of the fresh random walk traded with up to 1e300 of cash (default 10^6; 0 to skip)")

    parser.add_argument("--rules-only", action="store_true",
                        help="only the table of the two rules (document, builder, vectorbt, backtesting)")
    parser.add_argument("--no-reference", action="store_true", help="leave the backtesting package out of the rule table")
    args = parser.parse_args()
    if args.rules_only:
        print_rule_table(rule_table(args.bars or [100_000, 1_000_000], reference=not args.no_reference))
        return 0
    ok = compare_goog()
    print()
    if args.walk:
        ok = trust_walk(args.walk) and ok
        print()
    if args.bars:
        print_table(time_synthetic(args.bars))
        print_rule_table(rule_table(args.bars))
    if not ok:
        print("\nthe two backtests disagree", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
