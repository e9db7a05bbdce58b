"""The Yahoo Finance chart API as the chart provider uses it:
GET /v8/finance/chart/{symbol} (interval, period1, period2, includePrePost,
events: the bars of [period1, period2] in seconds). A request without a
User-Agent is refused with 429, as the service does.
Configuration: that of tests.fakes.series, plus symbols (a list), adj_factor
(the adjusted close is close x factor), null_every (every n-th row's volume
is null; 0 for none).
"""
import json
import urllib.parse

from tests.fakes.harness import Reply
from tests.fakes.series import SeriesFake, dumps, header, query_keys, strayed

INTERVALS = {"1m": "1m", "5m": "5m", "15m": "15m", "30m": "30m", "60m": "1h", "1h": "1h", "1d": "1d"}
_PREFIX = "/v8/finance/chart/"


def _error(status, code, description):
    return Reply(status, dumps({"chart": {"result": None, "error": {"code": code, "description": description}}}))


class YahooFake(SeriesFake):
    def own_configure(self, cfg):
        if not hasattr(self, "symbols"):
            self.symbols, self.adj_factor, self.null_every = ["AAPL", "^GSPC", "BRK-B"], 1.0, 0
        self.symbols = cfg.get("symbols", self.symbols)
        self.adj_factor = cfg.get("adj_factor", self.adj_factor)
        self.null_every = cfg.get("null_every", self.null_every)

    def handle(self, req):
        if not req.path.startswith(_PREFIX):
            return Reply(404, b"Not Found", content_type="text/plain")
        if not header(req, "User-Agent"):
            return Reply(429, b"Too Many Requests\r\n", content_type="text/plain")
        symbol = urllib.parse.unquote(req.path[len(_PREFIX):])
        if symbol not in self.symbols:
            return _error(404, "Not Found", "No data found, symbol may be delisted")
        if query_keys(req) != ["interval", "period1", "period2", "includePrePost", "events"]:
            return _error(400, "Bad Request", "unexpected query keys")
        p = req.params()
        if p["interval"] not in INTERVALS or p["events"] != "div,split" or p["includePrePost"] != "false":
            return _error(422, "Unprocessable Entity", "Invalid input - interval=" + p["interval"])
        p1, p2 = int(p["period1"]), int(p["period2"])
        bars = self.bars(INTERVALS[p["interval"]])
        lo = next((i for i, b in enumerate(bars) if b[0] // 1000 >= p1), len(bars))
        hi = next((i for i, b in enumerate(bars) if b[0] // 1000 > p2), len(bars))
        hi = max(lo, hi)
        rows = strayed(bars, lo, hi, self.strays)
        ts = [b[0] // 1000 for b in rows]
        cols = [[float(b[k]) for b in rows] for k in range(1, 6)]
        if self.null_every:  # every n-th bar of the window, counted without strays
            nulled = {b[0] for b in bars[lo:hi][self.null_every - 1::self.null_every]}
            cols[4] = [None if b[0] in nulled else x for b, x in zip(rows, cols[4])]
        adj = [c * self.adj_factor for c in cols[3]]
        result = {"meta": {"symbol": symbol, "currency": "USD", "dataGranularity": p["interval"]}, "timestamp": ts,
                  "indicators": {"quote": [dict(zip(("open", "high", "low", "close", "volume"), cols))],
                                 "adjclose": [{"adjclose": adj}]}}
        return Reply(200, dumps({"chart": {"result": [result], "error": None}}))

    def empty_reply(self, req):
        return Reply(200, dumps({"chart": {"result": [{"indicators": {"quote": [{}]}}], "error": None}}))

    def spoil(self, reply, value="oops"):
        body = json.loads(reply.body)
        quote = body["chart"]["result"][0]["indicators"]["quote"][0]
        if quote.get("open"):
            quote["open"][len(quote["open"]) // 2] = value
        return Reply(reply.status, dumps(body), reply.headers)
