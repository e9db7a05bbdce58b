"""Instructions per `update` call from Python, counted by callgrind.

    PYTHONPATH=build/<dir>/python python3 bench/py_update_instructions.py [case ...]

Each case is a Python loop calling one bound `update` over a list of 20,000
prepared samples (floats, or `Candle`s for the candle cases), next to the
same loop calling `math.fabs`. The loop runs once and six times under
`valgrind --tool=callgrind` in a fresh interpreter; the difference of the two
instruction totals over the 100,000 extra calls is the cost of one call with
its share of the loop, free of start-up, imports and building the samples.
Instruction counts do not move with the machine's load, unlike times.
"""
import os
import re
import subprocess
import sys

N = 20000
CASES = {
    "fabs": "math.fabs(x) (reference)",
    "identity": "identity().update(x)",
    "sma": "sma(identity(), 20).update(x)",
    "sma_close": "sma(close(), 20).update(candle)",
    "ema": "ema(identity(), 20).update(x)",
    "rsi": "rsi(identity(), 14).update(x)",
    "atr": "atr(14).update(candle)",
    "rolling_max": "identity().rolling_max(20).update(x)",
    "macd": "macd(identity(), 12, 26, 9).update(x) (dict of 3 lines)",
}


def loop(kind, reps):
    import math

    import kavora as ta
    vals = [100.0 + (i % 97) * 0.25 + (i % 13) * 0.01 for i in range(N)]
    candles = [ta.Candle(x, x + 1.0, x - 1.0, x, 10.0) for x in vals]
    build = {
        "identity": lambda: ta.identity(),
        "sma": lambda: ta.sma(ta.identity(), 20),
        "sma_close": lambda: ta.sma(ta.close(), 20),
        "ema": lambda: ta.ema(ta.identity(), 20),
        "rsi": lambda: ta.rsi(ta.identity(), 14),
        "atr": lambda: ta.atr(14),
        "rolling_max": lambda: ta.identity().rolling_max(20),
        "macd": lambda: ta.macd(ta.identity(), 12, 26, 9),
    }
    if kind == "fabs":
        f, xs = math.fabs, vals
    else:
        f = build[kind]().update
        xs = candles if kind in ("sma_close", "atr") else vals
    for _ in range(reps):
        for x in xs:
            f(x)


def count(kind, reps):
    out = f"/tmp/py_update_instructions.{os.getpid()}.{kind}.{reps}"
    r = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable,
                        os.path.abspath(__file__), "--loop", kind, str(reps)], capture_output=True, text=True)
    os.unlink(out)
    m = re.search(r"Collected : (\d+)", r.stderr)
    if not m:
        raise SystemExit(r.stderr[-2000:])
    return int(m.group(1))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--loop":
        loop(sys.argv[2], int(sys.argv[3]))
        return
    kinds = sys.argv[1:] or list(CASES)
    base = None
    print("| call | instructions per call | ratio to `fabs` |")
    print("|---|---|---|")
    for kind in (["fabs"] if "fabs" not in kinds else []) + kinds:
        per = (count(kind, 6) - count(kind, 1)) / (5 * N)
        if kind == "fabs":
            base = per
        print(f"| `{CASES[kind]}` | {per:.0f} | {per / base:.2f} |", flush=True)


if __name__ == "__main__":
    main()
