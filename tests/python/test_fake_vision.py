"""The fake Binance archive used in-process: its files, its 404s and its
archive faults, read back with the standard zipfile module."""
import http.client
import io
import pathlib
import sys
import zipfile

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))

from tests.fakes.harness import FakeServer  # noqa: E402
from tests.fakes.vision import VisionFake  # noqa: E402

KLINES = "/data/spot/monthly/klines/BTCUSDT/1h/BTCUSDT-1h-2023-02.zip"
METRICS = "/data/futures/um/daily/metrics/BTCUSDT/BTCUSDT-metrics-2023-03-05.zip"


def get(server, path):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("GET", path)
    resp = conn.getresponse()
    return resp.status, resp.read()


def member(body):
    with zipfile.ZipFile(io.BytesIO(body)) as z:
        return z.read(z.namelist()[0]).decode()


@pytest.fixture
def fake():
    with FakeServer(VisionFake()) as server:
        yield server


def test_files_with_and_without_headers(fake):
    status, body = get(fake, KLINES)
    assert status == 200
    rows = member(body).splitlines()
    assert len(rows) == 28 * 24 and rows[0].startswith("1675209600000,")
    assert len(rows[0].split(",")) == 12
    fake.handler.configure({"header": True})
    rows = member(get(fake, KLINES)[1]).splitlines()
    assert rows[0].startswith("open_time,open,") and len(rows) == 28 * 24 + 1
    text = member(get(fake, METRICS)[1]).splitlines()
    assert text[0].startswith("create_time,symbol,") and text[1].startswith("2023-03-05 00:00:00,BTCUSDT,")
    assert len(text) == 289


def test_missing_files_and_faults(fake):
    assert get(fake, KLINES.replace("2023-02", "2024-02"))[0] == 404
    assert get(fake, KLINES.replace("BTCUSDT", "NOPE"))[0] == 404
    fake.handler.configure({"missing": [KLINES]})
    assert get(fake, KLINES)[0] == 404
    fake.handler.configure({"missing": []})
    for kind, error in [("not_zip", zipfile.BadZipFile), ("truncated", zipfile.BadZipFile),
                        ("crc", zipfile.BadZipFile)]:
        fake.handler.configure({"archive_faults": {KLINES: kind}})
        status, body = get(fake, KLINES)
        assert status == 200
        with pytest.raises(error):
            member(body)
    fake.handler.configure({"archive_faults": {KLINES: "honest_bomb"}})
    with zipfile.ZipFile(io.BytesIO(get(fake, KLINES)[1])) as z:
        assert z.infolist()[0].file_size == 10 << 30
    fake.handler.configure({"archive_faults": {KLINES: "lying_bomb"}})
    with zipfile.ZipFile(io.BytesIO(get(fake, KLINES)[1])) as z:
        assert z.infolist()[0].file_size == 1024
    fake.handler.configure({"statuses": {KLINES: [503, "<Error/>"]}})
    assert get(fake, KLINES) == (503, b"<Error/>")


def test_exchange_information(fake):
    import json
    spot = json.loads(get(fake, "/api/v3/exchangeInfo")[1])["symbols"]
    fut = json.loads(get(fake, "/fapi/v1/exchangeInfo")[1])["symbols"]
    assert all("contractType" not in s for s in spot)
    assert {s["symbol"]: s.get("contractType") for s in fut}["BTCUSDT_240329"] == "CURRENT_QUARTER"
