"""Binance's public spot REST interface as the klines provider uses it:
GET /api/v3/klines and GET /api/v3/exchangeInfo, over a seeded random series
per symbol and interval.

Configuration (configure() or POST /__fake/config):
  seed, start (ms), count (bars), gap_rate (share of bars missing),
  symbols ({"BTCUSDT": "TRADING", ...}), strays (as tests.fakes.series says).
info({"symbol": s, "interval": i}) gives the open times of the series.
"""
import bisect
import datetime
import json
import random

from tests.fakes.harness import Reply

_FIXED = {"1m": 60_000, "3m": 180_000, "5m": 300_000, "15m": 900_000, "30m": 1_800_000, "1h": 3_600_000,
          "2h": 7_200_000, "4h": 14_400_000, "6h": 21_600_000, "8h": 28_800_000, "12h": 43_200_000,
          "1d": 86_400_000, "3d": 259_200_000}
_MONDAY = 345_600_000  # 1970-01-05, the first Monday after the epoch
_WEEK = 604_800_000


def _month_starts(start, count):
    d = datetime.datetime.fromtimestamp(start / 1000, datetime.timezone.utc)
    y, m = d.year, d.month
    out = []
    for _ in range(count):
        out.append(int(datetime.datetime(y, m, 1, tzinfo=datetime.timezone.utc).timestamp() * 1000))
        y, m = (y + 1, 1) if m == 12 else (y, m + 1)
    return out


def open_times(interval, start, count):
    if interval == "1M":
        return _month_starts(start, count)
    if interval == "1w":
        first = start - (start - _MONDAY) % _WEEK
        return [first + k * _WEEK for k in range(count)]
    w = _FIXED[interval]
    first = start - start % w
    return [first + k * w for k in range(count)]


def strayed(items, lo, hi, strays):
    """items[lo:hi], the slice of a window. With strays, as some services
    answer: the item before the window and the one after it (at its end) too,
    and the window's first item twice."""
    if not strays:
        return list(items[lo:hi])
    out = list(items[max(0, lo - 1):min(len(items), hi + 1)])
    if lo < hi:
        first = lo - max(0, lo - 1)
        out.insert(first + 1, items[lo])
    return out


def _err(code, msg, status=400):
    return Reply(status, json.dumps({"code": code, "msg": msg}).encode())


class BinanceFake:
    def __init__(self, seed=7, start=1_600_000_000_000, count=3000, gap_rate=0.0, symbols=None):
        self.seed = seed
        self.start = start
        self.count = count
        self.gap_rate = gap_rate
        self.symbols = symbols or {"BTCUSDT": "TRADING", "ETHUSDT": "TRADING", "ETHBTC": "TRADING",
                                   "BNBBTC": "BREAK", "abcUSDT": "TRADING"}
        self.strays = False
        self._cache = {}

    def configure(self, cfg):
        for k in ("seed", "start", "count", "gap_rate", "symbols", "strays"):
            if k in cfg:
                setattr(self, k, cfg[k])
        self._cache = {}

    def series(self, symbol, interval):
        """(open times, row texts) of one series, built once."""
        key = (symbol, interval)
        if key not in self._cache:
            rng = random.Random(f"{self.seed}/{symbol}/{interval}")
            times = [t for t in open_times(interval, self.start, self.count)
                     if self.gap_rate <= 0 or rng.random() >= self.gap_rate]
            rows = []
            price = 100.0 + rng.random() * 100
            for i, t in enumerate(times):
                nxt = times[i + 1] if i + 1 < len(times) else t + 60_000
                o = price
                c = max(0.01, o * (1 + rng.gauss(0, 0.01)))
                h = max(o, c) * (1 + rng.random() * 0.005)
                lo = min(o, c) * (1 - rng.random() * 0.005)
                v = rng.random() * 50
                n = rng.randrange(1, 5000)
                row = [t, f"{o:.8f}", f"{h:.8f}", f"{lo:.8f}", f"{c:.8f}", f"{v:.8f}", nxt - 1,
                       f"{v * c:.8f}", n, f"{v / 2:.8f}", f"{v * c / 2:.8f}", "0"]
                rows.append(json.dumps(row, separators=(",", ":")))
                price = c
            self._cache[key] = (times, rows)
        return self._cache[key]

    def info(self, q):
        times, rows = self.series(q.get("symbol", "BTCUSDT"), q.get("interval", "1m"))
        return {"times": times, "closes": [float(json.loads(r)[4]) for r in rows]}

    def handle(self, req):
        if req.path == "/api/v3/exchangeInfo":
            body = {"timezone": "UTC", "serverTime": 1_700_000_000_000, "rateLimits": [],
                    "symbols": [{"symbol": s, "status": st, "baseAsset": s[:3], "quoteAsset": s[3:]}
                                for s, st in self.symbols.items()]}
            return Reply(200, json.dumps(body).encode())
        if req.path != "/api/v3/klines":
            return Reply(404, b"<html><body>Not Found</body></html>", content_type="text/html")
        p = req.params()
        symbol = p.get("symbol")
        if not symbol:
            return _err(-1102, "Mandatory parameter 'symbol' was not sent, was empty/null, or malformed.")
        if symbol not in self.symbols:
            return _err(-1121, "Invalid symbol.")
        interval = p.get("interval")
        if interval not in _FIXED and interval not in ("1w", "1M"):
            return _err(-1120, "Invalid interval.")
        try:
            limit = int(p.get("limit", "500"))
            start = int(p["startTime"]) if "startTime" in p else None
            end = int(p["endTime"]) if "endTime" in p else None
        except ValueError:
            return _err(-1100, "Illegal characters found in a parameter.")
        if limit < 1 or limit > 1000:
            return _err(-1130, "Invalid data sent for a parameter.")
        times, rows = self.series(symbol, interval)
        lo = bisect.bisect_left(times, start) if start is not None else 0
        hi = bisect.bisect_right(times, end) if end is not None else len(times)
        hi = min(hi, lo + limit)
        return Reply(200, ("[" + ",".join(strayed(rows, lo, hi, self.strays)) + "]").encode())
