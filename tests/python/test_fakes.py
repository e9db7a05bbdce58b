"""The fake services of tests/fakes used in-process: the Binance replies, the
fault schedule and the request log, plain and over TLS."""
import http.client
import json
import pathlib
import socket
import ssl
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))

from tests.fakes.binance import BinanceFake  # noqa: E402
from tests.fakes.harness import Fault, FakeServer, closed_port  # noqa: E402


@pytest.fixture
def fake():
    with FakeServer(BinanceFake(start=1_600_000_020_000, count=25)) as server:
        yield server


def get(server, path, context=None, timeout=5):
    if context is None:
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    else:
        conn = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=timeout, context=context)
    conn.request("GET", path)
    resp = conn.getresponse()
    return resp.status, dict(resp.getheaders()), resp.read()


KLINES = "/api/v3/klines?symbol=BTCUSDT&interval=1m&startTime=1600000020000&limit=10"


def test_klines_pages_and_errors(fake):
    status, _, body = get(fake, KLINES)
    rows = json.loads(body)
    assert status == 200 and len(rows) == 10
    assert [r[0] for r in rows] == [1_600_000_020_000 + 60_000 * k for k in range(10)]
    assert all(isinstance(r[1], str) and isinstance(r[8], int) for r in rows)
    _, _, body = get(fake, KLINES.replace("startTime=1600000020000", f"startTime={rows[-1][0] + 1}") + "&endTime=1600001220000")
    assert [r[0] for r in json.loads(body)][0] == rows[-1][0] + 60_000
    assert json.loads(get(fake, KLINES.replace("BTCUSDT", "NOPE"))[2]) == {"code": -1121, "msg": "Invalid symbol."}
    assert get(fake, KLINES.replace("1m", "2m"))[0] == 400
    info = json.loads(get(fake, "/api/v3/exchangeInfo")[2])
    assert {"symbol": "BNBBTC", "status": "BREAK"}.items() <= info["symbols"][3].items()


def test_strays_add_the_bars_beside_the_window_and_its_first_twice(fake):
    t = [1_600_000_020_000 + 60_000 * k for k in range(12)]
    window = f"/api/v3/klines?symbol=BTCUSDT&interval=1m&startTime={t[5]}&endTime={t[8] + 59_999}&limit=1000"
    plain = [r[0] for r in json.loads(get(fake, window)[2])]
    fake.handler.configure({"strays": True})
    strayed = [r[0] for r in json.loads(get(fake, window)[2])]
    assert plain == t[5:9] and strayed == [t[4], t[5], t[5], t[6], t[7], t[8], t[9]]


def test_schedule_by_index_and_path_and_the_log(fake):
    fake.schedule.add(Fault("status", status=429, headers=[("Retry-After", "3")]), index=1)
    fake.schedule.add(Fault("empty_page"), path="/api/v3/klines", times=2)
    assert get(fake, KLINES)[2] == b"[]"
    status, headers, _ = get(fake, KLINES)
    assert status == 429 and headers["Retry-After"] == "3"
    assert get(fake, KLINES)[2] == b"[]"
    assert len(json.loads(get(fake, KLINES)[2])) == 10
    # The serving thread stamps "end" after the answer is sent, which can be
    # after the client has read it: wait for the last stamp.
    for _ in range(200):
        log = fake.log.entries()
        if all(e["end"] is not None for e in log):
            break
        time.sleep(0.01)
    assert [e["fault"] for e in log] == ["empty_page", "status", "empty_page", None]
    assert all(e["path"] == "/api/v3/klines" and e["query"].startswith("symbol=BTCUSDT") for e in log)
    assert all(e["end"] >= e["arrival"] for e in log)
    # The client asks one after another: each request arrives after the last
    # answer was sent. (The serving thread stamps "end" only when it runs
    # again, so on a loaded machine the next request may arrive before that:
    # the count in flight at arrival is at most the one before it and this.)
    assert all(b["arrival"] >= a["sent"] for a, b in zip(log, log[1:]) if a["sent"] is not None)
    assert all(1 <= e["in_flight"] <= 2 for e in log) and log[0]["in_flight"] == 1
    assert len({e["connection"] for e in log}) == 4  # one connection per http.client connection


@pytest.mark.parametrize("kind", ["stall_headers", "stall_body"])
def test_stalls_notice_the_client_leaving(fake, kind):
    fake.schedule.add(Fault(kind, delay=10), index=0)
    with pytest.raises((socket.timeout, TimeoutError, http.client.IncompleteRead)):
        status, _, body = get(fake, KLINES, timeout=0.3)
        json.loads(body)
    for _ in range(100):
        entry = fake.log.entries()[0]
        if entry["end"] is not None:
            break
        time.sleep(0.01)
    assert entry["client_closed"] and entry["end"] - entry["arrival"] < 2


def test_broken_answers(fake):
    fake.schedule.add(Fault("truncate"), index=0)
    with pytest.raises(http.client.IncompleteRead):
        get(fake, KLINES)
    fake.schedule.add(Fault("reset"), index=1)
    with pytest.raises((ConnectionError, http.client.RemoteDisconnected)):
        get(fake, KLINES)
    fake.schedule.add(Fault("bad_row"), index=2)
    rows = json.loads(get(fake, KLINES)[2])
    assert rows[5][1] == "oops"
    fake.schedule.add(Fault("repeat_page"), index=3)
    assert json.loads(get(fake, KLINES)[2]) == json.loads(get(fake, KLINES)[2])
    fake.schedule.add(Fault("redirect", location="http://127.0.0.1:1/x"), index=5)
    status, headers, _ = get(fake, KLINES)
    assert status == 302 and headers["Location"] == "http://127.0.0.1:1/x"
    fake.schedule.add(Fault("oversize", size=300_000, chunked=True), index=6)
    assert len(get(fake, KLINES)[2]) == 300_000


def test_closed_port_refuses():
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", closed_port()), timeout=1)


def test_tls_with_a_throwaway_ca(tmp_path):
    from tests.fakes import tls
    paths = tls.make_certificates(tmp_path)
    with FakeServer(BinanceFake(count=5), tls=tls.server_context(paths)) as server:
        assert server.url.startswith("https://127.0.0.1:")
        ctx = ssl.create_default_context(cafile=str(paths["ca"]))
        assert get(server, "/api/v3/exchangeInfo", context=ctx)[0] == 200
        with pytest.raises(ssl.SSLCertVerificationError):
            get(server, "/api/v3/exchangeInfo", context=ssl.create_default_context())
