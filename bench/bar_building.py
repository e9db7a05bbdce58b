"""The bar-building step beside the run it feeds: every way the module offers
to turn frames into the bar list a document runs on, timed against the run of
that document over the bars made.

- One symbol, 10^6 rows (a random walk, an integer `time` column in
  milliseconds): the SMA(10, 20) crossover document (`load_spec(...).run` on a
  paper wallet).
- 500 symbols, 2,520 rows each: a top-10 / bottom-10 basket document (score:
  close less its 60-bar SMA, 5 % a side, rebalanced every bar).

The ways, each from the frame(s) to the list handed to `run`:

- `itertuples`: one `Snapshot({sym: Atom(Candle(...), time=...)})` per row from
  `frame.itertuples()` (the old README examples);
- `dict of Candle`: one `{sym: Candle}` dict per row from the columns as lists
  (`map(ta.Candle, ...)`), converted by the run itself;
- `dict of Atom`: the same with `Atom(candle, time=t)`, so the bars keep their
  times;
- `Snapshot per row`: `ta.Snapshot` of each such dict;
- `from_frames`: `ta.Snapshot.from_frames({sym: frame})`.

A way's "run" column is the document's run over its own list (a dict list is
converted inside the run, so the conversion is timed there). Median of
`--rounds` interleaved rounds (5 by default), wall-clock seconds; each round
builds every way afresh.

    PYTHONPATH=build/release/python python3 bench/bar_building.py [--rounds 5] [--rows 1000000] [--quick]

`--quick` leaves out the `itertuples` way (seconds a round at 10^6 rows).
`--memory N` instead builds N one-symbol bars with `from_frames` once and
prints the resident memory before, with the bars, and after they are freed.
"""
import argparse
import gc
import statistics
import time

import numpy as np
import pandas as pd

import kavora as ta
from run_digest import SMA_CROSS

SMA = "root: S\n" + SMA_CROSS.lstrip("\n")
BASKET = """selection: !top_bottom { longs: 10, shorts: 10 }
score: !sub { lhs: !close, rhs: !sma { period: 60 } }
sizing: !value 0.05
"""
COLUMNS = ("open", "high", "low", "close", "volume")


def walk(rows, seed):
    """A random walk of `rows` bars with an integer millisecond `time` column."""
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, rows)))
    open_ = np.empty(rows)
    open_[0] = 100.0
    open_[1:] = close[:-1]
    high = np.maximum(open_, close) * (1.0 + rng.uniform(0.0, 0.003, rows))
    low = np.minimum(open_, close) * (1.0 - rng.uniform(0.0, 0.003, rows))
    time_ms = 1_600_000_000_000 + 60_000 * np.arange(rows, dtype=np.int64)
    return pd.DataFrame({"time": time_ms, "open": open_, "high": high, "low": low, "close": close,
                         "volume": rng.uniform(1000.0, 2000.0, rows)})


def lists(frame):
    return [frame[k].tolist() for k in COLUMNS], frame["time"].tolist()


def ways(frames, with_itertuples):
    """name -> a callable building the bar list from `frames` (symbol -> frame)."""
    C, A, S = ta.Candle, ta.Atom, ta.Snapshot
    syms = list(frames)

    def itertuples():
        if len(syms) == 1:
            (sym, frame), = frames.items()
            return [S({sym: A(C(r.open, r.high, r.low, r.close, r.volume), time=int(r.time))})
                    for r in frame.itertuples()]
        rows = [f.itertuples() for f in frames.values()]
        return [S({sym: A(C(r.open, r.high, r.low, r.close, r.volume), time=int(r.time))
                   for sym, r in zip(syms, bar)}) for bar in zip(*rows)]

    def dict_of_candle():
        if len(syms) == 1:
            (sym, frame), = frames.items()
            cols, _ = lists(frame)
            return [{sym: c} for c in map(C, *cols)]
        per = [list(map(C, *lists(f)[0])) for f in frames.values()]
        return [dict(zip(syms, bar)) for bar in zip(*per)]

    def dict_of_atom():
        if len(syms) == 1:
            (sym, frame), = frames.items()
            cols, times = lists(frame)
            return [{sym: A(c, time=t)} for c, t in zip(map(C, *cols), times)]
        per = []
        for f in frames.values():
            cols, times = lists(f)
            per.append([A(c, time=t) for c, t in zip(map(C, *cols), times)])
        return [dict(zip(syms, bar)) for bar in zip(*per)]

    def snapshot_per_row():
        return list(map(S, dict_of_atom()))

    out = {}
    if with_itertuples:
        out["itertuples"] = itertuples
    out["dict of Candle"] = dict_of_candle
    out["dict of Atom"] = dict_of_atom
    out["Snapshot per row"] = snapshot_per_row
    if hasattr(S, "from_frames"):  # not in builds before it
        out["from_frames"] = lambda: S.from_frames(frames)
    return out


def timed(f):
    gc.collect()
    t0 = time.perf_counter()
    out = f()
    return out, time.perf_counter() - t0


def measure(label, frames, document, cash, rounds, with_itertuples):
    spec = ta.load_spec(document)
    built = ways(frames, with_itertuples)
    build = {name: [] for name in built}
    run = {name: [] for name in built}
    fills = {}
    for _ in range(rounds):
        for name, make in built.items():
            bars, seconds = timed(make)
            build[name].append(seconds)
            report, seconds = timed(lambda: spec.run(ta.PaperWallet(cash), bars))
            run[name].append(seconds)
            fills[name] = len(report.fills)
            del bars, report
    base = statistics.median(run["from_frames" if "from_frames" in run else "Snapshot per row"])
    print(f"\n{label}: median of {rounds} rounds, seconds; run = the document's run over that list")
    print("| way | build (s) | run (s) | build / run over Snapshot objects | fills |")
    print("|---|---|---|---|---|")
    for name in built:
        b, r = statistics.median(build[name]), statistics.median(run[name])
        print(f"| {name} | {b:.3f} | {r:.3f} | {b / base:.2f} | {fills[name]} |")
    if len(set(fills.values())) != 1:
        raise SystemExit("the ways disagree on the fills")


def rss_mib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS")) / 1024


def memory(rows):
    frames = {"S": walk(rows, 7)}
    gc.collect()
    before = rss_mib()
    bars = ta.Snapshot.from_frames(frames)
    held = rss_mib()
    del bars
    gc.collect()
    after = rss_mib()
    print(f"{rows:,} bars: RSS {before:.0f} MiB before, {held:.0f} MiB with the bars "
          f"({(held - before) * 2**20 / rows:.0f} B a bar), {after:.0f} MiB once freed ({after - before:+.0f} MiB)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--symbols", type=int, default=500)
    p.add_argument("--wide-rows", type=int, default=2520)
    p.add_argument("--quick", action="store_true")
    p.add_argument("--memory", type=int, metavar="N")
    a = p.parse_args()
    if a.memory:
        return memory(a.memory)
    print(f"load average {open('/proc/loadavg').read().split()[:3]}")
    measure(f"1 symbol x {a.rows:,} rows (SMA(10, 20) document)", {"S": walk(a.rows, 7)}, SMA, 10_000.0,
            a.rounds, not a.quick)
    wide = {f"S{i:03d}": walk(a.wide_rows, 100 + i) for i in range(a.symbols)}
    measure(f"{a.symbols} symbols x {a.wide_rows:,} rows (top-10 / bottom-10 basket document)", wide, BASKET,
            1_000_000.0, a.rounds, not a.quick)


if __name__ == "__main__":
    main()
