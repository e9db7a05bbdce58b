"""compute_overlays from Python over 10^6 atoms with three YAML columns.

    PYTHONPATH=build/<dir>/python python3 bench/py_overlay_bench.py

A random walk of 10^6 daily candles as `Atom` objects; the call computes a
20-bar SMA, a 20-bar z-score and a trend flag. Prints the best of several
repeats of the whole call, the same three chains fed the same bars as
columns (their own cost, for comparison), and the peak resident memory the
call adds on top of its input.
"""
import random
import time

import numpy as np

import kavora as ta

BARS = 1_000_000
REPEATS = 5
COLUMNS = """
sma20: !sma { period: 20 }
z20: !zscore { period: 20 }
uptrend: !gt { lhs: !close, rhs: !sma { period: 20 } }
"""


def vm_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    # Writing 5 to clear_refs resets the peak resident size (VmHWM) of the process.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


rng = random.Random(7)
opens, highs, lows, closes, volumes = [], [], [], [], []
p = 100.0
for _ in range(BARS):
    o = p
    p *= 1.0 + rng.gauss(0.0, 0.01)
    opens.append(o)
    highs.append(max(o, p) * 1.002)
    lows.append(min(o, p) * 0.998)
    closes.append(p)
    volumes.append(1000.0 + rng.random())
atoms = [ta.Atom(ta.Candle(o, h, l, c, v)) for o, h, l, c, v in zip(opens, highs, lows, closes, volumes)]
frame = {k: np.array(v) for k, v in
         {"open": opens, "high": highs, "low": lows, "close": closes, "volume": volumes}.items()}


def best(fn):
    """The best wall and CPU times of the repeats (CPU time is what a loaded machine still measures fairly)."""
    wall, cpu = [], []
    for _ in range(REPEATS):
        t0, c0 = time.perf_counter(), time.process_time()
        out = fn()
        wall.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
        del out
    return min(wall), min(cpu)


def call():
    return ta.compute_overlays(atoms, COLUMNS)


def chains_alone():
    sma = ta.sma(ta.close(), 20)
    return (sma.feed(frame), ta.zscore(ta.close(), 20).feed(frame),
            (ta.close() > ta.sma(ta.close(), 20)).feed(frame))


# Memory first, before any repeat leaves freed blocks with the allocator.
base_rss = vm_kib("VmRSS")
reset_peak()
schema, out = call()
peak = vm_kib("VmHWM")
del out
t_call = best(call)
t_chains = best(chains_alone)
print(f"bars                       {BARS}")
for name, (wall, cpu) in (("compute_overlays", t_call), ("the three chains, fed", t_chains)):
    print(f"{name:<26} wall {wall:.3f} s  cpu {cpu:.3f} s  ({cpu / BARS * 1e9:.0f} ns/bar of CPU)")
print(f"peak RSS added by the call {(peak - base_rss) / 1024:.0f} MiB "
      f"({(peak - base_rss) * 1024 / BARS:.0f} bytes/bar; input atoms {base_rss / 1024:.0f} MiB resident)")
