"""The Monte Carlo pass of `StrategySpec.evaluate`: time, shares and memory.

    PYTHONPATH=build/<dir>/python python3 bench/py_montecarlo_bench.py [--cores 0-3] [--big]

The SMA(10, 20) crossover document (examples/sma_cross.yaml, rooted on X)
over a random walk of n timed bars, on a paper account of 10 000. Every
figure comes from a fresh child process pinned to `--cores` (so the pool
has that many threads), which reports its wall time and peak RSS.

- n = 10^4 and 10^5, 1,000 permutations: the whole `evaluate` call, the
  call without Monte Carlo, with the bootstrap only (`null="none"`) and with
  both estimators; the bootstrap share is (bootstrap only - plain) / (both -
  plain), the re-run share the rest. The bootstrap alone on one core shows
  what it would cost left on the calling thread.
- One re-run against one `run`: evaluate with one permutation and the null,
  minus the same without it (one rebuild, one drive, one metrics document),
  against `StrategySpec.run` over the same bars; best of 5.
- With `--big`, n = 10^6 with 200 and with 1,000 permutations: the peak RSS
  of each, which does not grow with the permutations since no index
  sequence is held.
"""
import json
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def child(n, perms, null, what):
    import kavora as ta

    doc = open(os.path.join(HERE, "..", "examples", "sma_cross.yaml")).read().replace("root: SAMPLE", "root: X")
    spec = ta.load_spec(doc)
    s, p, bars = 12345, 100.0, []
    for i in range(n):
        s = (s * 6364136223846793005 + 1442695040888963407) % 2**64
        u = (s >> 11) / 2**53
        o, p = p, p * (1.0 + (u - 0.5) * 0.04)
        bars.append(ta.Snapshot({"X": ta.Atom(ta.Candle(o, max(o, p) * 1.002, min(o, p) * 0.998, p, 1000.0),
                                              time=1_600_000_000_000 + 86_400_000 * i)}))

    def evaluate(perms, null):
        cfg = None if perms is None else ta.MonteCarloConfig(permutations=perms, seed=7, null=null)
        return spec.evaluate(ta.PaperWallet(10_000.0), bars, montecarlo=cfg)

    out = {}
    if what == "single":
        def best(fn):
            times = []
            for _ in range(5):
                t = time.perf_counter()
                fn()
                times.append(time.perf_counter() - t)
            return min(times)
        out["run"] = best(lambda: spec.run(ta.PaperWallet(10_000.0), bars))
        out["one_none"] = best(lambda: evaluate(1, "none"))
        out["one_rerun"] = best(lambda: evaluate(1, "rerun"))
    else:
        t = time.perf_counter()
        evaluate(perms, null)
        out["wall"] = time.perf_counter() - t
    out["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps(out))


def spawn(cores, n, perms, null, what="timed"):
    cmd = ["taskset", "-c", cores, sys.executable, __file__, "--child", str(n), str(perms), null, what]
    res = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def loadavg():
    return open("/proc/loadavg").read().split()[0]


def main(argv):
    if "--child" in argv:
        i = argv.index("--child")
        n, perms, null, what = int(argv[i + 1]), argv[i + 2], argv[i + 3], argv[i + 4]
        return child(n, None if perms == "none" else int(perms), null, what)
    cores = argv[argv.index("--cores") + 1] if "--cores" in argv else "0-3"
    first = cores.split("-")[0].split(",")[0]
    for n in (10_000, 100_000):
        plain = spawn(cores, n, "none", "rerun")
        boot = spawn(cores, n, 1000, "none")
        boot1 = spawn(first, n, 1000, "none")
        both = spawn(cores, n, 1000, "rerun")
        single = spawn(cores, n, 1, "rerun", "single")
        mc = both["wall"] - plain["wall"]
        b = boot["wall"] - plain["wall"]
        one_rerun = single["one_rerun"] - single["one_none"]
        print(f"n={n:,} cores {cores} (load {loadavg()}): evaluate 1,000 permutations {both['wall']:.2f} s "
              f"(plain {plain['wall']:.3f} s); Monte Carlo {mc:.2f} s, bootstrap {b:.2f} s ({100 * b / mc:.0f} %), "
              f"re-runs {mc - b:.2f} s ({100 * (mc - b) / mc:.0f} %); bootstrap on one core "
              f"{boot1['wall'] - plain['wall']:.2f} s; one re-run {1e3 * one_rerun:.2f} ms vs one run "
              f"{1e3 * single['run']:.2f} ms ({one_rerun / single['run']:.2f}x); peak RSS plain "
              f"{plain['peak_rss_mb']:.0f} MB, bootstrap {boot['peak_rss_mb']:.0f} MB, both "
              f"{both['peak_rss_mb']:.0f} MB")
        sys.stdout.flush()
    if "--big" in argv:
        n = 1_000_000
        plain = spawn(cores, n, "none", "rerun")
        print(f"n={n:,} cores {cores} (load {loadavg()}): plain evaluate {plain['wall']:.2f} s, peak RSS "
              f"{plain['peak_rss_mb']:.0f} MB")
        for perms in (200, 1000):
            r = spawn(cores, n, perms, "rerun")
            print(f"n={n:,} cores {cores} (load {loadavg()}): {perms} permutations {r['wall']:.1f} s, peak RSS "
                  f"{r['peak_rss_mb']:.0f} MB")
            sys.stdout.flush()


if __name__ == "__main__":
    sys.exit(main(sys.argv) or 0)
