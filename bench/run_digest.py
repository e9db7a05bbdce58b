"""A digest of document and builder runs: every fill, every bit of every
equity curve and every saved state, over the sample bars, GOOG and random
walks, so that a change meant to leave results alone can be checked against
the commit it started from.

    PYTHONPATH=build/release/python python3 bench/run_digest.py > before.txt
    ... change, rebuild ...
    PYTHONPATH=build/release/python python3 bench/run_digest.py > after.txt
    diff before.txt after.txt

One line per run (its name and the SHA-256 of what it gave), then the count
and the digest of all of them. Besides the digests it checks that every run
resumed at a cut (random cuts, and cuts at multiples of 4096 and their
neighbours) equals the whole run bit for bit, and that the Python-built
rules give the document's fills and curve; a failure is printed and the exit
status is 1.
"""
import hashlib
import pathlib
import random
import sys

import numpy as np
import pandas as pd

import kavora as ta
import kavora._testing as hooks

ROOT = pathlib.Path(__file__).resolve().parent.parent
RATE = 0.002
COSTS = {"commission": {"percentage": {"rate": RATE}}}
FUNDS = 100_000.0

SMA_CROSS = """
long:
  enter: !crosses_above {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
  exit: !crosses_below {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
short:
  enter: !crosses_below {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
  exit: !crosses_above {lhs: !sma {period: 10}, rhs: !sma {period: 20}}
"""
RSI_RULE = """
long:
  enter: !lt {lhs: !rsi {period: 14}, rhs: 30}
  exit: !gt {lhs: !rsi {period: 14}, rhs: 70}
"""
# Signals that read the book and the position beside ones that read only the bars.
BOOK_RULE = """
long:
  enter: !and {lhs: !crosses_above {lhs: !ema {period: 8}, rhs: !sma {period: 30}}, rhs: !lt {lhs: !drawdown {}, rhs: 0.3}}
  exit: !crosses_below {lhs: !close, rhs: !ema {period: 8}}
  stop_loss: !mul {lhs: !entry, rhs: 0.95}
short:
  enter: !crosses_below {lhs: !ema {period: 8}, rhs: !sma {period: 30}}
  exit: !gt {lhs: !trade_pnl {}, rhs: 500}
sizing: !drawdown_throttle {max_drawdown: 0.25}
"""
MIXED_RULE = """
long:
  enter: !and {lhs: !gt {lhs: !close, rhs: !sma {period: 50}}, rhs: !lt {lhs: !rsi {period: 7}, rhs: 40}}
  exit: !or {lhs: !gt {lhs: !rsi {period: 7}, rhs: 65}, rhs: !lt {lhs: !close, rhs: !sub {lhs: !sma {period: 50}, rhs: !atr {period: 14}}}}
short:
  enter: !and {lhs: !lt {lhs: !close, rhs: !sma {period: 50}}, rhs: !gt {lhs: !rsi {period: 7}, rhs: 60}}
  exit: !lt {lhs: !rsi {period: 7}, rhs: 35}
sizing: !value 0.5
"""
DOCUMENTS = {"sma_cross": SMA_CROSS, "rsi": RSI_RULE, "book": BOOK_RULE, "mixed": MIXED_RULE}


def bits(x):
    return float(x).hex()


def fill_text(bar, f):
    return (f"{bar}|{f['symbol']}|{f['side']}|{bits(f['units'])}|{bits(f['price'])}|{f['kind']}|{f['id']}|"
            f"{bits(f['commission'])}|{bits(f['requested_units'])}")


def report_text(report):
    """Everything of a run_document report, floats by their bits."""
    parts = [f"initial {bits(report['initial_equity'])}", f"ruin {report['ruin_bar']}",
             f"carry {report['carry_coverage']}", f"rejections {report['rejections']!r}"]
    parts += [fill_text(f["bar"], f) for f in report["fills"]]
    parts.append(np.asarray(report["equity_curve"], dtype=np.float64).tobytes().hex())
    return "\n".join(parts)


def object_report_text(report):
    """The same of a RunReport object (load_spec(...).run, Strategy.run)."""
    fills = [{"bar": f.bar, "symbol": f.order.symbol, "side": f.order.side, "units": f.order.units,
              "price": f.order.price, "kind": f.order.kind, "id": f.order.id, "commission": f.order.commission,
              "requested_units": f.order.requested_units} for f in report.fills]
    return report_text({"initial_equity": report.initial_equity, "ruin_bar": report.ruin_bar,
                        "carry_coverage": report.carry_coverage, "rejections": [repr(r) for r in report.rejections],
                        "fills": fills, "equity_curve": report.equity_array})


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def random_walk(n, seed):
    rng = np.random.default_rng(seed)
    steps = rng.normal(0.0, 0.01, n)
    close = 100.0 * np.exp(np.cumsum(steps) - 1e-3 * np.arange(n) * rng.uniform(-1, 1))
    open_ = np.empty(n)
    open_[0] = 100.0
    open_[1:] = close[:-1] * np.exp(rng.normal(0.0, 0.002, n - 1))
    high = np.maximum(open_, close) * (1.0 + rng.uniform(0.0, 0.004, n))
    low = np.minimum(open_, close) * (1.0 - rng.uniform(0.0, 0.004, n))
    volume = rng.uniform(1000.0, 2000.0, n)
    return pd.DataFrame({"open": open_, "high": high, "low": low, "close": close, "volume": volume})


def datasets():
    sample = pd.read_csv(ROOT / "examples" / "data" / "sample_daily.csv")
    out = {"sample": sample[["open", "high", "low", "close", "volume"]].reset_index(drop=True)}
    try:
        from backtesting.test import GOOG
        goog = GOOG.rename(columns=str.lower)[["open", "high", "low", "close", "volume"]].astype(float)
        out["goog"] = goog.reset_index(drop=True)
    except ImportError:
        print("backtesting not installed: GOOG left out", file=sys.stderr)
    for seed, n in ((1, 3000), (2, 9000), (3, 12500)):
        out[f"walk{seed}"] = random_walk(n, seed)
    return out


def columns(frame):
    return {k: frame[k].to_numpy(dtype=np.float64) for k in ("open", "high", "low", "close", "volume")}


def run_doc(text, frame, **kw):
    return hooks.run_document(text, frame, symbol="X", kind="single", funds=FUNDS, costs=COSTS, **kw)


def wallet():
    w = ta.PaperWallet(FUNDS)
    w.set_costs_for("X", COSTS)
    return w


def builders():
    """Python-built strategies: the document rules written with the builder."""
    close = ta.close()
    fast, slow = ta.sma(close, 10), ta.sma(close, 20)
    rsi = ta.rsi(close, 14)
    out = {
        "sma_cross": ta.Strategy("X").long_on(fast.crosses_above(slow), fast.crosses_below(slow))
        .short_on(fast.crosses_below(slow), fast.crosses_above(slow)),
        "sma_cross_fresh": ta.Strategy("X")
        .long_on(ta.sma(close, 10).crosses_above(ta.sma(close, 20)), ta.sma(close, 10).crosses_below(ta.sma(close, 20)))
        .short_on(ta.sma(close, 10).crosses_below(ta.sma(close, 20)), ta.sma(close, 10).crosses_above(ta.sma(close, 20))),
        "sma_cross_no_exits": ta.Strategy("X").long_on(fast.crosses_above(slow)).short_on(fast.crosses_below(slow)),
        "rsi": ta.Strategy("X").long_on(rsi < 30.0, rsi > 70.0),
        "preset": ta.ma_crossover("X", 10, 20),
    }
    return out


def main():
    rng = random.Random(20261217)
    lines, failures = [], []
    sets = datasets()

    def record(name, text):
        lines.append(f"{name} {digest(text)}")

    for dname, frame in sets.items():
        n = len(frame)
        snaps = hooks.frame_snapshots(frame, "X")
        for doc_name, doc in DOCUMENTS.items():
            whole = run_doc(doc, frame)
            base = f"{dname}/{doc_name}"
            record(f"{base}/run_document", report_text(whole["report"]) + "\n" + whole["state"])
            spec = ta.load_spec("root: X\n" + doc, kind="single")
            record(f"{base}/load_spec.run", object_report_text(spec.run(wallet(), snaps)))
            listed = run_doc(doc, list(snaps))
            if report_text(listed["report"]) != report_text(whole["report"]) or listed["state"] != whole["state"]:
                failures.append(f"{base}: snapshots and columns differ")
            warm = rng.randrange(0, min(n, 600))
            w = run_doc(doc, frame, warm_up=warm)
            record(f"{base}/warm_up", report_text(w["report"]) + "\n" + w["state"])
            # Resumes: random cuts and cuts at and beside multiples of 4096.
            cuts = sorted({rng.randrange(1, n) for _ in range(3)} | {c for c in (4095, 4096, 4097, 8192) if c < n})
            for cut in cuts:
                first = run_doc(doc, frame.iloc[:cut].reset_index(drop=True))
                second = run_doc(doc, frame.iloc[cut:].reset_index(drop=True), resume=first["state"])
                joined = dict(whole["report"])
                joined_fills = first["report"]["fills"] + [dict(f, bar=f["bar"] + cut)
                                                           for f in second["report"]["fills"]]
                curve = list(first["report"]["equity_curve"]) + list(second["report"]["equity_curve"])
                same = ([fill_text(f["bar"], f) for f in joined_fills]
                        == [fill_text(f["bar"], f) for f in whole["report"]["fills"]]
                        and np.asarray(curve).tobytes() == np.asarray(whole["report"]["equity_curve"]).tobytes()
                        and second["state"] == whole["state"])
                if not same:
                    failures.append(f"{base}: resumed at {cut} differs from the whole run")
                record(f"{base}/resume@{cut}", report_text(second["report"]) + "\n" + second["state"])
                del joined
        cols = columns(frame)
        for bname, strategy in builders().items():
            report = strategy.run(wallet(), cols)
            record(f"{dname}/builder/{bname}", object_report_text(report))
        # The builder and the document give the same fills and curve.
        for bname, doc_name in (("sma_cross", "sma_cross"), ("sma_cross_fresh", "sma_cross"), ("rsi", "rsi")):
            a = object_report_text(builders()[bname].run(wallet(), cols)).split("\n")[4:]
            b = object_report_text(ta.load_spec("root: X\n" + DOCUMENTS[doc_name], kind="single").run(wallet(), snaps))
            if a != b.split("\n")[4:]:
                failures.append(f"{dname}: builder {bname} differs from document {doc_name}")

    for line in lines:
        print(line)
    print(f"runs {len(lines)}")
    print(f"all {digest(chr(10).join(lines))}")
    for f in failures:
        print("FAIL", f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
