"""kavora.metrics' order statistics over 10^6 returns, beside empyrical's.

    PYTHONPATH=build/<dir>/python python3 bench/py_order_stats_bench.py

`value_at_risk(r, 0.95)`, `conditional_value_at_risk(r, 0.95)`,
`tail_ratio(r)` and `median_return(r)` over a float64 NumPy array of 10^6
normal returns, timed in turns with empyrical's `value_at_risk(r, 0.05)`,
`conditional_value_at_risk(r, 0.05)` and `tail_ratio(r)` (and NumPy's
`median`) in the same process. empyrical (the `empyrical-reloaded` package)
is a benchmark-only extra: without it only kavora's times are printed.
Prints the best and the median of the rounds, with the load average.
"""
import statistics
import time

import numpy as np

import kavora as ta

try:
    import empyrical
except ImportError:  # benchmark-only extra
    empyrical = None

m = ta.metrics
N = 1_000_000
ROUNDS = 15

rng = np.random.default_rng(7)
returns = rng.normal(0.0005, 0.01, N)

CASES = [
    ("value_at_risk, 0.95", lambda r: m.value_at_risk(r, 0.95),
     (lambda r: empyrical.value_at_risk(r, 0.05)) if empyrical else None),
    ("conditional_value_at_risk, 0.95", lambda r: m.conditional_value_at_risk(r, 0.95),
     (lambda r: empyrical.conditional_value_at_risk(r, 0.05)) if empyrical else None),
    ("tail_ratio", lambda r: m.tail_ratio(r), (lambda r: empyrical.tail_ratio(r)) if empyrical else None),
    ("median_return (NumPy median)", lambda r: m.median_return(r), lambda r: np.median(r)),
]


def once(fn):
    s = time.perf_counter()
    fn(returns)
    return time.perf_counter() - s


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    print(f"load average before: {load()}")
    times = {name: ([], []) for name, _, _ in CASES}
    for _ in range(ROUNDS):
        for name, ours, theirs in CASES:
            times[name][0].append(once(ours))
            if theirs:
                times[name][1].append(once(theirs))
    print(f"{'10^6 returns, float64 array':34} {'kavora best/median ms':>22} {'reference best/median ms':>25} {'ratio (median)':>15}")
    for name, _, theirs in CASES:
        a, b = times[name]
        ours = f"{min(a) * 1e3:.2f} / {statistics.median(a) * 1e3:.2f}"
        ref = f"{min(b) * 1e3:.2f} / {statistics.median(b) * 1e3:.2f}" if b else "-"
        ratio = f"{statistics.median(a) / statistics.median(b):.2f}" if b else "-"
        print(f"{name:34} {ours:>22} {ref:>25} {ratio:>15}")
    if empyrical:
        # Same conventions where the two agree: VaR as a loss is minus empyrical's quantile.
        print("agreement: VaR", m.value_at_risk(returns, 0.95), -empyrical.value_at_risk(returns, 0.05),
              "tail", m.tail_ratio(returns), empyrical.tail_ratio(returns))
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
