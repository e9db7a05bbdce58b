"""Cost of crossing into the module from Python, next to plain Python calls.

    PYTHONPATH=build/<dir>/python python3 bench/py_call_bench.py

Prints nanoseconds per call (best of several repeats) for a plain Python
function call, a few trivial module entry points, and building a Snapshot
from a dict.
"""
import timeit

import kavora as ta


def noop(x):
    return x


def noop2(a, b):
    return a


candle = ta.Candle(1.0, 2.0, 0.5, 1.5, 10.0)
atom = ta.Atom(candle, time=0)
sel = ta.Selector("BTC", "1h")
one = {"BTC": candle}
ten = {f"S{i}": candle for i in range(10)}
ten_atoms = {f"S{i}": atom for i in range(10)}
snap = ta.Snapshot(ten)

CASES = [
    ("plain Python function, 1 arg", "noop(sel)"),
    ("plain Python function, 2 args", "noop2(sel, sel)"),
    ("builtin len(list)", "len(ten_list)"),
    ("_rebuild_schema((), ()) (module function, 2 args)", "ta._rebuild_schema((), ())"),
    ("Selector.is_empty() (no-arg method)", "sel.is_empty()"),
    ("Selector.matches(sel) (1-arg method)", "sel.matches(sel)"),
    ("Selector.matches(entry=sel) (keyword)", "sel.matches(entry=sel)"),
    ("len(snapshot)", "len(snap)"),
    ("snapshot['S5']", "snap['S5']"),
    ("Candle(1.0, 2.0, 0.5, 1.5, 10.0)", "ta.Candle(1.0, 2.0, 0.5, 1.5, 10.0)"),
    ("Atom(candle)", "ta.Atom(candle)"),
    ("Atom(candle, time=0)", "ta.Atom(candle, time=0)"),
    ("Snapshot({'BTC': candle})", "ta.Snapshot(one)"),
    ("Snapshot(10 candles)", "ta.Snapshot(ten)"),
    ("Snapshot(10 atoms)", "ta.Snapshot(ten_atoms)"),
    ("dict(10 items) (reference)", "dict(ten)"),
]


def main():
    env = dict(globals(), ten_list=list(range(10)))
    width = max(len(name) for name, _ in CASES)
    print(f"{'call':<{width}}  ns/call")
    for name, stmt in CASES:
        timer = timeit.Timer(stmt, globals=env)
        number, _ = timer.autorange()
        best = min(timer.repeat(repeat=7, number=number)) / number
        print(f"{name:<{width}}  {best * 1e9:7.1f}")


if __name__ == "__main__":
    main()
