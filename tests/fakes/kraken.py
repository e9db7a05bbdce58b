"""Kraken's public REST interface as the OHLC provider uses it:
GET /0/public/OHLC (pair, interval, since: the latest 720 bars from `since`,
the last one still forming after `last`) and GET /0/public/AssetPairs.
Configuration: that of tests.fakes.series, plus pairs ({altname: [name, status]}) and
last_as ("number", the default; "text": the decimal text, as a general client
records the reply; any other value is sent in its place).
"""
import json

from tests.fakes.harness import Reply
from tests.fakes.series import SeriesFake, dumps, query_keys, strayed

MINUTES = {"1": "1m", "5": "5m", "15": "15m", "30": "30m", "60": "1h", "240": "4h", "1440": "1d", "10080": "1w"}


def _error(*texts):
    return Reply(200, dumps({"error": list(texts)}))


class KrakenFake(SeriesFake):
    def own_configure(self, cfg):
        if "pairs" in cfg or not hasattr(self, "pairs"):
            self.pairs = cfg.get("pairs") or {"XBTUSD": ["XXBTZUSD", "online"], "ETHUSD": ["XETHZUSD", "online"],
                                              "ADAUSD": ["ADAUSD", None], "OLDUSD": ["XOLDZUSD", "delisted"]}
        self.last_as = cfg.get("last_as", getattr(self, "last_as", "number"))

    def handle(self, req):
        if req.path == "/0/public/AssetPairs":
            result = {}
            for alt, (name, status) in self.pairs.items():
                rec = {"altname": alt, "wsname": alt[:3] + "/" + alt[3:], "base": name[:4], "quote": name[4:]}
                if status is not None:
                    rec["status"] = status
                result[name] = rec
            return Reply(200, dumps({"error": [], "result": result}))
        if req.path != "/0/public/OHLC":
            return _error("EGeneral:Unknown method")
        if query_keys(req) != ["pair", "interval", "since"]:
            return _error("EGeneral:Invalid arguments")
        p = req.params()
        if p["pair"] not in self.pairs:
            return _error("EQuery:Unknown asset pair")
        if p["interval"] not in MINUTES:
            return _error("EGeneral:Invalid arguments:interval")
        try:
            since_s = int(p["since"])
        except ValueError:
            return _error("EGeneral:Invalid arguments:since")
        bars = self.bars(MINUTES[p["interval"]])[-720:]
        lo = next((i for i, b in enumerate(bars) if b[0] // 1000 >= since_s), len(bars))
        rows = []
        for t, o, h, l, c, v in strayed(bars, lo, len(bars), self.strays):
            vwap = f"{(float(o) + float(c)) / 2:.8f}"
            rows.append([t // 1000, o, h, l, c, vwap, v, 7])
        # The last bar is the one still forming: `last` is the bar before it.
        last = bars[-2][0] // 1000 if len(bars) >= 2 else 0
        if self.last_as != "number":
            last = str(last) if self.last_as == "text" else self.last_as
        name = self.pairs[p["pair"]][0]
        return Reply(200, dumps({"error": [], "result": {name: rows, "last": last}}))

    def empty_reply(self, req):
        name = self.pairs.get(req.params().get("pair"), ["XXBTZUSD"])[0]
        return Reply(200, dumps({"error": [], "result": {name: [], "last": 0}}))

    def spoil(self, reply, value="oops"):
        body = json.loads(reply.body)
        for k, rows in body.get("result", {}).items():
            if k != "last" and rows:
                rows[len(rows) // 2][1] = value
        return Reply(reply.status, dumps(body), reply.headers)
