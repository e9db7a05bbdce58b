"""A fake Kraken spot REST venue on 127.0.0.1, for the Kraken wallet's tests.

It checks every private request's API-Key and API-Sign (HMAC-SHA512 keyed
with the Base64-decoded secret over path + SHA-256(nonce + body)) and that
nonces rise ("EAPI:Invalid nonce" otherwise), serves the asset-pair table,
the balances (as decimal texts, USD under ZUSD), AddOrder with `cl_ord_id`,
TradesHistory newest first with `ofs` paging, CancelOrder ("EOrder:Unknown
order" for an order it does not hold open) and the open and closed orders by
client id, over the shared spot book and its fault schedule. After it acted it
answers an error only with one that leaves the outcome open (UNKNOWN_STATUS).
"""
from __future__ import annotations

import base64
import hashlib
import hmac
import json
import os
import re
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import spot_book  # noqa: E402

CLIENT_ID = re.compile(r"^[A-Za-z0-9]{1,18}$")
# The errors after which the venue does not know whether it carried the request out.
UNKNOWN_STATUS = ("EService:Unavailable", "EService:Busy", "EService:Deadline elapsed", "EGeneral:Internal error")
KINDS = {"market": "market", "limit": "limit", "stop-loss": "stop", "take-profit": "take_profit"}


def api_sign(secret_b64, path, body):
    nonce = urllib.parse.parse_qs(body).get("nonce", [""])[0]
    digest = hashlib.sha256((nonce + body).encode()).digest()
    mac = hmac.new(base64.b64decode(secret_b64), path.encode() + digest, hashlib.sha512)
    return base64.b64encode(mac.digest()).decode()


class Kraken(spot_book.Book):
    def __init__(self, api_key="kr-key", secret=base64.b64encode(b"kraken-test-secret").decode(), pairs=None,
                 balances=None, page_cap=100, **kw):
        markets = [spot_book.Market(**p) for p in (pairs or [
            {"symbol": "XBTUSD", "base": "XXBT", "quote": "ZUSD", "price": 30000.0, "size_decimals": 8,
             "price_decimals": 1, "min_size": 0.0001}])]
        super().__init__(balances if balances is not None else {"ZUSD": 100_000.0, "XXBT": 0.0}, markets, **kw)
        self.api_key, self.secret = api_key, secret
        self.last_nonce = 0
        self.page_cap = page_cap
        self.pairs_override = None
        self.balance_override = None

    def order_name(self, n):
        return f"O{n:06d}-KV-{n % 997:03d}"

    def public(self, path):
        return path.startswith("/0/public/")

    def check_auth(self, method, path, target, headers, body, skew, wrong):
        if headers.get("API-Key") != self.api_key:
            return 200, {"error": ["EAPI:Invalid key"]}
        secret = base64.b64encode(b"another-secret").decode() if wrong else self.secret
        if not hmac.compare_digest(api_sign(secret, path, body), headers.get("API-Sign", "")):
            return 200, {"error": ["EAPI:Invalid signature"]}
        try:
            nonce = int(urllib.parse.parse_qs(body)["nonce"][0])
        except (KeyError, ValueError):
            return 200, {"error": ["EAPI:Invalid nonce"]}
        with self.lock:
            if nonce <= self.last_nonce:
                return 200, {"error": ["EAPI:Invalid nonce"]}
            self.last_nonce = nonce
        return None

    # A cancel failure says the request was not carried out: never a reply after the venue acted.
    before_only = spot_book.Book.before_only | {"cancel_fail"}

    def after_acting(self, f):
        # After acting the venue answers only with an error that leaves the request's outcome open.
        return super().after_acting(f) and (f.kind != "code" or self.code_text(f.code) in UNKNOWN_STATUS)

    @staticmethod
    def code_text(code):
        """The envelope text of a "code" fault: `code` when it is one of the venue's texts."""
        return code if code and code.startswith("E") and ":" in code else "EService:Unavailable"

    def error_reply(self, kind, code=None):
        return {"error": [self.code_text(code)] if kind != "cancel_fail" else ["EOrder:Cancel pending"]}

    def handle(self, method, path, query, body):
        form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
        routes = {
            "/0/public/AssetPairs": self.asset_pairs,
            "/0/private/Balance": self.balance,
            "/0/private/AddOrder": self.add_order,
            "/0/private/TradesHistory": self.trades,
            "/0/private/CancelOrder": self.cancel_order,
            "/0/private/OpenOrders": lambda f: self.orders_by_client(f, "open"),
            "/0/private/ClosedOrders": lambda f: self.orders_by_client(f, "closed"),
        }
        fn = routes.get(path)
        if fn is None:
            return 404, {"error": ["EGeneral:Unknown method"]}
        return 200, fn(form)

    def _pair(self, name):
        for m in self.markets.values():
            if name in (m.symbol, m.base + m.quote):
                return m
        return None

    def asset_pairs(self, _):
        if self.pairs_override is not None:
            return self.pairs_override
        result = {}
        for m in self.markets.values():
            result[m.base + m.quote] = {"altname": m.symbol, "base": m.base, "quote": m.quote,
                                        "lot_decimals": m.size_decimals, "pair_decimals": m.price_decimals,
                                        "tick_size": f"{10 ** -m.price_decimals:.{m.price_decimals}f}",
                                        "ordermin": spot_book.num(m.min_size), "status": "online"}
        return {"error": [], "result": result}

    def balance(self, _):
        if self.balance_override is not None:
            return self.balance_override
        return {"error": [], "result": {k: f"{v:.10f}" for k, v in sorted(self.balances.items())}}

    def add_order(self, f):
        m = self._pair(f.get("pair", ""))
        if m is None:
            return {"error": ["EQuery:Unknown asset pair"]}
        kind = KINDS.get(f.get("ordertype"))
        cl = f.get("cl_ord_id", "")
        if kind is None or f.get("type") not in ("buy", "sell") or not CLIENT_ID.match(cl):
            return {"error": ["EGeneral:Invalid arguments"]}
        if self.by_client(cl) is not None:
            return {"error": ["EOrder:Duplicate order"]}
        if (kind == "market") != ("price" not in f):
            return {"error": ["EGeneral:Invalid arguments:price"]}
        try:
            size = float(f["volume"])
            price = float(f["price"]) if "price" in f else None
        except (KeyError, ValueError):
            return {"error": ["EGeneral:Invalid arguments:volume"]}
        if not re.fullmatch(r"\d+(\.\d{%d})?" % m.size_decimals if m.size_decimals else r"\d+", f["volume"]):
            return {"error": ["EGeneral:Invalid arguments:volume"]}
        o, why = self.place(m.symbol, f["type"], kind, size, price, cl)
        if o is None:
            return {"error": ["EOrder:Insufficient funds" if why == "funds" else "EOrder:Order minimum not met"]}
        return {"error": [], "result": {"descr": {"order": f"{f['type']} {f['volume']} {m.symbol}"},
                                        "txid": [o.order_id]}}

    def trade_row(self, t):
        return {"ordertxid": t["order_id"], "pair": t["symbol"], "time": round(t["time"], 4), "type": t["side"],
                "ordertype": "market", "price": f"{t['price']:.5f}", "vol": f"{t['size']:.8f}",
                "fee": f"{t['fee']:.8f}", "trade_id": t["trade"]}

    def trades(self, f):
        m = self._pair(f.get("pair", ""))
        rows = [t for t in reversed(self.fills) if m is None or t["symbol"] == m.symbol]
        ofs = int(f.get("ofs", "0") or 0)
        limit = min(self.page_cap, int(f.get("limit", "50") or 50))
        page = rows[ofs:ofs + limit]
        return {"error": [], "result": {"trades": {f"T{t['trade']}-KV": self.trade_row(t) for t in page}}}

    def cancel_order(self, f):
        if self.cancel(f.get("txid", "")) == "unknown":
            return {"error": ["EOrder:Unknown order"]}
        return {"error": [], "result": {"count": 1}}

    def orders_by_client(self, f, which):
        o = self.by_client(f.get("cl_ord_id", ""))
        out = {}
        if o is not None and (o.state == "open") == (which == "open"):
            out[o.order_id] = {"cl_ord_id": o.client_id, "status": o.state, "vol": spot_book.num(o.size)}
        return {"error": [], "result": {which: out}}


class FakeKraken(spot_book.Child):
    script = os.path.abspath(__file__)


if __name__ == "__main__":
    spot_book.serve(lambda c: Kraken(**c), json.loads(sys.argv[1]) if len(sys.argv) > 1 else {})
