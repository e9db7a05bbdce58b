"""Strategy documents from Python: run, evaluate, load and check.

    PYTHONPATH=build/<dir>/python python3 bench/py_spec_bench.py

- `StrategySpec.run` of the SMA(10, 20) crossover document
  (examples/sma_cross.yaml, rooted on X) over 10^6 prebuilt `Snapshot`
  objects on a paper account of 10^6, in bars per second. Beside it the part
  of the call that is not the bar loop: the same bars refused by a document
  rooted on a symbol they do not carry, which converts them and checks the
  universe and stops there.
- `StrategySpec.evaluate` of the same document over 10^5 bars: alone, with
  `windowed=20` and with `windowed=250` (windowed and rolling lists).
- `load_spec` and `check_spec` of a document of 50 tags, per call.

Each figure is the best of several repeats.
"""
import math
import os
import time

import kavora as ta

REPEATS = 5
HERE = os.path.dirname(os.path.abspath(__file__))
CROSS = open(os.path.join(HERE, "..", "examples", "sma_cross.yaml")).read().replace("root: SAMPLE", "root: X")


def snapshots(n):
    out = []
    for i in range(n):
        p = 100.0 + 10.0 * math.sin(i / 40.0) + 0.01 * (i % 17)
        out.append(ta.Snapshot({"X": ta.Candle(p, p + 0.5, p - 0.5, p, 1000.0)}))
    return out


def best(fn, repeats=REPEATS):
    return best_with_cpu(fn, repeats)[0]


def best_with_cpu(fn, repeats=REPEATS):
    """(best wall time, best CPU time of the process, pool threads included)."""
    walls, cpus = [], []
    for _ in range(repeats):
        t, c = time.perf_counter(), time.process_time()
        fn()
        walls.append(time.perf_counter() - t)
        cpus.append(time.process_time() - c)
    return min(walls), min(cpus)


def fifty_tag_document():
    gts = ", ".join(f"!gt {{lhs: !sma {{period: {3 + i}}}, rhs: !ema {{period: {5 + i}}}}}" for i in range(16))
    text = f"root: X\nlong:\n  enter: !all [{gts}]\n  exit: !value false\n"
    assert text.count("!") == 50
    return text


def main():
    spec = ta.load_spec(CROSS)
    bars = snapshots(1_000_000)
    report = spec.run(ta.PaperWallet(1_000_000.0), bars)
    t_run = best(lambda: spec.run(ta.PaperWallet(1_000_000.0), bars))
    def refused():
        try:
            spec.run(ta.PaperWallet(0.0), bars)
        except ta.SpecError:
            pass

    t_frame = best(refused)
    print(f"run, 10^6 Snapshot bars: {t_run * 1e3:.0f} ms, {len(bars) / t_run / 1e6:.2f} M bars/s, "
          f"{len(report.fills)} fills")
    print(f"  of it, before the bar loop: {t_frame * 1e3:.0f} ms ({t_frame / t_run * 100:.0f} %)")

    short = bars[:100_000]
    for windowed in (None, 20, 250):
        t, cpu = best_with_cpu(lambda: spec.evaluate(ta.PaperWallet(1_000_000.0), short, windowed=windowed), 3)
        m = spec.evaluate(ta.PaperWallet(1_000_000.0), short, windowed=windowed)
        extra = "" if windowed is None else f", {len(m['windowed'])} windowed, {len(m['rolling'])} rolling"
        del m
        print(f"evaluate, 10^5 bars, windowed={windowed}: {t * 1e3:.0f} ms (CPU {cpu * 1e3:.0f} ms){extra}")

    text = fifty_tag_document()
    calls = 200
    t_load = best(lambda: [ta.load_spec(text) for _ in range(calls)]) / calls
    t_check = best(lambda: [ta.check_spec(text) for _ in range(calls)]) / calls
    print(f"load_spec, 50 tags: {t_load * 1e6:.0f} us; check_spec: {t_check * 1e6:.0f} us")


if __name__ == "__main__":
    main()
