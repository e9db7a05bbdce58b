"""A pooled sweep: 495 SMA pairs (every tenth pair of sweep_compare.py's
4,950) over a panel of 10 members of 10^4 bars each, in `optimize`.

The members are backtest_compare.py's random walk under ten seeds, made into
`Snapshot` objects before the clock starts; examples/ma_cross.yaml fills at
the next open with a 0.2 % commission, all 68 metrics computed. Each case
runs in a fresh process and reports its wall time, member-pair-bars per
second and peak RSS (VmHWM), with the load average beside it:

- `pooled`: the panel sweep, unranked;
- `shrink`: ranked by Sharpe with `shrink=True` and 1,000-bar windows
  (each member's windows are the replicates of the panel analysis);
- `single`: for comparison, the ten members swept one after another as
  single streams, the same grid each (4,950 runs in all).

Each case runs with `jobs` = 1 and every core, and prints a digest of every
row (values, pooled metric bits, per-member metric bits); the digests of one
case must agree across `jobs`.

    PYTHONPATH=build/release/python python3 bench/panel_sweep.py
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import time

from sweep_compare import CASH, COSTS, DOC, HERE, SUBSETS, SYMBOL, grid_for, load_average, peak_rss_mb, row_digest

MEMBERS = 10
BARS = 10_000
PAIRS = 495


def members(n):
    sys.path.insert(0, str(HERE))
    import kavora as ta
    from backtest_compare import random_walk

    out = {}
    for i in range(MEMBERS):
        frame = random_walk(n, seed=41 + i)
        out[f"W{i}"] = [ta.Snapshot({SYMBOL: ta.Atom(ta.Candle(o, h, l, c, v))})
                        for o, h, l, c, v in zip(frame["Open"], frame["High"], frame["Low"], frame["Close"],
                                                 frame["Volume"])]
    return out


def pooled_digest(sweep):
    """sweep_compare's row digest, then every member's document, the
    demeaned scores and the member winners."""
    h = hashlib.sha256(row_digest(sweep).encode())
    for row in sweep:
        for name, doc in (row.metrics_panel or {}).items():
            h.update(name.encode())
            h.update(json.dumps(doc, sort_keys=True).encode())
        if row.demeaned is not None:
            h.update(repr(tuple(row.demeaned)).encode())
    h.update(json.dumps(sweep.member_winners, sort_keys=True).encode())
    return h.hexdigest()[:16]


def run_case(case, jobs):
    import kavora as ta

    panel = members(BARS)
    grid = grid_for(SUBSETS[PAIRS])
    load = load_average()
    t0 = time.perf_counter()
    extra = {}
    if case == "single":
        digests = []
        for name, bars in panel.items():
            sweep = ta.optimize(DOC, bars, grid=grid, cash=CASH, costs=COSTS, jobs=jobs)
            digests.append(pooled_digest(sweep))
        digest = hashlib.sha256("".join(digests).encode()).hexdigest()[:16]
        rows = len(sweep)
    else:
        kw = dict(best_by="sharpe", shrink=True, windowed=1000) if case == "shrink" else {}
        sweep = ta.optimize(DOC, panel=panel, grid=grid, cash=CASH, costs=COSTS, jobs=jobs, **kw)
        digest = pooled_digest(sweep)
        rows = len(sweep)
        if case == "shrink":
            extra = {"disagreement": sweep.shrinkage.disagreement, "independent": sweep.independent_searches,
                     "departed": len(sweep.departed)}
    seconds = time.perf_counter() - t0
    return {"case": case, "jobs": jobs, "rows": rows, "seconds": seconds, "rss_mb": peak_rss_mb(), "load": load,
            "digest": digest, **extra}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", help="run one case in this process (JSON: case, jobs)")
    parser.add_argument("--jobs", default="1,0", help="thread counts, 0 for every core (default 1,0)")
    args = parser.parse_args()
    if args.case:
        c = json.loads(args.case)
        print(json.dumps(run_case(c["case"], c["jobs"] or None)))
        return 0
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    status = 0
    for case in ("pooled", "shrink", "single"):
        digests = set()
        for jobs in (int(j) for j in args.jobs.split(",")):
            out = subprocess.run([sys.executable, __file__, "--case", json.dumps({"case": case, "jobs": jobs})],
                                 env=env, capture_output=True, text=True, check=True)
            r = json.loads(out.stdout.strip().splitlines()[-1])
            digests.add(r["digest"])
            rate = PAIRS * MEMBERS * BARS / r["seconds"]
            print(f"{case:7s} jobs={jobs or 'all':>3} rows={r['rows']} {r['seconds']:8.2f} s {rate:.3g} member-pair-bars/s "
                  f"peak {r['rss_mb']:.0f} MB load {r['load']} digest {r['digest']}"
                  + "".join(f" {k}={r[k]}" for k in ("disagreement", "independent", "departed") if k in r),
                  flush=True)
        if len(digests) != 1:
            print(f"{case}: digests differ across thread counts", flush=True)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
