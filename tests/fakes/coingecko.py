"""CoinGecko's public REST interface as the market-chart provider uses it:
GET /api/v3/coins/{id}/market_chart/range (vs_currency, from, to: samples of
[from, to] in seconds) and GET /api/v3/coins/list. A request without a
user-agent is refused with 403; with require_key set, one without the right
x-cg-demo-api-key with 401.
Samples: one per bar of the series at `sample_interval` (default "1h"), at a
seeded offset inside the bar: price = close, market cap = close x supply,
total volume = volume.
Configuration: that of tests.fakes.series, plus coins, sample_interval,
require_key, supply.
"""
import json
import random
import urllib.parse

from tests.fakes.harness import Reply
from tests.fakes.series import WIDTHS, SeriesFake, dumps, header, query_keys, strayed

_PREFIX = "/api/v3/coins/"
_SUFFIX = "/market_chart/range"


class CoinGeckoFake(SeriesFake):
    def own_configure(self, cfg):
        if not hasattr(self, "coins"):
            self.coins, self.sample_interval, self.require_key, self.supply = ["bitcoin", "ethereum"], "1h", None, 19e6
        self.coins = cfg.get("coins", self.coins)
        self.sample_interval = cfg.get("sample_interval", self.sample_interval)
        self.require_key = cfg.get("require_key", self.require_key)
        self.supply = cfg.get("supply", self.supply)
        self._samples = None

    def samples(self):
        """[(time ms, price, market cap, volume)] ascending."""
        if self._samples is None:
            rng = random.Random(f"{self._gen.seed}/coingecko")
            width = WIDTHS[self.sample_interval]
            out = []
            for t, o, h, l, c, v in self.bars(self.sample_interval):
                price = float(c)
                out.append((t + rng.randrange(width), price, price * self.supply, float(v)))
            self._samples = out
        return self._samples

    def info(self, q):
        out = super().info(q)
        out["samples"] = [list(s) for s in self.samples()]
        return out

    def _refusal(self, req):
        if not header(req, "user-agent"):
            return Reply(403, b"<html>403 Forbidden</html>", content_type="text/html")
        if self.require_key is not None and header(req, "x-cg-demo-api-key") != self.require_key:
            return Reply(401, dumps({"status": {"error_code": 10002, "error_message": "API Key Missing"}}))
        return None

    def handle(self, req):
        refused = self._refusal(req)
        if refused is not None:
            return refused
        if req.path == "/api/v3/coins/list":
            return Reply(200, dumps([{"id": c, "symbol": c[:3], "name": c.title()} for c in self.coins]))
        if not (req.path.startswith(_PREFIX) and req.path.endswith(_SUFFIX)):
            return Reply(404, dumps({"error": "Not Found"}))
        segment = req.path[len(_PREFIX):-len(_SUFFIX)]
        if "/" in segment or urllib.parse.unquote(segment) not in self.coins:
            return Reply(404, dumps({"error": "coin not found"}))
        if query_keys(req) != ["vs_currency", "from", "to"]:
            return Reply(400, dumps({"error": "unexpected query keys"}))
        p = req.params()
        if p["vs_currency"] != "usd":
            return Reply(400, dumps({"error": "invalid vs_currency"}))
        lo, hi = int(p["from"]) * 1000, int(p["to"]) * 1000
        samples = self.samples()
        first = next((i for i, s in enumerate(samples) if s[0] >= lo), len(samples))
        end = next((i for i, s in enumerate(samples) if s[0] > hi), len(samples))
        chosen = strayed(samples, first, max(first, end), self.strays)
        body = {"prices": [[s[0], s[1]] for s in chosen], "market_caps": [[s[0], s[2]] for s in chosen],
                "total_volumes": [[s[0], s[3]] for s in chosen]}
        return Reply(200, dumps(body))

    def empty_reply(self, req):
        return Reply(200, dumps({"prices": [], "market_caps": [], "total_volumes": []}))

    def spoil(self, reply, value=None):
        body = json.loads(reply.body)
        if body.get("prices"):
            body["prices"][len(body["prices"]) // 2][1] = value
        return Reply(reply.status, dumps(body), reply.headers)
