"""Resumable document runs from Python: the run state's text and chunked runs.

    PYTHONPATH=build/<dir>/python python3 bench/resume_bench.py

- `RunState.to_json` and `RunState(text)` of the state a document leaves
  after 10^5 bars, with its text size: the long side of the SMA(10, 20)
  crossover (examples/sma_cross.yaml, rooted on X), and the same crossover beside an
  SMA of 10^4 bars, whose window the state carries whole.
- 10^6 bars (a random walk) as one `run_resumable` call, against ten chunks of 10^5 chained
  through the returned state (and through its text, as a deployment
  persists it), each chunk on its own new `PaperWallet`; beside them the
  plain `StrategySpec.run`.

Each figure is the best of several repeats.
"""
import os
import time

import kavora as ta

REPEATS = 5
HERE = os.path.dirname(os.path.abspath(__file__))
# The long side of examples/sma_cross.yaml (flat between trades, so a long walk cannot ruin it).
CROSS = open(os.path.join(HERE, "..", "examples", "sma_cross.yaml")).read().replace("root: SAMPLE", "root: X")
CROSS = CROSS[:CROSS.index("short:")]
LONG_WINDOW = CROSS.replace(
    "exit: !crosses_below { lhs: !sma { period: 10 }, rhs: !sma { period: 20 } }\n",
    "exit: !or { lhs: !crosses_below { lhs: !sma { period: 10 }, rhs: !sma { period: 20 } },"
    " rhs: !lt { lhs: !close, rhs: !sma { period: 10000 } } }\n", 1)


def snapshots(n):
    """A random walk of minute bars (a fixed generator, so every run sees the same bars)."""
    out, p, s = [], 1000.0, 7
    for i in range(n):
        s = (s * 6364136223846793005 + 1442695040888963407) % 2**64
        p = max(1.0, p + ((s >> 11) / 2**53 - 0.5) * 4.0)
        out.append(ta.Snapshot({"X": ta.Atom(ta.Candle(p, p + 0.5, p - 0.5, p, 1000.0), time=1_600_000_000_000 + i * 60_000)}))
    return out


def best(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def state_text(bars):
    for name, text in (("SMA(10, 20) crossover", CROSS), ("crossover + SMA(10^4) exit", LONG_WINDOW)):
        spec = ta.load_spec(text)
        _, state = spec.run_resumable(ta.PaperWallet(1e6), bars)
        s = state.to_json()
        write = best(lambda: state.to_json(), 20)
        read = best(lambda: ta.RunState(s), 20)
        print(f"{name:28s} state after {len(bars):>7} bars: {len(s):>8} bytes, "
              f"to_json {write * 1e6:8.1f} us, RunState(text) {read * 1e6:8.1f} us")


def chunked(bars, chunks):
    spec = ta.load_spec(CROSS)
    n = len(bars)
    step = n // chunks

    def one():
        return spec.run_resumable(ta.PaperWallet(1e6), bars)

    def through_states():
        state = None
        for k in range(chunks):
            _, state = spec.run_resumable(ta.PaperWallet(1e6), bars[k * step:(k + 1) * step], resume=state)
        return state

    def through_text():
        text = None
        for k in range(chunks):
            resume = None if text is None else ta.RunState(text)
            _, state = spec.run_resumable(ta.PaperWallet(1e6), bars[k * step:(k + 1) * step], resume=resume)
            text = state.to_json()
        return text

    report, state = one()
    assert report.ruin_bar is None and through_states() == state
    plain = best(lambda: spec.run(ta.PaperWallet(1e6), bars))
    whole = best(one)
    states = best(through_states)
    texts = best(through_text)
    print(f"{n} bars: run {plain * 1e3:7.1f} ms, one run_resumable {whole * 1e3:7.1f} ms, "
          f"{chunks} chunks {states * 1e3:7.1f} ms ({states / whole:.3f}x, {states / plain:.3f}x run), "
          f"through the text {texts * 1e3:7.1f} ms ({texts / whole:.3f}x, {texts / plain:.3f}x run)")


def main():
    bars = snapshots(1_000_000)
    state_text(bars[:100_000])
    chunked(bars, 10)
    chunked(bars[:100_000], 10)


if __name__ == "__main__":
    main()
