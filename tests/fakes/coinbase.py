"""Coinbase Advanced Trade's public market endpoints as the candles provider
uses them: GET /api/v3/brokerage/market/products/{id}/candles (start, end,
granularity, limit: the candles of [start, end], newest first, at most 350)
and GET /api/v3/brokerage/market/products.
Configuration: that of tests.fakes.series, plus products ({id: status}).
"""
import bisect
import json
import urllib.parse

from tests.fakes.harness import Reply
from tests.fakes.series import SeriesFake, dumps, query_keys, strayed

GRANULARITY = {"ONE_MINUTE": ("1m", 60), "FIVE_MINUTE": ("5m", 300), "FIFTEEN_MINUTE": ("15m", 900),
               "THIRTY_MINUTE": ("30m", 1800), "ONE_HOUR": ("1h", 3600), "TWO_HOUR": ("2h", 7200),
               "SIX_HOUR": ("6h", 21600), "ONE_DAY": ("1d", 86400)}
_PREFIX = "/api/v3/brokerage/market/products/"


def _error(status, error, message):
    return Reply(status, dumps({"error": error, "error_details": message, "message": message}))


class CoinbaseFake(SeriesFake):
    def own_configure(self, cfg):
        if "products" in cfg or not hasattr(self, "products"):
            self.products = cfg.get("products") or {"BTC-USD": "online", "ETH-USD": "online", "OLD-USD": "delisted",
                                                    "abc-USD": "online"}

    def handle(self, req):
        if req.path == "/api/v3/brokerage/market/products":
            products = [{"product_id": p, "status": s, "product_type": "SPOT", "trading_disabled": False}
                        for p, s in self.products.items()]
            return Reply(200, dumps({"products": products, "num_products": len(products)}))
        if not (req.path.startswith(_PREFIX) and req.path.endswith("/candles")):
            return Reply(404, b"404 page not found\n", content_type="text/plain")
        segment = req.path[len(_PREFIX):-len("/candles")]
        if "/" in segment:
            return Reply(404, b"404 page not found\n", content_type="text/plain")
        product = urllib.parse.unquote(segment)
        if product not in self.products:
            return _error(404, "NOT_FOUND", "ProductID not found")
        if query_keys(req) != ["start", "end", "granularity", "limit"]:
            return _error(400, "INVALID_ARGUMENT", "unexpected query keys")
        p = req.params()
        if p["granularity"] not in GRANULARITY:
            return _error(400, "INVALID_ARGUMENT", "Unknown granularity")
        key, width = GRANULARITY[p["granularity"]]
        try:
            start, end, limit = int(p["start"]), int(p["end"]), int(p["limit"])
        except ValueError:
            return _error(400, "INVALID_ARGUMENT", "start, end and limit must be integers")
        if limit > 350 or (end - start) // width > 350:
            return _error(400, "INVALID_ARGUMENT", "number of candles requested should be less than 350")
        bars = self.bars(key)
        times = [b[0] for b in bars]
        lo = bisect.bisect_left(times, start * 1000)
        hi = bisect.bisect_right(times, end * 1000)
        candles = [{"start": str(t // 1000), "low": l, "high": h, "open": o, "close": c, "volume": v}
                   for t, o, h, l, c, v in reversed(strayed(bars, lo, hi, self.strays))]
        return Reply(200, dumps({"candles": candles}))

    def empty_reply(self, req):
        return Reply(200, dumps({"candles": []}))

    def spoil(self, reply, value="oops"):
        body = json.loads(reply.body)
        if body.get("candles"):
            body["candles"][len(body["candles"]) // 2]["open"] = value
        return Reply(reply.status, dumps(body), reply.headers)
