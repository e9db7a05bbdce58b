#!/usr/bin/env python3
"""Compares the indicator benchmarks of two commits, case by case.

    bench/compare_indicators.py BEFORE AFTER [--out DIR] [--cores 2-7] [--jobs 2]
                                [--benches kernels_bench,oscillators_bench,...]
                                [--filter REGEX] [--rounds 5] [--min-time 0.2]
                                [--no-callgrind] [--no-timing]

Each commit is exported (git archive) into a folder of its own under the work
folder and its benchmark programs are built there (Release, unity batches, the
project's flags). Then, for every case of every program:

- instructions: the program runs under callgrind with one iteration per case
  (--benchmark_min_time=0), and callgrind counts only the benchmark loop: its
  counters are zeroed when the loop starts (benchmark::State::StartKeepRunning)
  and dumped when it ends (FinishKeepRunning), so the count leaves out the
  inputs' generation and the framework. The figure is instructions per item
  (per bar for the node benchmarks), which does not depend on the load of the
  machine;
- CPU time: the two commits' programs run in turns (BEFORE, AFTER, then AFTER,
  BEFORE, ...) for --rounds rounds, and the figure is the median CPU time of
  each case over its rounds.

The table (Markdown) goes to DIR/table.md and the figures to DIR/cases.csv.
"""
import argparse
import concurrent.futures
import csv
import glob
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCHES = ["kernels_bench", "oscillators_bench", "trend_bench", "stats_bench"]


def sh(cmd, **kw):
    print("+", " ".join(cmd), file=sys.stderr, flush=True)
    return subprocess.run(cmd, check=True, **kw)


def short(ref):
    return subprocess.run(["git", "-C", REPO, "rev-parse", "--short", ref + "^{commit}"], check=True,
                          capture_output=True, text=True).stdout.strip()


def build(ref, work, args):
    """Exports ref into work/<sha> and builds the benchmark programs there."""
    src = os.path.join(work, ref)
    build_dir = os.path.join(src, "build", "bench")
    if not os.path.isdir(src):
        os.makedirs(src)
        archive = subprocess.Popen(["git", "-C", REPO, "archive", ref], stdout=subprocess.PIPE)
        sh(["tar", "-x", "-C", src], stdin=archive.stdout)
        if archive.wait() != 0:
            sys.exit(f"git archive {ref} failed")
    taskset = ["taskset", "-c", args.cores]
    sh(taskset + ["cmake", "-S", src, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                  "-DKAVORA_BUILD_BENCH=ON", "-DKAVORA_BUILD_TESTS=OFF", "-DKAVORA_UNITY=ON"],
       stdout=subprocess.DEVNULL)
    sh(taskset + ["ninja", "-C", build_dir, "-j", str(args.jobs)] + args.benches, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "bench")


def items_per_iteration(b):
    """The items one iteration processed, from the reported rate."""
    rate = b.get("items_per_second")
    if not rate:
        return None
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    return max(1, round(rate * b["cpu_time"] * scale))


def cases_of(report):
    return [b for b in report["benchmarks"] if b.get("run_type", "iteration") == "iteration"]


def callgrind(exe, out_dir, args):
    """Instructions of each case's benchmark loop: {name: (instructions, items per iteration)}."""
    os.makedirs(out_dir, exist_ok=True)
    report_file = os.path.join(out_dir, "report.json")
    done = os.path.join(out_dir, "done")
    if args.reuse and os.path.exists(done):
        return loop_counts(exe, out_dir, report_file)
    for f in glob.glob(os.path.join(out_dir, "cg.out*")) + [done]:
        if os.path.exists(f):
            os.remove(f)
    cmd = ["taskset", "-c", args.cores, "valgrind", "--tool=callgrind", "--quiet",
           "--callgrind-out-file=" + os.path.join(out_dir, "cg.out"),
           "--zero-before=benchmark::State::StartKeepRunning*",
           "--dump-before=benchmark::State::FinishKeepRunning*",
           exe, "--benchmark_min_time=0", "--benchmark_out_format=json", "--benchmark_out=" + report_file]
    if args.filter:
        cmd.append("--benchmark_filter=" + args.filter)
    sh(cmd, stdout=subprocess.DEVNULL)
    counts = loop_counts(exe, out_dir, report_file)
    # A case whose iteration is a single small step (the kernels' updates) is
    # counted again in a process of its own over many iterations, so that the
    # loop's start and end are spread thin: its last run is the one reported.
    for i, (name, (ir, items)) in enumerate(list(counts.items())):
        if ir < args.small:
            counts[name] = (single_case(exe, os.path.join(out_dir, f"case{i}"), name, args), items)
    with open(os.path.join(out_dir, "counts.json"), "w") as f:
        json.dump(counts, f)
    open(done, "w").close()
    return counts


def single_case(exe, out_dir, name, args):
    """Instructions per iteration of one case run alone for --small-time seconds."""
    os.makedirs(out_dir, exist_ok=True)
    for f in glob.glob(os.path.join(out_dir, "cg.out*")):
        os.remove(f)
    report_file = os.path.join(out_dir, "report.json")
    sh(["taskset", "-c", args.cores, "valgrind", "--tool=callgrind", "--quiet",
        "--callgrind-out-file=" + os.path.join(out_dir, "cg.out"),
        "--zero-before=benchmark::State::StartKeepRunning*",
        "--dump-before=benchmark::State::FinishKeepRunning*",
        exe, "--benchmark_filter=^" + re.escape(name) + "$", f"--benchmark_min_time={args.small_time}",
        "--benchmark_out_format=json", "--benchmark_out=" + report_file], stdout=subprocess.DEVNULL)
    with open(report_file) as f:
        (case,) = cases_of(json.load(f))
    return loop_dumps(out_dir)[-1] / case["iterations"]


def loop_dumps(out_dir):
    """The instructions of each benchmark loop callgrind dumped in out_dir, in order."""

    def part(path):
        m = re.search(r"\.(\d+)$", path)
        return int(m.group(1)) if m else 10**9

    loops = []
    for path in sorted(glob.glob(os.path.join(out_dir, "cg.out.*")), key=part):
        with open(path) as f:
            text = f.read()
        trigger = re.search(r"^desc: Trigger: (.*)$", text, re.M)
        if not trigger or "FinishKeepRunning" not in trigger.group(1):
            continue
        loops.append(int(re.search(r"^(?:summary|totals): (\d+)", text, re.M).group(1)))
    return loops


def loop_counts(exe, out_dir, report_file):
    """Reads one program's callgrind dumps and benchmark report: {name: (instructions, items)}."""
    counts_file = os.path.join(out_dir, "counts.json")
    if os.path.exists(os.path.join(out_dir, "done")) and os.path.exists(counts_file):
        with open(counts_file) as f:
            return {k: tuple(v) for k, v in json.load(f).items()}
    with open(report_file) as f:
        cases = cases_of(json.load(f))
    loops = loop_dumps(out_dir)
    if len(loops) != len(cases):
        sys.exit(f"{exe}: {len(loops)} loop dumps for {len(cases)} cases (a case ran more than once?)")
    return {b["name"]: (ir / b["iterations"], items_per_iteration(b)) for b, ir in zip(cases, loops)}


def timing(exes, out_dir, args):
    """Median CPU time per case, in ns, for each program of exes (run in turns)."""
    runs = [dict() for _ in exes]
    order = list(range(len(exes)))
    for r in range(args.rounds):
        for i in order:
            report_file = os.path.join(out_dir, f"time_{i}_{r}.json")
            cmd = ["taskset", "-c", args.cores, exes[i], f"--benchmark_min_time={args.min_time}",
                   "--benchmark_out_format=json", "--benchmark_out=" + report_file]
            if args.filter:
                cmd.append("--benchmark_filter=" + args.filter)
            sh(cmd, stdout=subprocess.DEVNULL)
            with open(report_file) as f:
                for b in cases_of(json.load(f)):
                    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
                    n = items_per_iteration(b) or 1
                    runs[i].setdefault(b["name"], []).append(b["cpu_time"] * scale / n)
        order.reverse()
    return [{k: statistics.median(v) for k, v in d.items()} for d in runs]


def fmt(x):
    if x is None:
        return ""
    if x >= 100:
        return f"{x:,.0f}"
    if x >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("before")
    p.add_argument("after")
    p.add_argument("--out", help="where the table and the figures go (default: the work folder)")
    p.add_argument("--work", help="where the commits are built (default: /tmp/kavora-compare-<before>-<after>)")
    p.add_argument("--cores", default="2-7", help="taskset core list for builds and runs (default 2-7)")
    p.add_argument("--jobs", type=int, default=2, help="ninja -j, and callgrind runs at once (default 2)")
    p.add_argument("--benches", default=",".join(BENCHES), help="the programs, comma-separated")
    p.add_argument("--filter", help="--benchmark_filter for every program")
    p.add_argument("--rounds", type=int, default=5, help="timed rounds per commit (default 5)")
    p.add_argument("--min-time", default="0.2", help="--benchmark_min_time of the timed runs (default 0.2)")
    p.add_argument("--small", type=float, default=1e5,
                   help="cases of fewer instructions per iteration are counted again alone (default 1e5)")
    p.add_argument("--small-time", default="0.2",
                   help="--benchmark_min_time of those runs, under callgrind (default 0.2)")
    p.add_argument("--reuse", action="store_true", help="keep the callgrind counts of programs already counted")
    p.add_argument("--no-callgrind", action="store_true")
    p.add_argument("--no-timing", action="store_true")
    args = p.parse_args()
    args.benches = args.benches.split(",")

    refs = [short(args.before), short(args.after)]
    work = args.work or os.path.join(tempfile.gettempdir(), f"kavora-compare-{refs[0]}-{refs[1]}")
    out = args.out or work
    os.makedirs(out, exist_ok=True)
    bins = [build(r, work, args) for r in refs]

    rows = {}  # (bench, case) -> dict
    if not args.no_callgrind:
        # The callgrind runs are independent: --jobs of them at once.
        jobs = [(bench, side) for bench in args.benches for side in range(2)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            counts = list(pool.map(lambda j: callgrind(os.path.join(bins[j[1]], j[0]),
                                                       os.path.join(out, "callgrind", refs[j[1]], j[0]), args), jobs))
        for (bench, side), cases in zip(jobs, counts):
            for name, (ir, items) in cases.items():
                row = rows.setdefault((bench, name), {})
                row[f"ir{side}"] = ir / (items or 1)
                row["items"] = items
    for bench in args.benches:
        exes = [os.path.join(b, bench) for b in bins]
        if not args.no_timing:
            tdir = os.path.join(out, "timing", bench)
            os.makedirs(tdir, exist_ok=True)
            for side, medians in enumerate(timing(exes, tdir, args)):
                for name, ns in medians.items():
                    rows.setdefault((bench, name), {})[f"ns{side}"] = ns

    def ratio(row, key):
        a, b = row.get(key + "0"), row.get(key + "1")
        return b / a if a and b is not None else None

    with open(os.path.join(out, "cases.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["bench", "case", "items", "ir_before", "ir_after", "ir_ratio", "ns_before", "ns_after",
                    "ns_ratio"])
        for (bench, name), row in rows.items():
            w.writerow([bench, name, row.get("items"), row.get("ir0"), row.get("ir1"), ratio(row, "ir"),
                        row.get("ns0"), row.get("ns1"), ratio(row, "ns")])

    lines = [f"`{refs[0]}` (before) against `{refs[1]}` (after); instructions and CPU time per item "
             "(per bar for the node benchmarks).", "",
             "| program | case | instr. before | after | after / before | CPU ns before | after | after / before |",
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    for (bench, name), row in rows.items():
        ri, rn = ratio(row, "ir"), ratio(row, "ns")
        lines.append(f"| {bench} | `{name}` | {fmt(row.get('ir0'))} | {fmt(row.get('ir1'))} | "
                     f"{'' if ri is None else f'{ri:.3f}'} | {fmt(row.get('ns0'))} | {fmt(row.get('ns1'))} | "
                     f"{'' if rn is None else f'{rn:.2f}'} |")
    irs = sorted(r for r in (ratio(row, "ir") for row in rows.values()) if r is not None)
    if irs:
        lines += ["", f"Instructions after / before over {len(irs)} cases: median {statistics.median(irs):.3f}, "
                  f"least {irs[0]:.3f}, greatest {irs[-1]:.3f}; "
                  f"{sum(r > 1.005 for r in irs)} cases more than 0.5 % above."]
    nss = sorted(r for r in (ratio(row, "ns") for row in rows.values()) if r is not None)
    if nss:
        q = statistics.quantiles(nss, n=10) if len(nss) > 1 else [nss[0]] * 9
        lines += ["", f"CPU time after / before over {len(nss)} cases: median {statistics.median(nss):.2f} "
                  f"(10th percentile {q[0]:.2f}, 90th {q[-1]:.2f})."]
    with open(os.path.join(out, "table.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
