"""A fake Coinbase Advanced Trade REST venue on 127.0.0.1, for the Coinbase
wallet's tests.

Every private request must carry a bearer JWT that verifies with
`cryptography` against the test key: ES256 (raw r || s), `kid` and `sub` the
key name, `iss` "cdp", `nbf` no later than now and `exp` after it at most
120 s on, `uri` equal to the method, this server's host and the path, and a
nonce not seen before; 401 otherwise. It serves accounts and fills in pages
with `cursor`, the public product, orders with `client_order_id`, the order
look-up by client id and batch_cancel with a result per order, over the
shared spot book and its fault schedule.
"""
from __future__ import annotations

import base64
import json
import os
import re
import sys
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import spot_book  # noqa: E402

PREFIX = "/api/v3/brokerage"
CONFIGS = {"market_market_ioc": "market", "limit_limit_gtc": "limit", "stop_limit_stop_limit_gtc": None}


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Coinbase(spot_book.Book):
    def __init__(self, key_name="organizations/o1/apiKeys/k1", public_pem=None, products=None, balances=None,
                 account_page=250, extra_accounts=0, **kw):
        markets = [spot_book.Market(**p) for p in (products or [
            {"symbol": "BTC-USD", "base": "BTC", "quote": "USD", "price": 30000.0, "size_decimals": 8,
             "price_decimals": 2, "min_size": 0.0001}])]
        super().__init__(balances if balances is not None else {"USD": 100_000.0, "BTC": 0.0}, markets, **kw)
        self.key_name = key_name
        self.public_key = serialization.load_pem_public_key(public_pem.encode())
        self.account_page = account_page
        self.extra_accounts = extra_accounts  # more currencies, for paging
        self.nonces = set()
        self.tokens = []  # every token received, verified or not
        self.port = None
        self.accounts_override = None

    def public(self, path):
        return path.startswith(PREFIX + "/market/")

    def check_auth(self, method, path, target, headers, body, skew, wrong):
        auth = headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return 401, {"error": "UNAUTHENTICATED", "message": "missing bearer token"}
        token = auth[7:]
        self.tokens.append(token)
        try:
            h64, c64, s64 = token.split(".")
            header, claims, sig = json.loads(b64url(h64)), json.loads(b64url(c64)), b64url(s64)
            if len(sig) != 64 or header.get("alg") != "ES256" or header.get("typ") != "JWT":
                raise ValueError("header")
            der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
            if wrong:
                raise InvalidSignature()
            self.public_key.verify(der, f"{h64}.{c64}".encode(), ec.ECDSA(hashes.SHA256()))
        except (ValueError, InvalidSignature, KeyError):
            return 401, {"error": "UNAUTHENTICATED", "message": "invalid token"}
        now = time.time() + skew
        if header.get("kid") != self.key_name or claims.get("sub") != self.key_name or claims.get("iss") != "cdp":
            return 401, {"error": "UNAUTHENTICATED", "message": "wrong key"}
        nbf, exp = claims.get("nbf"), claims.get("exp")
        if not (isinstance(nbf, int) and isinstance(exp, int) and nbf <= now + 1 and now < exp
                and exp - nbf <= 120):
            return 401, {"error": "UNAUTHENTICATED", "message": "token expired"}
        if claims.get("uri") != f"{method} 127.0.0.1:{self.port}{path}":
            return 401, {"error": "UNAUTHENTICATED", "message": "uri mismatch"}
        with self.lock:
            if header.get("nonce") in self.nonces:
                return 401, {"error": "UNAUTHENTICATED", "message": "nonce reused"}
            self.nonces.add(header.get("nonce"))
        return None

    def error_reply(self, kind, code=None):
        if kind == "cancel_fail":
            return {"results": [{"success": False, "failure_reason": "UNKNOWN_CANCEL_FAILURE_REASON",
                                 "order_id": ""}]}
        return {"error": "INTERNAL", "message": "service unavailable"}

    def handle(self, method, path, query, body):
        try:
            payload = json.loads(body) if body else None
        except ValueError:
            return 400, {"error": "INVALID_ARGUMENT", "message": "bad body"}
        if method == "GET" and path.startswith(PREFIX + "/market/products/"):
            return self.product(path[len(PREFIX + "/market/products/"):])
        routes = {
            ("GET", "/accounts"): self.accounts,
            ("GET", "/orders/historical/fills"): self.fill_page,
            ("GET", "/orders/historical/batch"): self.orders_by_client,
            ("POST", "/orders"): self.post_order,
            ("POST", "/orders/batch_cancel"): self.batch_cancel,
        }
        fn = routes.get((method, path[len(PREFIX):] if path.startswith(PREFIX) else None))
        if fn is None:
            return 404, {"error": "NOT_FOUND", "message": "not found"}
        return 200, fn(query, payload)

    def product(self, pid):
        m = self.markets.get(pid)
        if m is None:
            return 404, {"error": "NOT_FOUND", "message": "product not found"}
        return 200, {"product_id": m.symbol, "base_increment": f"{10 ** -m.size_decimals:.{m.size_decimals}f}",
                     "quote_increment": f"{10 ** -m.price_decimals:.{m.price_decimals}f}",
                     "base_min_size": spot_book.num(m.min_size), "status": "online"}

    def accounts(self, q, _):
        if self.accounts_override is not None:
            return self.accounts_override
        rows = [{"uuid": f"acc-{c}", "currency": c, "available_balance": {"value": f"{v:.10f}", "currency": c}}
                for c, v in sorted(self.balances.items())]
        rows += [{"uuid": f"acc-X{i}", "currency": f"X{i:04d}", "available_balance": {"value": "0", "currency": "X"}}
                 for i in range(self.extra_accounts)]
        start = int(q.get("cursor", "0") or 0)
        limit = min(self.account_page, int(q.get("limit", "49")))
        page = rows[start:start + limit]
        more = start + limit < len(rows)
        return {"accounts": page, "has_next": more, "cursor": str(start + limit) if more else "", "size": len(page)}

    def fill_row(self, t):
        return {"entry_id": f"e{t['trade']}", "trade_id": f"t-{t['trade']}", "order_id": t["order_id"],
                "trade_time": f"{t['time']:.6f}", "sequence_timestamp": f"{t['time']:.6f}",
                "side": t["side"].upper(), "size": f"{t['size']:.8f}", "price": f"{t['price']:.2f}",
                "commission": f"{t['fee']:.8f}", "product_id": t["symbol"]}

    def fill_page(self, q, _):
        rows = [t for t in reversed(self.fills) if t["symbol"] == q.get("product_id")]
        start = int(q.get("cursor", "0") or 0)
        limit = max(1, min(100, int(q.get("limit", "100"))))
        page = rows[start:start + limit]
        more = start + limit < len(rows)
        return {"fills": [self.fill_row(t) for t in page], "cursor": str(start + limit) if more else ""}

    def post_order(self, _, b):
        b = b or {}
        cl = b.get("client_order_id", "")
        m = self.markets.get(b.get("product_id"))
        cfg = b.get("order_configuration") or {}
        side = {"BUY": "buy", "SELL": "sell"}.get(b.get("side"))
        if m is None or side is None or len(cfg) != 1 or not re.fullmatch(r"[A-Za-z0-9]{1,36}", cl):
            return {"success": False, "failure_reason": "UNKNOWN_FAILURE_REASON",
                    "error_response": {"error": "INVALID_ARGUMENT", "message": "invalid order"}}
        if self.by_client(cl) is not None:
            return {"success": False, "error_response": {"error": "DUPLICATE", "message": "duplicate client id"}}
        (name, c), = cfg.items()
        kind = CONFIGS.get(name, "?")
        if kind is None:
            kind = "take_profit" if c.get("stop_direction") == "STOP_DIRECTION_STOP_UP" else "stop"
            if side == "buy":
                kind = "stop" if kind == "take_profit" else "take_profit"
            if c.get("stop_price") != c.get("limit_price"):
                return {"success": False, "error_response": {"error": "INVALID", "message": "limit != stop"}}
        if kind == "?":
            return {"success": False, "error_response": {"error": "INVALID", "message": "configuration"}}
        try:
            size = float(c["base_size"])
            price = float(c["stop_price"] if "stop_price" in c else c["limit_price"]) if kind != "market" else None
        except (KeyError, ValueError, TypeError):
            return {"success": False, "error_response": {"error": "INVALID", "message": "size"}}
        o, why = self.place(m.symbol, side, kind, size, price, cl)
        if o is None:
            return {"success": False, "failure_reason": "UNKNOWN_FAILURE_REASON",
                    "error_response": {"error": "INSUFFICIENT_FUND" if why == "funds" else "INVALID_SIZE",
                                       "message": "Insufficient balance in source account" if why == "funds"
                                       else "order size too small"}}
        return {"success": True, "success_response": {"order_id": o.order_id, "product_id": m.symbol,
                                                      "side": b["side"], "client_order_id": cl}}

    def order_name(self, n):
        return f"11111111-0000-4000-8000-{n:012d}"

    def orders_by_client(self, q, _):
        o = self.by_client(q.get("client_order_id", ""))
        return {"orders": [] if o is None else [{"order_id": o.order_id, "client_order_id": o.client_id,
                                                 "product_id": o.symbol, "status": o.state.upper()}]}

    def batch_cancel(self, _, b):
        results = []
        for oid in (b or {}).get("order_ids", []):
            done = self.cancel(oid) == "ok"
            results.append({"success": done, "order_id": oid,
                            "failure_reason": "UNKNOWN_CANCEL_FAILURE_REASON" if done else "UNKNOWN_CANCEL_ORDER"})
        return {"results": results}


class FakeCoinbase(spot_book.Child):
    script = os.path.abspath(__file__)


if __name__ == "__main__":
    spot_book.serve(lambda c: Coinbase(**c), json.loads(sys.argv[1]) if len(sys.argv) > 1 else {})
