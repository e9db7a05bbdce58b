"""Children forked while the parent sweeps and builds bars on other threads.

The parent keeps two threads busy (one looping `optimize`, one looping
`Snapshot.from_frames`) and forks children at random moments; every child
runs a sweep, a document run and a bar build, and writes their digest to a
pipe. A child that does not end within the timeout is killed and counted as
a hang; one that dies of a signal as a crash. Every digest must equal the one
a fresh process computes.

    python bench/fork_children.py [children] [timeout_seconds]
"""
import hashlib
import os
import pathlib
import random
import signal
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd

import kavora as ta

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOC = (ROOT / "examples" / "ma_cross.yaml").read_text()
FRAME = pd.read_csv(ROOT / "examples" / "data" / "sample_daily.csv")
BARS = ta.Snapshot.from_frames({"SAMPLE": FRAME})
GRID = [{"FAST": "3..31:1", "SLOW": [40]}]  # 29 points
CASH = 10_000.0
rng = np.random.default_rng(3)
BIG = pd.DataFrame({"time": np.arange(200_000), "open": 1.0 + rng.random(200_000), "high": 3.0, "low": 0.5,
                    "close": 1.5, "volume": 1.0})


def bits(x):
    return None if x is None else struct.pack("<d", x).hex()


def digest():
    """The digest of one sweep, one document run and one bar build."""
    sweep = ta.optimize(DOC, BARS, grid=GRID, cash=CASH, best_by="sharpe")
    rows = [(r.values, {k: bits(v) for k, v in r.metrics.items()}) for r in sweep]
    report = ta.load_spec(DOC, params={"FAST": 5, "SLOW": 20}).run(ta.PaperWallet(CASH), BARS)
    built = ta.Snapshot.from_frames({"X": BIG.iloc[:5000]})
    text = repr((rows, [bits(e) for e in report.equity_curve], len(built), repr(built[-1])))
    return hashlib.sha256(text.encode()).hexdigest()


def busy(stop, what):
    while not stop.is_set():
        if what == "sweep":
            ta.optimize(DOC, BARS, grid=GRID, cash=CASH)
        else:
            ta.Snapshot.from_frames({"X": BIG})


def fork_one(timeout):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        status = 0
        try:
            os.write(w, digest().encode())
        except BaseException as e:  # noqa: BLE001 - the child reports anything
            os.write(w, f"error {type(e).__name__}: {e}".encode())
            status = 3
        os._exit(status)
    os.close(w)
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(r)
            return "hang", None
        time.sleep(0.01)
    out = b""
    while chunk := os.read(r, 4096):
        out += chunk
    os.close(r)
    if os.WIFSIGNALED(status):
        return f"signal {signal.Signals(os.WTERMSIG(status)).name}", None
    return f"exit {os.WEXITSTATUS(status)}", out.decode()


def main():
    children = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    fresh = subprocess.run([sys.executable, __file__, "--fresh"], capture_output=True, text=True, check=True)
    expected = fresh.stdout.strip()
    stop = threading.Event()
    threads = [threading.Thread(target=busy, args=(stop, w), daemon=True) for w in ("sweep", "bars", "sweep")]
    for t in threads:
        t.start()
    outcomes = {}
    differing = 0
    pick = random.Random(11)
    started = time.monotonic()
    for _ in range(children):
        time.sleep(pick.random() * 0.05)  # a random moment of the parent's work
        outcome, out = fork_one(timeout)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        if out is not None and out != expected:
            differing += 1
            print("differs:", out, file=sys.stderr)
    stop.set()
    for t in threads:
        t.join()
    print(f"children {children}, parent threads: 2 sweeping, 1 building bars, timeout {timeout:g} s, "
          f"{time.monotonic() - started:.1f} s")
    for outcome, n in sorted(outcomes.items()):
        print(f"  {outcome}: {n}")
    print(f"  digests equal to a fresh process's: {children - differing - sum(n for o, n in outcomes.items() if o != 'exit 0')}"
          f" of {children}")
    return 0 if outcomes.get("exit 0", 0) == children and differing == 0 else 1


if __name__ == "__main__":
    if sys.argv[1:] == ["--fresh"]:
        print(digest())
    else:
        sys.exit(main())
