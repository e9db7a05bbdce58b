"""Binance's public archive of ZIP files (spot and USD-M futures) and the two
exchange-information endpoints, over a seeded random series.

Archive paths (P a month "2024-03" or, for metrics, a day "2024-03-05"):
  /data/{spot,futures/um}/monthly/klines/S/I/S-I-P.zip
  /data/futures/um/monthly/premiumIndexKlines/S/I/S-I-P.zip
  /data/futures/um/monthly/fundingRate/S/S-fundingRate-P.zip
  /data/futures/um/daily/metrics/S/S-metrics-P.zip
Exchange information: /api/v3/exchangeInfo (spot), /fapi/v1/exchangeInfo.

Each file is built on first request from the seed (and kept): every bar of
the interval in the period, funding every 8 hours, metrics every 5 minutes.
Configuration (configure() or POST /__fake/config):
  seed; months ["2023-01", "2023-12"] (first and last published month;
  others answer 404); symbols {"BTCUSDT": ["TRADING", "PERPETUAL"], ...};
  header (true: kline and funding files start with a header row;
  metrics files always do); missing [paths] (404);
  delays {path: seconds before answering}; statuses {path: [status, body]};
  archive_faults {path: kind}, kinds: not_zip (an HTML page), empty_zip,
  crc (a wrong CRC-32), honest_bomb (declares 10 GiB), lying_bomb (declares
  1 KiB, inflates to 64 MiB), not_utf8, truncated (the ZIP cut in half);
  strays (true: each klines file holds its first bar twice).
info({"path": p}) gives {"rows": n} for a file the fake would serve.
"""
import datetime
import io
import json
import random
import re
import struct
import time
import zipfile
import zlib

from tests.fakes.harness import Reply

_STEP = {"1m": 60_000, "3m": 180_000, "5m": 300_000, "15m": 900_000, "30m": 1_800_000, "1h": 3_600_000,
         "2h": 7_200_000, "4h": 14_400_000, "6h": 21_600_000, "8h": 28_800_000, "12h": 43_200_000,
         "1d": 86_400_000, "1w": 604_800_000}
_KLINE_HEADER = ("open_time,open,high,low,close,volume,close_time,quote_volume,count,taker_buy_volume,"
                 "taker_buy_quote_volume,ignore")
_FUNDING_HEADER = "calc_time,funding_interval_hours,last_funding_rate"
_METRICS_HEADER = ("create_time,symbol,sum_open_interest,sum_open_interest_value,count_toptrader_long_short_ratio,"
                   "sum_toptrader_long_short_ratio,count_long_short_ratio,sum_taker_long_short_vol_ratio")
_PATH = re.compile(r"^/data/(spot|futures/um)/(monthly|daily)/(klines|premiumIndexKlines|fundingRate|metrics)/"
                   r"([^/]+)/(?:([^/]+)/)?([^/]+)\.zip$")
_MONDAY = 345_600_000


def _ms(dt):
    return int(dt.replace(tzinfo=datetime.timezone.utc).timestamp() * 1000)


def _period(label):
    """(start, end) in ms of a month or day label, or None."""
    try:
        if len(label) == 7:
            y, m = int(label[:4]), int(label[5:7])
            start = datetime.datetime(y, m, 1)
            end = datetime.datetime(y + (m == 12), 1 if m == 12 else m + 1, 1)
        else:
            start = datetime.datetime.strptime(label, "%Y-%m-%d")
            end = start + datetime.timedelta(days=1)
    except ValueError:
        return None
    return _ms(start), _ms(end)


def _bar_times(interval, start, end):
    if interval == "1mo":
        return [start]
    step = _STEP[interval]
    first = start - (start - _MONDAY) % step if interval == "1w" else start - start % step
    if first < start:
        first += step
    return list(range(first, end, step))


def _zip(name, text):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(name, text)
    return buf.getvalue()


def _raw_zip(name, packed, size, crc, zip64=False):
    """A one-member DEFLATE ZIP written by hand (declared size and CRC as given)."""
    n = name.encode()
    if zip64:
        lextra = struct.pack("<HHQQ", 1, 16, size, len(packed))
        cextra = struct.pack("<HHQQQ", 1, 24, size, len(packed), 0)
        s32 = c32 = 0xFFFFFFFF
        ver = 45
    else:
        lextra = cextra = b""
        s32, c32, ver = size, len(packed), 20
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, ver, 0, 8, 0, 0x21, crc, c32, s32, len(n), len(lextra))
    body = local + n + lextra + packed
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, ver, ver, 0, 8, 0, 0x21, crc, c32, s32, len(n),
                          len(cextra), 0, 0, 0, 0, 0xFFFFFFFF if zip64 else 0) + n + cextra
    out = body + central
    if zip64:
        eocd64 = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 1, 1, len(central), len(body))
        out += struct.pack("<IIQI", 0x07064B50, 0, eocd64, 1)
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(body), 0)
    return out


def _zeros_deflated(n):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = b"\0" * (1 << 20)
    parts = [c.compress(chunk) for _ in range(n >> 20)]
    parts.append(c.flush())
    return b"".join(parts)


class VisionFake:
    def __init__(self, seed=7, months=("2023-01", "2023-12"), symbols=None, header=False):
        self.seed = seed
        self.months = list(months)
        self.symbols = symbols or {"BTCUSDT": ["TRADING", "PERPETUAL"], "ETHUSDT": ["TRADING", "PERPETUAL"],
                                   "BTCUSDT_240329": ["TRADING", "CURRENT_QUARTER"],
                                   "XRPUSDT": ["BREAK", "PERPETUAL"], "ETHBTC": ["TRADING", ""]}
        self.header = header
        self.missing = set()
        self.delays = {}
        self.statuses = {}
        self.archive_faults = {}
        self.strays = False
        self._cache = {}

    def configure(self, cfg):
        for k in ("seed", "months", "symbols", "header", "strays"):
            if k in cfg:
                setattr(self, k, cfg[k])
        if "missing" in cfg:
            self.missing = set(cfg["missing"])
        for k in ("delays", "statuses", "archive_faults"):
            if k in cfg:
                setattr(self, k, dict(cfg[k]))
        self._cache = {}

    def _listed(self):
        """(symbol, status, contract type) of every listed symbol, in order
        (symbols may be a mapping or a list of triples, duplicates allowed)."""
        if isinstance(self.symbols, dict):
            return [(k, v[0], v[1]) for k, v in self.symbols.items()]
        return [tuple(e) for e in self.symbols]

    # --- contents
    def _published(self, label):
        return self.months[0] <= label[:7] <= self.months[1]

    def csv(self, market, kind, symbol, interval, label):
        """The CSV text of one file, or None when the archive lacks it."""
        if symbol not in {e[0] for e in self._listed()} or not self._published(label):
            return None
        span = _period(label)
        if span is None:
            return None
        start, end = span
        rng = random.Random(f"{self.seed}/{market}/{kind}/{symbol}/{interval}/{label}")
        lines = []
        if kind in ("klines", "premiumIndexKlines"):
            if interval not in _STEP and interval != "1mo":
                return None
            if self.header:
                lines.append(_KLINE_HEADER)
            price = 100.0 + rng.random() * 100 if kind == "klines" else 0.0
            times = _bar_times(interval, start, end)
            for i, t in enumerate(times):
                nxt = times[i + 1] if i + 1 < len(times) else end
                if kind == "klines":
                    o = price
                    c = max(0.01, o * (1 + rng.gauss(0, 0.002)))
                    price = c
                else:
                    o, c = rng.gauss(0, 1e-4), rng.gauss(0, 1e-4)
                h, lo = max(o, c) + abs(rng.gauss(0, 0.01)), min(o, c) - abs(rng.gauss(0, 0.01))
                v = rng.random() * 50
                n = rng.randrange(1, 5000)
                lines.append(f"{t},{o:.8f},{h:.8f},{lo:.8f},{c:.8f},{v:.8f},{nxt - 1},{v * c:.8f},{n},"
                             f"{v / 2:.8f},{v * c / 2:.8f},0")
                if self.strays and kind == "klines" and i == 0:
                    lines.append(lines[-1])
        elif kind == "fundingRate":
            if self.header:
                lines.append(_FUNDING_HEADER)
            for t in range(start, end, 8 * 3_600_000):
                lines.append(f"{t + rng.randrange(0, 9)},8,{rng.gauss(1e-4, 5e-5):.8f}")
        else:
            # Metrics files always have their header row (their first field
            # is a date, so a file without one could not be told apart).
            lines.append(_METRICS_HEADER)
            oi = 1e4 + rng.random() * 1e3
            for t in range(start, end, 300_000):
                oi *= 1 + rng.gauss(0, 1e-3)
                stamp = datetime.datetime.fromtimestamp(t / 1000, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
                lines.append(f"{stamp},{symbol},{oi:.8f},{oi * 100:.8f},{rng.random() * 3:.8f},"
                             f"{rng.random() * 3:.8f},{rng.random() * 3:.8f},{rng.random() * 2:.8f}")
        return "\n".join(lines) + "\n" if lines else ""

    def _file(self, path):
        if path in self._cache:
            return self._cache[path]
        m = _PATH.match(path)
        body = None
        if m:
            market, _, kind, symbol, interval, stem = m.groups()
            label = "-".join(stem.split("-")[-3:]) if kind == "metrics" else "-".join(stem.split("-")[-2:])
            text = self.csv(market, kind, symbol, interval, label)
            if text is not None:
                body = (text, _zip(stem + ".csv", text))
        self._cache[path] = body
        return body

    def _fault(self, kind, text):
        name = "data.csv"
        if kind == "not_zip":
            return b"<html><body>Service Unavailable</body></html>"
        if kind == "empty_zip":
            return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 0, 0)
        data = text.encode()
        packed = zlib.compressobj(6, zlib.DEFLATED, -15)
        packed = packed.compress(data) + packed.flush()
        if kind == "crc":
            return _raw_zip(name, packed, len(data), (zlib.crc32(data) ^ 1) & 0xFFFFFFFF)
        if kind == "honest_bomb":
            return _raw_zip(name, _zeros_deflated(1 << 20), 10 << 30, 0, zip64=True)
        if kind == "lying_bomb":
            return _raw_zip(name, _zeros_deflated(64 << 20), 1024, 0)
        if kind == "not_utf8":
            bad = b"\xff\xfe" + data
            p = zlib.compressobj(6, zlib.DEFLATED, -15)
            return _raw_zip(name, p.compress(bad) + p.flush(), len(bad), zlib.crc32(bad))
        if kind == "truncated":
            z = _zip(name, text)
            return z[:len(z) // 2]
        raise ValueError(f"unknown archive fault {kind!r}")

    def info(self, q):
        f = self._file(q.get("path", ""))
        if f is None:
            return {"rows": None}
        return {"rows": sum(1 for line in f[0].splitlines() if line and line[0].isdigit())}

    def handle(self, req):
        path = req.path
        if path in ("/api/v3/exchangeInfo", "/fapi/v1/exchangeInfo"):
            syms = []
            for s, status, ctype in self._listed():
                e = {"symbol": s, "status": status}
                if path.startswith("/fapi") and ctype:
                    e["contractType"] = ctype
                syms.append(e)
            return Reply(200, json.dumps({"timezone": "UTC", "symbols": syms}).encode())
        delay = self.delays.get(path)
        if delay:
            time.sleep(delay)
        if path in self.statuses:
            status, body = self.statuses[path]
            return Reply(status, body.encode(), content_type="application/xml")
        if path in self.missing:
            return _not_found()
        f = self._file(path)
        if f is None:
            return _not_found()
        if path in self.archive_faults:
            return Reply(200, self._fault(self.archive_faults[path], f[0]), content_type="application/zip")
        return Reply(200, f[1], content_type="application/zip")


def _not_found():
    return Reply(404, b"<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code></Error>", content_type="application/xml")
