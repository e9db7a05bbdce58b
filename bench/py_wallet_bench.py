"""A paper wallet traded bar by bar from Python, as a new user writes it.

    PYTHONPATH=build/<dir>/python python3 bench/py_wallet_bench.py

A 10^5-bar random walk fed with `update(symbol, price)`: on a flat wallet,
with a market order queued before every bar (so every bar fills), and the
`set` call alone; next to the same loop calling trivial builtins. Prints the
best of several repeats, in ns per bar, and each loop's ratio to the builtin.
"""
import random
import time

import kavora as ta

BARS = 100_000
REPEATS = 7

rng = random.Random(7)
prices = []
p = 100.0
for _ in range(BARS):
    p *= 1.0 + rng.gauss(0.0, 0.01)
    prices.append(p)


def empty_loop():
    for price in prices:
        pass


def builtin_abs():
    for price in prices:
        abs(price)


def builtin_dict_get():
    d = {}
    for price in prices:
        d.get("BTC", price)


def flat_update():
    w = ta.PaperWallet(10_000.0)
    for price in prices:
        w.update("BTC", price)


def update_with_a_queued_order():
    w = ta.PaperWallet(10_000.0)
    w.update("BTC", prices[0])
    side = "buy"
    for price in prices:
        w.set("BTC", side, 1.0)
        w.update("BTC", price)
        side = "sell" if side == "buy" else "buy"


def set_alone():
    w = ta.PaperWallet(10_000.0)
    w.update("BTC", prices[0])
    side = "buy"
    for price in prices:
        w.set("BTC", side, 1.0)
        side = "sell" if side == "buy" else "buy"


def side_toggle():
    # The loop overhead of the two loops above without the wallet calls.
    side = "buy"
    for price in prices:
        side = "sell" if side == "buy" else "buy"


def best_ns_per_bar(fn):
    best = float("inf")
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best / BARS * 1e9


def main():
    t = {fn.__name__: best_ns_per_bar(fn) for fn in (
        empty_loop, builtin_abs, builtin_dict_get, flat_update, update_with_a_queued_order, set_alone, side_toggle)}
    loop = t["empty_loop"]
    builtin = t["builtin_abs"] - loop
    rows = [
        ("empty loop", t["empty_loop"], None),
        ("abs(price) (the builtin)", t["builtin_abs"], t["builtin_abs"] - loop),
        ("d.get('BTC', price)", t["builtin_dict_get"], t["builtin_dict_get"] - loop),
        ("update, flat wallet", t["flat_update"], t["flat_update"] - loop),
        ("set + update, every bar fills", t["update_with_a_queued_order"],
         t["update_with_a_queued_order"] - t["set_alone"]),
        ("set alone", t["set_alone"], t["set_alone"] - t["side_toggle"]),
    ]
    print(f"{'loop':<34} {'ns/bar':>8} {'call ns':>8} {'x builtin':>9}")
    for name, total, call in rows:
        c = "" if call is None else f"{call:8.1f}"
        r = "" if call is None else f"{call / builtin:9.1f}"
        print(f"{name:<34} {total:8.1f} {c:>8} {r:>9}")
    print(f"whole-loop ratio, flat update / abs loop: {t['flat_update'] / t['builtin_abs']:.2f}")


if __name__ == "__main__":
    main()
