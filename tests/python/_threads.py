"""Whether a call lets other Python threads run: a counting thread spins
while the call runs."""
import threading
import time


def timely(attempt, bound, tries=3):
    """Runs attempt() -> (seconds, detail) up to `tries` times, until its
    seconds are within `bound`, and returns the last (seconds, detail).

    A loaded machine can only make an answer late, never early: a check
    that does not run often enough is late in every try, while one slow
    turn of the scheduler on a shared 2-core runner is not."""
    for _ in range(tries):
        seconds, detail = attempt()
        if seconds < bound:
            break
    return seconds, detail


def counted_during(call):
    """(call's result, how often another thread counted while it ran)."""
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1

    t = threading.Thread(target=count)
    t.start()
    try:
        time.sleep(0.05)
        before = counter[0]
        result = call()
        during = counter[0] - before
    finally:
        stop.set()
        t.join()
    return result, during


# The head of a child script that runs a long call over 20,000 random-walk
# bars of SAMPLE (`bars`, with the document of argv[1] in `doc`) and sends
# itself SIGINT 0.5 s after it starts, noting the moment in `sent`.
SIGINT_CHILD_HEAD = """
import os, signal, sys, threading, time
import numpy as np
import kavora as ta
rng = np.random.default_rng(5)
prices = 100.0 * np.exp(np.cumsum(rng.normal(0, 0.01, 20000)))
bars = [ta.Snapshot({"SAMPLE": ta.Atom(ta.Candle(p, p, p, p, 1.0), time=i)}) for i, p in enumerate(prices)]
doc = open(sys.argv[1]).read()
sent = []
def fire():
    time.sleep(0.5)
    sent.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=fire, daemon=True).start()
"""
