"""Downloads through `fetch`, `tickers` and the Binance class against the
Binance fake: frames equal to what the fake served, the fault table as
FetchError texts, the lock released while waiting, concurrency within the
connection cap, Ctrl-C in a subprocess (also through BinanceVision's window
of transfers), and a forked child's download."""
import datetime
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kavora as ta
import kavora._testing as T

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from _threads import counted_during, timely  # noqa: E402
from tests.fakes.binance import BinanceFake  # noqa: E402
from tests.fakes.harness import Fault, FakeServer, closed_port  # noqa: E402

DAY0 = 1_600_041_600_000  # 2020-09-14T00:00:00Z
SINCE, UNTIL = "2020-09-14", "2020-09-15"
OVERLAYS = ["quote_volume", "n_trades", "taker_buy_base_volume", "taker_buy_quote_volume"]


def iso(ms):
    d = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc)
    return d.strftime("%Y-%m-%dT%H:%M:%SZ")


@pytest.fixture
def fake():
    with FakeServer(BinanceFake(start=DAY0 + 3_600_000, count=1500)) as server:
        before = T.data_hosts({"binance": server.url,
                               "binance-vision:exchange-info": server.url + "/api/v3/exchangeInfo"})
        try:
            yield server
        finally:
            T.data_hosts(before)


def served(fake, symbol="BTCUSDT", interval="1m", until=DAY0 + 86_400_000):
    times, rows = fake.handler.series(symbol, interval)
    return [json.loads(r) for t, r in zip(times, rows) if t < until]


def check_frame(frame, rows):
    assert list(frame) == ["time", "open", "high", "low", "close", "volume"] + OVERLAYS
    assert frame["time"] == [iso(r[0]) for r in rows]
    for k, col in enumerate(["open", "high", "low", "close", "volume"]):
        assert frame[col] == [float(r[1 + k]) for r in rows]
    assert frame["quote_volume"] == [float(r[7]) for r in rows]
    assert frame["n_trades"] == [float(r[8]) for r in rows]


@pytest.mark.parametrize("how", ["fetch", "class"])
def test_binance_frame_equals_what_the_fake_served(fake, how):
    if how == "fetch":
        frame = ta.fetch("binance", "BTCUSDT", "1m", SINCE, UNTIL, "numpy")
    else:
        frame = ta.Binance(fake.url).fetch("BTCUSDT", "1m", SINCE, UNTIL, output="dict")
    rows = served(fake)
    assert len(rows) == 1380  # 01:00 to the day's end, two pages
    check_frame(frame, rows)
    pl = pytest.importorskip("polars")
    df = ta.Binance(fake.url).fetch("BTCUSDT", "1m", SINCE, UNTIL)
    assert isinstance(df, pl.DataFrame) and df.height == 1380 and df["time"].dtype == pl.String


def test_tickers(fake):
    expected = sorted(s for s, st in fake.handler.symbols.items() if st == "TRADING")
    assert ta.tickers("binance") == expected == ta.Binance(fake.url).tickers()
    assert ta.Binance(base_url=None).tickers() == expected  # data_hosts sets the default host
    fake.handler.symbols = {}
    assert ta.tickers("binance") == []


FAULTS = [
    (Fault("status", status=429, headers=[("Retry-After", "3")]), "rate limited (retry after 3000ms)"),
    (Fault("status", status=418), "rate limited (retry after 0ms)"),
    (Fault("status", status=500, body="<html>oops</html>"), "http 500: <html>oops</html>"),
    (Fault("status", status=503), "http 503: "),
    (Fault("malformed"), "decode: kline JSON"),
    (Fault("bad_row"), "decode: "),
    (Fault("truncate"), "decode: kline JSON: transfer closed with 100 bytes remaining"),
    (Fault("reset"), "network error: "),
    (Fault("close"), "network error: "),
    (Fault("oversize", size=300 << 20, chunked=True), "network error: "),
]


@pytest.mark.parametrize("how", ["fetch", "class"])
@pytest.mark.parametrize("fault, text", FAULTS, ids=[f"{f.kind}-{f.status}" for f, _ in FAULTS])
def test_faults_give_fetch_error_and_the_instance_works_after(fake, how, fault, text):
    client = ta.Binance(fake.url)
    call = (lambda: ta.fetch("binance", "BTCUSDT", "1m", SINCE, UNTIL, "dict")) if how == "fetch" else (
        lambda: client.fetch("BTCUSDT", "1m", SINCE, UNTIL, output="dict"))
    # The second page (its first page's bars are never handed back); a dropped
    # connection on the first, as libcurl retries a request once on a reused one.
    fake.schedule.add(fault, index=0 if fault.kind in ("reset", "close") else 1)
    with pytest.raises(ta.FetchError) as e:
        call()
    assert str(e.value).startswith(text)
    check_frame(call(), served(fake))


def test_unknown_symbol_and_unsupported_interval(fake):
    with pytest.raises(ta.FetchError) as e:
        ta.fetch("binance", "NOPE", "1d", SINCE)
    assert str(e.value) == "unknown symbol: Invalid symbol."
    with pytest.raises(ta.FetchError) as e:
        ta.Binance(fake.url).fetch("BTCUSDT", "7m", SINCE)
    assert str(e.value) == "unsupported interval: Minute(7)"
    empty = ta.fetch("binance", "BTCUSDT", "1d", "2030-01-01", output="dict")  # no bars: still every column
    assert empty == {k: [] for k in ("time", "open", "high", "low", "close", "volume", "quote_volume", "n_trades",
                                     "taker_buy_base_volume", "taker_buy_quote_volume")}


def test_refused_connection():
    with pytest.raises(ta.FetchError, match="^network error: "):
        ta.Binance(f"http://127.0.0.1:{closed_port()}").fetch("BTCUSDT", "1d", SINCE)


def test_read_timeout_from_the_environment(fake, monkeypatch):
    monkeypatch.setenv("KAVORA_READ_TIMEOUT", "0.3")
    fake.schedule.add(Fault("stall_headers", delay=60), index=0)
    t0 = time.monotonic()
    with pytest.raises(ta.FetchError, match="^network error: "):
        ta.fetch("binance", "BTCUSDT", "1m", SINCE, UNTIL)
    assert time.monotonic() - t0 >= 0.3
    # The client gave up on the stalled request: the fake never sent its answer.
    assert fake.log.entries()[0]["sent"] is None


def sources_threads():
    names = []
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:
            pass
    return names.count("kavora-sources")


def test_runtime_threads_and_the_lock_released(fake):
    results = []
    threads = [threading.Thread(target=lambda: results.append(ta.tickers("binance"))) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 8 and sources_threads() == 2
    fake.schedule.add(Fault("stall_headers", delay=0.5), path="/api/v3/klines")
    frame, counted = counted_during(lambda: ta.fetch("binance", "BTCUSDT", "1m", SINCE, UNTIL, "dict"))
    assert len(frame["time"]) == 1380 and counted > 1000
    assert sources_threads() == 2


def test_threads_fetch_concurrently_within_the_cap():
    symbols = {f"S{k:02d}USDT": "TRADING" for k in range(16)}
    with FakeServer(BinanceFake(start=DAY0, count=19_500, symbols=symbols)) as server:
        for s in symbols:
            server.handler.series(s, "1m")  # built once, before any thread asks
        client = ta.Binance(server.url)
        since, until = "2020-09-14", "2020-09-28"
        # The first request is held for 2 s: the other threads' requests reach
        # the fake while it waits, however slowly a loaded machine starts them.
        server.schedule.add(Fault("stall_headers", delay=2), index=0)
        frames = {}
        threads = [threading.Thread(target=lambda s=s: frames.__setitem__(s, client.fetch(s, "1m", since, until, output="dict")))
                   for s in symbols]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        log = server.log.entries()
    for s, frame in frames.items():
        times, _ = server.handler.series(s, "1m")
        assert len(times) == 19_500 and frame["time"] == [iso(t) for t in times]
    assert len(frames) == 16
    most = max(e["in_flight"] for e in log)
    print(f"16 downloads of 20 pages: most in flight {most}")
    assert 2 <= most <= 8, most  # the downloads overlap, never above the client's cap
    for s in symbols:
        mine = sorted((e for e in log if f"symbol={s}&" in e["query"]), key=lambda e: e["arrival"])
        assert len(mine) == 20
        assert all(b["arrival"] - a["sent"] >= 0.1 for a, b in zip(mine, mine[1:]))  # each symbol's pages paced


CTRL_C = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    sys.path.insert(0, {root!r})
    import kavora as ta, kavora._testing as T
    from tests.fakes.binance import BinanceFake
    from tests.fakes.harness import Fault, FakeServer
    from tests.fakes.vision import VisionFake
    server = FakeServer(BinanceFake(start={day0}, count=100)).start()
    vision = FakeServer(VisionFake()).start()
    T.data_hosts({{"binance": server.url}})
    client = ta.Binance(server.url)
    archive = ta.BinanceVision(base_url=vision.url)
    def stall(path):
        def add(fake):
            fake.schedule.add(Fault("stall_headers", delay=10), path=path)
        return add
    def stall_all(fake):
        for i in range(32):
            fake.schedule.add(Fault("stall_headers", delay=10), index=i)
    binance = [server, stall("/api/v3/klines")]
    calls = {{"fetch": binance + [lambda: ta.fetch("binance", "BTCUSDT", "1m", "2020-09-14", "2020-09-15")],
              "method": binance + [lambda: client.fetch("BTCUSDT", "1m", "2020-09-14", "2020-09-15")],
              "tickers": [server, stall("/api/v3/exchangeInfo"), lambda: ta.tickers("binance")],
              "method-tickers": [server, stall("/api/v3/exchangeInfo"), client.tickers],
              # eleven monthly files through the window of 8
              "archive": [vision, stall_all, lambda: archive.fetch("BTCUSDT", "1h", "2023-01-01", "2023-12-01")]}}
    def settle(fake):
        # the serving threads stamp a request's end once they run again, which
        # on a loaded machine can be after the client has moved on
        deadline = time.monotonic() + 10
        while any(e["end"] is None for e in fake.log.entries()) and time.monotonic() < deadline:
            time.sleep(0.01)
    out = {{}}
    for name, (fake, add_stall, call) in calls.items():
        fake.reset()
        add_stall(fake)
        sent = []
        def interrupt():
            time.sleep(0.5)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            call()
            out[name] = "returned"
        except KeyboardInterrupt:
            late = time.monotonic() - sent[0]
            time.sleep(0.3)
            log = fake.log.entries()
            out[name] = {{"late": late, "requests": len(log), "in_flight": max(e["in_flight"] for e in log),
                         "closed": all(e["client_closed"] or e["end"] is not None for e in log)}}
        settle(fake)
        fake.reset()
        call()  # the next call on the same instance succeeds
        settle(fake)
    print(json.dumps(out))
    os._exit(0)
""")


def test_ctrl_c_stops_a_download():
    script = CTRL_C.format(root=str(ROOT), day0=DAY0)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), str(ROOT)])))

    def attempt():
        proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
        assert proc.returncode == 0, proc.stderr
        out = json.loads(proc.stdout.strip().splitlines()[-1])
        assert set(out) == {"fetch", "method", "tickers", "method-tickers", "archive"}
        for name, res in out.items():
            assert res != "returned", name
            assert res["closed"], (name, res)
            # one stalled request, or the archive's whole window of 8 stalled transfers, all closed
            assert (res["requests"], res["in_flight"]) == ((8, 8) if name == "archive" else (1, 1)), (name, res)
        return max(res["late"] for res in out.values()), out

    # Each call was cut inside a 10 s stall (none returned); the bound guards
    # a check that never runs, and the printed figures are the latency.
    late, out = timely(attempt, 1.0)
    assert late < 1.0, out
    print("Ctrl-C, seconds from SIGINT to KeyboardInterrupt:", {k: round(v["late"], 3) for k, v in out.items()})


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_downloads(fake):
    client = ta.Binance(fake.url)
    parent = client.fetch("BTCUSDT", "1m", SINCE, UNTIL, output="dict")  # the parent's runtime and connections exist
    pid = os.fork()
    if pid == 0:
        ok = False
        try:
            ok = (ta.fetch("binance", "BTCUSDT", "1m", SINCE, UNTIL, "dict") == parent
                  and client.fetch("BTCUSDT", "1m", SINCE, UNTIL, output="dict") == parent)
        finally:
            os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    log = fake.log.entries()
    assert len(log) == 6 and not {e["connection"] for e in log[2:]} & {e["connection"] for e in log[:2]}
    assert client.fetch("BTCUSDT", "1m", SINCE, UNTIL, output="dict") == parent  # the parent's client still works


def test_the_offline_example_runs():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), str(ROOT)])))
    proc = subprocess.run([sys.executable, str(ROOT / "examples/data_offline.py")], capture_output=True, text=True,
                          timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("Binance.fetch: 2880 bars of BTCUSDT 1m")
    assert "a rate-limited answer: FetchError rate limited (retry after 3000ms)" in proc.stdout
    fetched = [line for line in proc.stdout.splitlines() if ".fetch (" in line]
    # every class, and fetch() through every id but binance (shown above) giving the same frame
    assert {line.split(".fetch")[0] for line in fetched} == {"Okx", "Kraken", "Coinbase", "Yahoo", "CoinGecko",
                                                             "BinanceVision"}
    assert len(fetched) == 7 and all(line.endswith("the same: True") for line in fetched)
    assert "a symbol the archive lacks: unknown symbol: binance archive has no klines files for DOGEUSDT" in proc.stdout
    assert sum(line.startswith("tickers(") for line in proc.stdout.splitlines()) == 8


FIRST_USE = textwrap.dedent("""
    import json, pathlib, sys, threading
    sys.path.insert(0, {root!r})
    import kavora as ta
    from tests.fakes.binance import BinanceFake
    from tests.fakes.harness import FakeServer
    def count():
        n = 0
        for t in pathlib.Path("/proc/self/task").iterdir():
            try:
                n += (t / "comm").read_text().strip() == "kavora-sources"
            except OSError:  # a thread that ended while the list was read
                pass
        return n
    server = FakeServer(BinanceFake()).start()
    client = ta.Binance(server.url)
    before = count()
    gate = threading.Barrier(8)
    lists = []
    def first():
        gate.wait()
        lists.append(client.tickers())
    threads = [threading.Thread(target=first) for _ in range(8)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    print(json.dumps({{"before": before, "after": count(), "lists": len(lists)}}))
    server.stop()
""")


def test_first_use_from_eight_threads_builds_one_runtime():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), str(ROOT)])))
    proc = subprocess.run([sys.executable, "-c", FIRST_USE.format(root=str(ROOT))], capture_output=True, text=True,
                          timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == {"before": 0, "after": 2, "lists": 8}
