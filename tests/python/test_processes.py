"""The module in the processes users run: children forked while other
threads sweep and build bars, interpreter exit with calls still running on
daemon threads, and Ctrl-C during a Monte Carlo pass."""
import hashlib
import os
import pathlib
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd
import pytest

import kavora as ta
from _threads import SIGINT_CHILD_HEAD

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC_PATH = ROOT / "examples" / "ma_cross.yaml"
DOC = DOC_PATH.read_text()
FRAME = pd.read_csv(ROOT / "examples" / "data" / "sample_daily.csv")
CASH = 10_000.0
GRID = [{"FAST": "3..31:1", "SLOW": [40]}]
rng = np.random.default_rng(3)
WIDE = pd.DataFrame({"time": np.arange(50_000), "open": 1.0 + rng.random(50_000), "high": 3.0, "low": 0.5,
                     "close": 1.5, "volume": 1.0})
# Far above what any of these takes: only a child that hangs reaches it.
DEADLINE = 120


def bits(x):
    return None if x is None else struct.pack("<d", x).hex()


def digest(bars):
    sweep = ta.optimize(DOC, bars, grid=GRID, cash=CASH, best_by="sharpe")
    report = ta.load_spec(DOC, params={"FAST": 5, "SLOW": 20}).run(ta.PaperWallet(CASH), bars)
    built = ta.Snapshot.from_frames({"X": WIDE.iloc[:3000]})
    text = repr(([(r.values, {k: bits(v) for k, v in r.metrics.items()}) for r in sweep],
                 [bits(e) for e in report.equity_curve], len(built), repr(built[-1])))
    return hashlib.sha256(text.encode()).hexdigest()  # short enough for one pipe write


# ---- fork ----

def test_children_forked_while_the_parent_sweeps_and_builds_bars():
    bars = ta.Snapshot.from_frames({"SAMPLE": FRAME})
    fresh = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(f"""
            import sys; sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
            import pandas as pd, kavora as ta, test_processes as t
            print(t.digest(ta.Snapshot.from_frames({{"SAMPLE": t.FRAME}})))
        """)], capture_output=True, text=True, timeout=DEADLINE)
    assert fresh.returncode == 0, fresh.stderr
    expected = fresh.stdout.strip()

    stop = threading.Event()

    def busy(what):
        while not stop.is_set():
            if what == "sweep":
                ta.optimize(DOC, bars, grid=GRID, cash=CASH)
            else:
                ta.Snapshot.from_frames({"X": WIDE})

    threads = [threading.Thread(target=busy, args=(w,)) for w in ("sweep", "bars", "sweep")]
    for t in threads:
        t.start()
    outcomes = []
    try:
        for k in range(20):
            time.sleep(0.01 * (k % 5))
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:  # the child: its digest down the pipe, nothing else
                os.close(r)
                try:
                    os.write(w, digest(bars).encode())
                    os._exit(0)
                finally:
                    os._exit(3)
            os.close(w)
            deadline = time.monotonic() + DEADLINE
            while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
                time.sleep(0.01)
            if done[0] == 0:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                outcomes.append("hang")
            else:
                with os.fdopen(r, "rb") as f:
                    out = f.read().decode()
                status = done[1]
                outcomes.append(("exit", os.waitstatus_to_exitcode(status), out == expected))
            if done[0] == 0:
                os.close(r)
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert outcomes == [("exit", 0, True)] * 20


# ---- interpreter exit with calls on daemon threads ----

EXIT_CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import numpy as np, pandas as pd
    import kavora as ta

    doc = open(sys.argv[3]).read()
    frame = pd.read_csv(sys.argv[4])
    bars = ta.Snapshot.from_frames({"SAMPLE": frame})
    rng = np.random.default_rng(1)
    big = pd.DataFrame({"time": np.arange(50_000), "open": 1.0 + rng.random(50_000), "high": 3.0, "low": 0.5,
                        "close": 1.5, "volume": 1.0})
    spec = ta.load_spec(doc, params={"FAST": 5, "SLOW": 20})
    x = ta.close()
    for _ in range(50):
        x = x + 1.0
    data = {"close": rng.random(200_000)}
    started = threading.Barrier(3)

    def loop(what):
        started.wait()
        while True:
            if what == "run":
                spec.run(ta.PaperWallet(10_000.0), bars)
            elif what == "optimize":
                ta.optimize(doc, bars, grid=[{"FAST": "3..20:1", "SLOW": [30, 40]}], cash=10_000.0)
            elif what == "feed":
                x.feed(data)
                x.reset()
            else:
                ta.Snapshot.from_frames({"X": big})

    for _ in range(2):
        threading.Thread(target=loop, args=(sys.argv[1],), daemon=True).start()
    started.wait()
    time.sleep(0.5)
    if sys.argv[2] == "sys.exit":
        sys.exit(3)
    if sys.argv[2] == "sigint":
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(30)
    """
)


@pytest.mark.parametrize("how, status", [("return", 0), ("sys.exit", 3), ("sigint", -signal.SIGINT)])
@pytest.mark.parametrize("what", ["run", "optimize", "feed", "from_frames"])
def test_exit_with_calls_on_daemon_threads_keeps_the_interpreters_status(what, how, status):
    out = subprocess.run([sys.executable, "-c", EXIT_CHILD, what, how, str(DOC_PATH),
                          str(ROOT / "examples" / "data" / "sample_daily.csv")],
                         capture_output=True, text=True, timeout=DEADLINE)
    assert out.returncode == status, out.stderr[-2000:]
    assert "terminate called" not in out.stderr and "Fatal Python error" not in out.stderr


# ---- Ctrl-C during a Monte Carlo pass ----

MC_CHILD = SIGINT_CHILD_HEAD + textwrap.dedent(
    """
    spec = ta.load_spec(doc, params={"FAST": 5, "SLOW": 20})
    wallet = ta.PaperWallet(10_000.0)
    try:
        spec.evaluate(wallet, bars, montecarlo=ta.MonteCarloConfig(permutations=200_000, null=sys.argv[2]))
        print("finished")
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    # the observed run stays on the wallet; the document and wallet still work
    print("equity", wallet.equity != 10_000.0)
    again = spec.evaluate(ta.PaperWallet(10_000.0), bars[:500], montecarlo=ta.MonteCarloConfig(permutations=20))
    print("after", again["montecarlo"]["permutations"])
    """
)


@pytest.mark.parametrize("null", ["none", "rerun"], ids=["bootstrap", "re-runs"])
def test_ctrl_c_stops_a_monte_carlo_pass(null):
    # 200,000 permutations take minutes to hours: only an interrupted pass ends in time
    out = subprocess.run([sys.executable, "-c", MC_CHILD, str(DOC_PATH), null], capture_output=True, text=True,
                         timeout=DEADLINE)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:3] == ["KeyboardInterrupt", "equity True", "after 20"]
