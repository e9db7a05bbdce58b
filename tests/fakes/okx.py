"""OKX's public REST interface as the candles provider uses it:
GET /api/v5/market/history-candles (instId, bar, limit, after; newest first,
rows older than `after`) and GET /api/v5/public/instruments?instType=SPOT.
Configuration: that of tests.fakes.series, plus instruments ({id: state}).
"""
import bisect
import json

from tests.fakes.harness import Reply
from tests.fakes.series import SeriesFake, dumps, query_keys

BARS = {"1m": "1m", "3m": "3m", "5m": "5m", "15m": "15m", "30m": "30m", "1H": "1h", "2H": "2h", "4H": "4h",
        "6Hutc": "6h", "12Hutc": "12h", "1Dutc": "1d", "3Dutc": "3d", "1Wutc": "1w", "1Mutc": "1M"}


def _code(code, msg, status=200):
    return Reply(status, dumps({"code": code, "msg": msg, "data": []}))


class OkxFake(SeriesFake):
    def own_configure(self, cfg):
        if "instruments" in cfg or not hasattr(self, "instruments"):
            self.instruments = cfg.get("instruments") or {"BTC-USDT": "live", "ETH-USDT": "live",
                                                          "OLD-USDT": "suspend", "abc-USDT": "live"}

    def handle(self, req):
        if req.path == "/api/v5/public/instruments":
            if req.query != "instType=SPOT":
                return _code("51000", "Parameter instType error", 400)
            data = [{"instType": "SPOT", "instId": i, "state": s} for i, s in self.instruments.items()]
            return Reply(200, dumps({"code": "0", "msg": "", "data": data}))
        if req.path != "/api/v5/market/history-candles":
            return Reply(404, b'{"msg":"Not Found","code":"404"}')
        keys = query_keys(req)
        if keys not in (["instId", "bar", "limit"], ["instId", "bar", "limit", "after"]):
            return _code("50014", "Parameter order or names not as expected: " + ",".join(keys), 400)
        p = req.params()
        if p["instId"] not in self.instruments:
            return _code("51001", "Instrument ID does not exist")
        if p["bar"] not in BARS:
            return _code("51000", "Parameter bar error")
        try:
            limit = int(p["limit"])
            after = int(p["after"]) if "after" in p else None
        except ValueError:
            return _code("51000", "Parameter limit error")
        if not 1 <= limit <= 100:
            return _code("51000", "Parameter limit error")
        bars = self.bars(BARS[p["bar"]])
        times = [b[0] for b in bars]
        hi = bisect.bisect_left(times, after) if after is not None else len(bars)
        lo = max(0, hi - limit)
        rows = []
        for t, o, h, l, c, v in reversed(bars[max(0, lo - 1):hi + 1] if self.strays else bars[lo:hi]):
            rows.append([str(t), o, h, l, c, v, f"{float(v) * float(c):.8f}", f"{float(v) * float(c):.8f}", "1"])
        if self.strays and lo < hi:
            # The page's newest bar twice, first as the row still forming (confirm "0", another close).
            at = next(i for i, r in enumerate(rows) if r[0] == str(bars[hi - 1][0]))
            forming = list(rows[at])
            forming[4], forming[8] = f"{float(forming[4]) * 1.01:.8f}", "0"
            rows.insert(at, forming)
        return Reply(200, dumps({"code": "0", "msg": "", "data": rows}))

    def empty_reply(self, req):
        return Reply(200, dumps({"code": "0", "msg": "", "data": []}))

    def spoil(self, reply, value="oops"):
        body = json.loads(reply.body)
        if body.get("data"):
            body["data"][len(body["data"]) // 2][1] = value
        return Reply(reply.status, dumps(body), reply.headers)
