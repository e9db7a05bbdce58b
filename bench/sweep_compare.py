"""The SMA-crossover grid of every pair 2 <= FAST < SLOW <= 101 (4,950
points) in kavora's `optimize` and in vectorbt, side by side.

kavora sweeps examples/ma_cross.yaml over 99 subgrids
`{"FAST": f, "SLOW": f"{f+1}..101"}`, filling at the next open with a 0.2 %
commission on 10,000,000 of cash, every one of the 68 metrics computed
(`metric_names` unset). vectorbt runs the same grid as `MA.run_combs` over
the windows 2..101, the crossings shifted one bar, `Portfolio.from_signals`
at the next open with the same fee, then the total return and Sharpe ratio
of every column; it is warm (one compiling call on a short series first).
The bars are backtest_compare.py's random walk, made into `Snapshot`
objects (kavora) or a price Series (vectorbt) before the clock starts.

Each case runs in a fresh process and reports its wall time, pair-bars per
second and peak RSS (VmHWM), with the load average beside it:

- both tools on 10^4 and 10^5 bars (vectorbt's 10^5 case needs about 13 GB
  and is skipped, with a note, when less memory is available);
- kavora with `jobs` = 1, 2, 4, 8 and every core on both sizes, each run
  printing a digest of every row (values and metric bits), which must be
  the same for every thread count;
- kavora's peak RSS for 495, 1,485 and 4,950 pairs on 10^5 bars;
- five sampled pairs, kavora's fill counts against vectorbt's orders.

    PYTHONPATH=build/release/python python3 bench/sweep_compare.py
    PYTHONPATH=build/release/python python3 bench/sweep_compare.py --bars 10000 --skip-vectorbt

Exits with status 1 when the digests differ across thread counts or a
sampled pair's fill count differs from vectorbt's.
"""
import argparse
import hashlib
import json
import os
import pathlib
import struct
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
DOC = (HERE.parent / "examples" / "ma_cross.yaml").read_text()
CASH = 10_000_000.0
RATE = 0.002
COSTS = {"commission": {"percentage": {"rate": RATE}}}
SYMBOL = "SAMPLE"
LO, HI = 2, 101
SAMPLED = [(2, 3), (5, 50), (10, 20), (33, 77), (100, 101)]
VECTORBT_BYTES_PER_PAIR_BAR = 26  # 12.5 GB for 4,950 pairs on 10^5 bars, as reported; a smaller run's peak scales it


def all_pairs():
    return [(f, s) for f in range(LO, HI) for s in range(f + 1, HI + 1)]


def grid_for(keep):
    """The 99 subgrids; with `keep` (pair index -> bool) each SLOW axis is
    the listed values of the kept pairs."""
    if keep is None:
        return [{"FAST": f, "SLOW": f"{f + 1}..{HI}"} for f in range(LO, HI)]
    by_fast = {}
    for i, (f, s) in enumerate(all_pairs()):
        if keep(i):
            by_fast.setdefault(f, []).append(s)
    return [{"FAST": f, "SLOW": slows} for f, slows in by_fast.items()]


VECTORBT_PART_HI = 33  # the windows of vectorbt's partial grid when the whole one does not fit
SUBSETS = {4950: None, 1485: lambda i: i % 10 in (0, 3, 6), 495: lambda i: i % 10 == 0}


def peak_rss_mb():
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024.0
    return float("nan")


def load_average():
    return pathlib.Path("/proc/loadavg").read_text().split()[0]


def mem_available_gb():
    for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) / 1024.0 / 1024.0
    return 0.0


def walk(n):
    sys.path.insert(0, str(HERE))
    from backtest_compare import random_walk

    return random_walk(n)


def row_digest(sweep):
    h = hashlib.sha256()
    for row in sweep:
        h.update(json.dumps(row.values, sort_keys=True).encode())
        for key, value in row.metrics.items():
            h.update(key.encode())
            h.update(b"-" if value is None else struct.pack("<d", value))
    return h.hexdigest()[:16]


def case_kavora(bars, jobs, pairs):
    import kavora as ta

    frame = walk(bars)
    snaps = [ta.Snapshot({SYMBOL: ta.Atom(ta.Candle(o, h, l, c, v))})
             for o, h, l, c, v in zip(frame["Open"], frame["High"], frame["Low"], frame["Close"], frame["Volume"])]
    grid = grid_for(SUBSETS[pairs])
    load = load_average()
    t0 = time.perf_counter()
    sweep = ta.optimize(DOC, snaps, grid=grid, cash=CASH, costs=COSTS, jobs=jobs)
    seconds = time.perf_counter() - t0
    fills = {}
    for row in sweep:
        key = (row.values["FAST"], row.values["SLOW"])
        if key in SAMPLED:
            fills[f"{key[0]},{key[1]}"] = int(row.metrics["trades.total_fills"])
    return {"tool": "kavora", "bars": bars, "jobs": jobs, "pairs": len(sweep), "seconds": seconds,
            "rss_mb": peak_rss_mb(), "load": load, "digest": row_digest(sweep), "fills": fills}


def vectorbt_grid(vbt, close, open_, hi=HI):
    import warnings

    import numpy as np

    fast, slow = vbt.MA.run_combs(close, window=np.arange(LO, hi + 1), r=2, short_names=["fast", "slow"])
    up = fast.ma_crossed_above(slow).shift(1, fill_value=False)
    down = fast.ma_crossed_below(slow).shift(1, fill_value=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pf = vbt.Portfolio.from_signals(close, entries=up, exits=down, short_entries=down, short_exits=up,
                                        price=open_, fees=RATE, init_cash=CASH, freq="1min")
        # The Sharpe ratio from the returns: `pf.sharpe_ratio()` builds its whole
        # statistics pipeline first and takes several times as long.
        return pf, pf.total_return(), pf.returns().vbt.returns(freq="1min").sharpe_ratio()


def case_vectorbt(bars, hi=HI):
    """vectorbt's grid; with `hi` below 101 over the windows 2..hi only."""
    import vectorbt as vbt

    frame = walk(bars)
    warm = frame.iloc[:300]
    vectorbt_grid(vbt, warm["Close"], warm["Open"], hi)  # compiles the kernels
    close, open_ = frame["Close"], frame["Open"]
    load = load_average()
    t0 = time.perf_counter()
    pf, total, sharpe = vectorbt_grid(vbt, close, open_, hi)
    seconds = time.perf_counter() - t0
    orders = pf.orders.count()
    fills = {}
    for f, s in SAMPLED:
        if s <= hi:
            fills[f"{f},{s}"] = int(orders[(f, s)])
    return {"tool": "vectorbt", "bars": bars, "jobs": None, "pairs": int(total.shape[0]), "seconds": seconds,
            "rss_mb": peak_rss_mb(), "load": load, "fills": fills}


def run_case(args):
    """One case in a fresh process; its result (or a note) as a dict."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")  # no spinning BLAS threads beside the sweep
    out = subprocess.run([sys.executable, __file__, "--case", json.dumps(args)], capture_output=True, text=True,
                         env=env)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1] if out.stderr.strip() else f"exit {out.returncode}",
                **args}
    return json.loads(out.stdout.strip().splitlines()[-1])


def show(r):
    if "error" in r:
        print(f"  {r}")
        return
    jobs = "" if r["tool"] != "kavora" else f" jobs={r['jobs'] or 'all'}"
    rate = r["pairs"] * r["bars"] / r["seconds"]
    print(f"  {r['tool']}{jobs}: {r['pairs']} pairs x {r['bars']:,} bars in {r['seconds']:.2f} s "
          f"({rate:.3g} pair-bars/s), peak RSS {r['rss_mb']:,.0f} MB, load {r['load']}"
          + (f", digest {r['digest']}" if "digest" in r else ""), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--case", help=argparse.SUPPRESS)
    parser.add_argument("--bars", type=int, nargs="*", default=[10_000, 100_000])
    parser.add_argument("--jobs", type=int, nargs="*", default=[1, 2, 4, 8, 0], help="0: every core")
    parser.add_argument("--skip-vectorbt", action="store_true")
    parser.add_argument("--skip-memory", action="store_true")
    args = parser.parse_args()
    if args.case:
        spec = json.loads(args.case)
        result = case_kavora(spec["bars"], spec["jobs"], spec["pairs"]) if spec["tool"] == "kavora" \
            else case_vectorbt(spec["bars"], spec.get("hi", HI))
        print(json.dumps(result))
        return 0

    ok = True
    summary = []
    vectorbt_per_bar = None  # bytes per bar of vectorbt's peak, once a run has measured it
    for bars in sorted(args.bars):
        print(f"{bars:,} bars:", flush=True)
        kav = run_case({"tool": "kavora", "bars": bars, "jobs": None, "pairs": 4950})
        show(kav)
        vb = None
        if not args.skip_vectorbt:
            per_bar = vectorbt_per_bar or VECTORBT_BYTES_PER_PAIR_BAR * 4950
            need = per_bar * bars / 2**30 + 1.0
            free = mem_available_gb()
            if free < need:
                print(f"  vectorbt skipped: it needs about {need:.0f} GB here, {free:.1f} GB is available")
                # The windows 2..33 (496 pairs, a tenth of the grid), its time scaled to the whole grid.
                part = VECTORBT_PART_HI
                part_pairs = (part - LO + 1) * (part - LO) // 2
                if free >= need * part_pairs / 4950 + 1.0:
                    vp = run_case({"tool": "vectorbt", "bars": bars, "hi": part})
                    show(vp)
                    if "error" not in vp:
                        vb = dict(vp, seconds=vp["seconds"] * 4950 / vp["pairs"], rss_mb=vp["rss_mb"],
                                  scaled=vp["pairs"])
                        print(f"  vectorbt, scaled to 4950 pairs: {vb['seconds']:.1f} s")
            else:
                vb = run_case({"tool": "vectorbt", "bars": bars})
                show(vb)
                if "error" not in vb:
                    vectorbt_per_bar = vb["rss_mb"] * 2**20 / bars
        scaling = []
        for jobs in args.jobs:
            r = run_case({"tool": "kavora", "bars": bars, "jobs": jobs or None, "pairs": 4950})
            show(r)
            scaling.append(r)
        digests = {r.get("digest") for r in scaling + [kav]}
        if len(digests) != 1:
            ok = False
            print(f"  ROW DIGESTS DIFFER across thread counts: {sorted(map(str, digests))}")
        else:
            print(f"  row digest {digests.pop()} for every jobs")
        if vb and "fills" in vb and "fills" in kav:
            same = all(kav["fills"].get(k) == v for k, v in vb["fills"].items())
            ok = ok and same
            print(f"  sampled fills: kavora {kav['fills']}, vectorbt {vb['fills']}: "
                  f"{'equal' if same else 'DIFFERENT'}")
        summary.append((bars, kav, vb, scaling))

    memory = []
    if not args.skip_memory:
        bars = max(args.bars)
        print(f"peak RSS by grid size, {bars:,} bars, every core:")
        for pairs in (495, 1485, 4950):
            r = run_case({"tool": "kavora", "bars": bars, "jobs": None, "pairs": pairs})
            show(r)
            memory.append(r)

    print()
    print("| bars | kavora `optimize`, all cores | vectorbt grid | vectorbt / kavora | kavora peak RSS "
          "| vectorbt peak RSS | load |")
    print("|---|---|---|---|---|---|---|")
    for bars, kav, vb, _ in summary:
        if "error" in kav:
            continue
        have = vb and "error" not in vb
        cells = [f"{bars:,}", f"{kav['seconds']:.2f} s",
                 (f"{vb['seconds']:.1f} s (scaled from {vb['scaled']} pairs)" if "scaled" in vb
                  else f"{vb['seconds']:.2f} s") if have else "skipped",
                 f"{vb['seconds'] / kav['seconds']:.1f}×" if have else "–",
                 f"{kav['rss_mb']:,.0f} MB",
                 (f"{vb['rss_mb']:,.0f} MB ({vb['scaled']} pairs)" if "scaled" in vb else f"{vb['rss_mb']:,.0f} MB")
                 if have else "–",
                 kav["load"] + (" / " + vb["load"] if have else "")]
        print("| " + " | ".join(cells) + " |")
    print()
    print("| bars | jobs | wall time | speed-up | pair-bars/s | load |")
    print("|---|---|---|---|---|---|")
    for bars, _, _, scaling in summary:
        base = next((r["seconds"] for r in scaling if r.get("jobs") == 1 and "error" not in r), None)
        for r in scaling:
            if "error" in r:
                continue
            up = f"{base / r['seconds']:.2f}×" if base else "–"
            print(f"| {bars:,} | {r['jobs'] or 'all'} | {r['seconds']:.2f} s | {up} "
                  f"| {r['pairs'] * bars / r['seconds']:.3g} | {r['load']} |")
    if memory:
        print()
        print("| pairs | peak RSS | load |")
        print("|---|---|---|")
        for r in memory:
            if "error" not in r:
                print(f"| {r['pairs']:,} | {r['rss_mb']:,.0f} MB | {r['load']} |")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
