"""OkxWallet over loopback against the fake OKX venue: one signed request's
round trip (refresh_leverage), and the requests and time of one `update`
(steady state: account refresh and one fill page), beside a plain urllib GET
to the same server, in turns. Run with the built module on PYTHONPATH:

    PYTHONPATH=build/release/python python3 bench/py_okx_bench.py
"""
import pathlib
import statistics
import sys
import time
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))
from _okx_fake import SYM, book, fake, wallet  # noqa: E402

ROUNDS, N = 5, 400


def timed(fn, n):
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t0) / n


def main():
    with fake() as venue:
        w = wallet(venue)
        w.update(SYM, 100.0)
        w.set_position(SYM, 0.05)
        w.update(SYM, 100.0)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        url = venue.url + "/api/v5/public/instruments?instType=SWAP&instId=" + SYM

        def plain():
            with opener.open(url) as r:
                r.read()

        signed, upd, raw = [], [], []
        n0 = book(w)["requests"]
        updates = 0
        for _ in range(ROUNDS):
            signed.append(timed(lambda: w.refresh_leverage(SYM), N))
            upd.append(timed(lambda: w.update(SYM, 100.0), N))
            updates += N
            raw.append(timed(plain, N))
        per_update = (book(w)["requests"] - n0 - ROUNDS * N) / updates
        load = open("/proc/loadavg").read().split()[:3]
        print(f"load average {' '.join(load)}")
        print(f"signed request round trip (refresh_leverage): {statistics.median(signed) * 1e6:.0f} µs median")
        print(f"update: {per_update:.2f} requests, {statistics.median(upd) * 1e6:.0f} µs median")
        print(f"plain urllib GET (new connection each): {statistics.median(raw) * 1e6:.0f} µs median")


if __name__ == "__main__":
    main()
