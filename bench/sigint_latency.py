"""How long Ctrl-C takes to stop each long call.

Each case runs in a child process that prepares its inputs, prints "ready"
and starts the call; the parent sends SIGINT a moment later and the child
prints when KeyboardInterrupt reached Python (time.perf_counter is
CLOCK_MONOTONIC, shared by both processes), then shows that the module
still answers. Every case is interrupted at several moments into the call;
the table shows the slowest answer and the median. A call that ends before
its signal fails the script.

    python bench/sigint_latency.py [tries] [part of a case's name]
"""
import pathlib
import signal
import statistics
import subprocess
import sys
import textwrap
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]

HEAD = textwrap.dedent(
    """
    import sys, time
    import numpy as np, pandas as pd
    import kavora as ta
    doc = open(sys.argv[1]).read()
    rng = np.random.default_rng(5)
    def walk(n):
        p = 100.0 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
        return ta.Snapshot.from_frames({"SAMPLE": pd.DataFrame(
            {"time": np.arange(n), "open": p, "high": p, "low": p, "close": p, "volume": 1.0})})
    """
)

CASES = {
    "Monte Carlo bootstrap, 20,000 bars, 200,000 permutations": """
        bars = walk(20_000)
        spec = ta.load_spec(doc, params={"FAST": 5, "SLOW": 20})
        call = lambda: spec.evaluate(ta.PaperWallet(10_000.0), bars,
                                     montecarlo=ta.MonteCarloConfig(permutations=200_000, null="none"))
    """,
    "Monte Carlo sequence starts, 20,000 bars, 200,000 permutations": """
        bars = walk(20_000)
        spec = ta.load_spec(doc, params={"FAST": 5, "SLOW": 20})
        call = lambda: spec.evaluate(ta.PaperWallet(10_000.0), bars,
                                     montecarlo=ta.MonteCarloConfig(permutations=200_000))
    """,
    # The starts and the bootstrap take a few seconds here: the later signals land among the re-runs.
    "Monte Carlo re-runs, 20,000 bars, 5,000 permutations": """
        bars = walk(20_000)
        spec = ta.load_spec(doc, params={"FAST": 5, "SLOW": 20})
        call = lambda: spec.evaluate(ta.PaperWallet(10_000.0), bars,
                                     montecarlo=ta.MonteCarloConfig(permutations=5_000))
    """,
    "walk-forward, 20,000 bars, 8,000 points": """
        bars = walk(20_000)
        call = lambda: ta.optimize(doc, bars, grid=[{"FAST": "2..81:1", "SLOW": "50..149:1"}], cash=10_000.0,
                                   best_by="sharpe", walkforward=(2_000, 500))
    """,
    "sweep, 20,000 bars, 8,000 points": """
        bars = walk(20_000)
        call = lambda: ta.optimize(doc, bars, grid=[{"FAST": "2..81:1", "SLOW": "50..149:1"}], cash=10_000.0)
    """,
    "document run, 10^7 bars": """
        bars = walk(10_000_000)
        spec = ta.load_spec(doc, params={"FAST": 5, "SLOW": 20})
        call = lambda: spec.run(ta.PaperWallet(10_000.0), bars)
    """,
    "feed, 10^7 values through 1,000 nodes": """
        x = ta.close()
        for _ in range(1000):
            x = x + 1.0
        data = {"close": np.zeros(10_000_000)}
        call = lambda: x.feed(data)
    """,
}

TAIL = textwrap.dedent(
    """
    print("ready", flush=True)
    try:
        call()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("raised", time.perf_counter(), flush=True)
    print("after", ta.sma(ta.close(), 3).update(ta.Candle(1, 1, 1, 1, 1)), flush=True)
    """
)


def one(code, wait):
    with subprocess.Popen([sys.executable, "-c", code, str(ROOT / "examples" / "ma_cross.yaml")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
        try:
            if proc.stdout.readline().strip() != "ready":
                raise RuntimeError(proc.stderr.read())
            time.sleep(wait)
            sent = time.perf_counter()
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=600)
        finally:
            if proc.poll() is None:
                proc.kill()
    lines = out.split("\n")
    if proc.returncode != 0 or not lines[0].startswith("raised") or not lines[1].startswith("after"):
        raise RuntimeError(f"unexpected end: {out!r} {err[-500:]!r}")
    return float(lines[0].split()[1]) - sent


def main():
    tries = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    only = sys.argv[2] if len(sys.argv) > 2 else None
    print(f"{'call':<66} {'SIGINT sent (s into the call)':<30} {'slowest':>9} {'median':>9}")
    worst = 0.0
    for name, body in CASES.items():
        code = HEAD + textwrap.dedent(body) + TAIL
        if only and only not in name:
            continue
        if "re-runs" in name:
            waits = [8.0, 10.0, 12.0, 14.0, 16.0]
        elif "document" in name or "feed" in name:
            waits = [0.1, 0.3, 0.5, 0.7, 0.9]
        else:
            waits = [0.2, 0.5, 1.0, 2.0, 3.0]
        waits = waits[:tries]
        seconds = [one(code, w) for w in waits]
        worst = max(worst, max(seconds))
        sent = ", ".join(f"{w:g}" for w in waits)
        print(f"{name:<66} {sent:<30} {max(seconds) * 1e3:>7.0f}ms {statistics.median(seconds) * 1e3:>7.0f}ms",
              flush=True)
    return 0 if worst <= 1.0 else 1


if __name__ == "__main__":
    sys.exit(main())
