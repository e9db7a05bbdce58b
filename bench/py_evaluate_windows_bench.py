"""StrategySpec.evaluate(windowed=63): time, peak memory and the size of
what it returns, over 10^5 and 10^6 bars.

    python3 bench/py_evaluate_windows_bench.py MODULE_DIR [MODULE_DIR ...]
    BARS=100000 python3 bench/py_evaluate_windows_bench.py ...   (other bar counts)

Each MODULE_DIR holds a built `kavora` module (build/<dir>/python); the
figures of several builds are taken in turn, one child process per
measurement, so that each peak resident size is that call's alone. A child
builds the bars (the SMA(10, 20) crossover document of examples/sma_cross.yaml
over a sine walk), notes its resident size, runs one evaluate and reports
the wall time of the call, the process's peak resident size, the growth of
the peak over what the bars took, and the deep size of the returned dicts
(sys.getsizeof over every container and number; the key strings are shared
and counted once).
"""
import json
import os
import subprocess
import sys

CHILD = r"""
import gc, json, math, os, resource, sys, time
import kavora as ta
HERE = sys.argv[1]
n, window = int(sys.argv[2]), int(sys.argv[3])
doc = open(os.path.join(HERE, "..", "examples", "sma_cross.yaml")).read().replace("root: SAMPLE", "root: X")
spec = ta.load_spec(doc)
bars = []
for i in range(n):
    p = 100.0 + 10.0 * math.sin(i / 40.0) + 0.01 * (i % 17)
    bars.append(ta.Snapshot({"X": ta.Candle(p, p + 0.5, p - 0.5, p, 1000.0)}))
gc.collect()
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
m = spec.evaluate(ta.PaperWallet(1_000_000.0), bars, windowed=window)
wall = time.perf_counter() - t
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

def deep(o, seen_keys):
    size = sys.getsizeof(o)
    if isinstance(o, dict):
        for k, v in o.items():
            if k not in seen_keys:
                seen_keys.add(k)
                size += sys.getsizeof(k)
            size += deep(v, seen_keys)
    elif isinstance(o, list):
        for v in o:
            size += deep(v, seen_keys)
    return size

size = deep(m, set())
print(json.dumps({"wall": wall, "peak_kb": peak, "bars_kb": base, "result_bytes": size,
                  "windows": len(m["windowed"]), "rolling": len(m["rolling"])}))
"""


def measure(module_dir, n, window):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=module_dir)
    out = subprocess.run([sys.executable, "-c", CHILD, here, str(n), str(window)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    dirs = sys.argv[1:] or [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "release", "python")]
    sizes = [int(x) for x in os.environ.get("BARS", "100000,1000000").split(",")]
    for n in sizes:
        for d in dirs:
            with open("/proc/loadavg") as f:
                load = f.read().split()[0]
            r = measure(d, n, 63)
            print(f"{d}: {n} bars, windowed=63: {r['wall']:.2f} s, peak RSS {r['peak_kb'] / 1024:.0f} MiB "
                  f"(bars alone {r['bars_kb'] / 1024:.0f} MiB, growth {(r['peak_kb'] - r['bars_kb']) / 1024:.0f} MiB, "
                  f"{(r['peak_kb'] - r['bars_kb']) * 1024 / n:.0f} B a bar), returned dicts "
                  f"{r['result_bytes'] / 2**20:.0f} MiB ({r['result_bytes'] / n:.0f} B a bar), "
                  f"{r['windows']} + {r['rolling']} windows, load {load}", flush=True)


if __name__ == "__main__":
    main()
