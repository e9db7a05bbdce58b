"""A fake OKX V5 REST venue on 127.0.0.1, for the live wallet's tests.

It checks every private request's signature against the test secret (401 and
OKX's code when it is wrong), refuses timestamps more than 30 s off, keeps one
account (USDT balance, swap positions in contracts, instruments with lotSz,
tickSz, ctVal, minSz), fills market orders at the instrument's scripted price,
rests limit and algo orders and fills them when `move` crosses them, answers
fills newest first with `after` / `limit` paging, looks orders up by client id
(algo orders also by algoId: once triggered an algo order is "effective" and
lists in `ordIdList` the market order it placed, whose fills carry that ordId),
answers cancels with OKX's sCodes, and keeps a ledger of every order and fill
for reconciliation.

Faults come from a small script: each entry matches a request (by index or by
path) and acts before the venue does (nothing happens at the venue) or after
(the venue has acted, only the reply is lost or spoilt; a reply that says the
request was not carried out, such as a 429 or a plain error code, comes only
before). Kinds: "reset" (connection closed without a reply), "stall" (no byte
for `seconds`), "500", "429" (with Retry-After), "malformed", "truncated",
"empty", "code" (an envelope with a non-zero `code`, at HTTP `status`),
"scode" (a first row with `scode`), "deep" (a
value nested `depth` levels deep: the whole body with `at` "top", in place of
the reply's main member or of a value of its middle row with "data" or "row",
as the provider fakes' fault of that name writes it).
"""
from __future__ import annotations

import base64
import datetime as _dt
import hashlib
import hmac
import json
import os
import random
import re
import socket
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402  (the "deep" bodies)

CLIENT_ID = re.compile(r"^[A-Za-z0-9]{1,32}$")
DONE_STATES = ("filled", "canceled")
# The codes after which the venue does not say whether it carried a request out (service unavailable, endpoint
# time-out, system error): the only error codes it can answer with after acting.
OUTCOME_UNKNOWN = ("50001", "50004", "50026")
# Fault kinds whose reply says the request was not carried out (a rate limit, a refused signature or clock, a
# failed cancel): a venue sends them in place of acting, never after it.
BEFORE_ONLY = frozenset({"429", "clock", "wrong_secret", "scode"})


@dataclass
class Fault:
    kind: str
    when: str = "before"  # "before" or "after" the venue acts
    index: int | None = None  # the request's index (0-based, private and public alike)
    path: str | None = None  # or every request to this path (times: how many)
    times: int = 1
    seconds: float = 5.0  # stall length
    code: str = "50001"  # for "code" and "scode"
    method: str | None = None  # with `path`: only requests of this method
    depth: int = 100_000  # for "deep"
    at: str = "top"  # for "deep": "top", "data" or "row"
    status: int = 200  # for "code": the HTTP status its envelope comes with

    def matches(self, index, path, method):
        if self.times <= 0:
            return False
        if self.index is not None:
            return self.index == index
        return self.path == path and self.method in (None, method)


@dataclass
class Instrument:
    inst_id: str
    lot: str = "1"
    tick: str = "0.1"
    ct_val: str = "0.01"
    min_sz: str = "1"
    price: float = 100.0
    lever: str = "5"


@dataclass
class Order:
    ord_id: str
    cl_ord_id: str
    inst_id: str
    side: str
    ord_type: str  # market, limit, conditional
    sz: float
    px: float | None = None
    sl: float | None = None
    tp: float | None = None
    algo: bool = False
    state: str = "live"
    filled: float = 0.0
    ord_id_list: list = field(default_factory=list)  # an algo order: the orders it placed once triggered
    reduce_only: bool = True  # an algo order: its market order only reduces the position


class Venue:
    """The account and its order book; every method takes the lock."""

    def __init__(self, api_key="test-key", secret="test-secret", passphrase="test-pass", fee_rate=0.0005,
                 instruments=None, cash=10_000.0):
        self.api_key, self.secret, self.passphrase = api_key, secret, passphrase
        self.fee_rate = fee_rate
        self.cash = cash
        self.instruments = {i.inst_id: i for i in (instruments or [Instrument("BTC-USDT-SWAP")])}
        self.pos = {}  # instId -> contracts
        self.orders = {}  # ordId / algoId -> Order
        self.fills = []  # every fill, oldest first
        self.next_bill = 5_000_000
        self.next_ord = 700_000
        self.faults = []
        self.log = []  # every request: dict(index, method, path, query, headers, body, fault)
        self.lock = threading.RLock()
        self.balance_override = None  # replaces the whole balance reply when set
        # Not the venue's way: {"fields": ["ordId"] and / or ["ordIdList"], "id": text or None} fills those fields
        # of a live (untriggered) algo order's look-up row with that id (None: the algo order's own id).
        self.live_row_ids = None
        self.chaos = None  # {"rate", "seed", "kinds", "stall"}: seeded faults on that share of requests
        self._chaos_rng = None

    def set_chaos(self, rate, seed, kinds, stall=0.5):
        with self.lock:
            self.chaos = {"rate": rate, "kinds": list(kinds), "stall": stall}
            self._chaos_rng = random.Random(seed)

    def chaos_fault(self):
        """A seeded fault for the next request, or None."""
        with self.lock:
            c = self.chaos
            if not c or self._chaos_rng.random() >= c["rate"]:
                return None
            kind = self._chaos_rng.choice(c["kinds"])
            when = self._chaos_rng.choice(["before", "after"])
            f = Fault(kind, when=when, seconds=c["stall"])
            if not after_acting(f):
                f.when = "before"
            return f

    # ---- scripting

    def add_fault(self, kind, **kw):
        f = Fault(kind, **kw)
        if f.when == "after" and not after_acting(f):
            raise ValueError(f"the venue does not answer {kind} {f.code!r} after acting")
        self.faults.append(f)
        return f

    def move(self, inst_id, price):
        """The market trades at `price`: resting orders it crosses fill."""
        with self.lock:
            inst = self.instruments[inst_id]
            inst.price = price
            for o in list(self.orders.values()):
                if o.inst_id != inst_id or o.state != "live":
                    continue
                if o.ord_type == "limit":
                    if (o.side == "buy" and price <= o.px) or (o.side == "sell" and price >= o.px):
                        self._fill(o, o.sz - o.filled, o.px)
                elif o.algo:
                    hit = False
                    if o.sl is not None:
                        hit = price <= o.sl if o.side == "sell" else price >= o.sl
                    if o.tp is not None:
                        hit = hit or (price >= o.tp if o.side == "sell" else price <= o.tp)
                    if hit:
                        # As at OKX: the triggered algo order places a reduce-only market order of its own,
                        # whose fills carry that order's ordId; the algo order lists it and is "effective".
                        held = self.pos.get(inst_id, 0.0)
                        closing = min(o.sz, abs(held)) if (held > 0) == (o.side == "sell") and held != 0 else 0.0
                        if not o.reduce_only:
                            closing = o.sz  # a plain market order of the whole size
                        if closing > 0:
                            child = self._new_order("", inst_id, o.side, "market", closing)
                            self._fill(child, closing, price)
                            o.ord_id_list = [child.ord_id]
                            o.state = "effective"
                        else:
                            o.state = "order_failed"  # nothing left to reduce

    def put_instrument(self, inst_id, **fields):
        """Adds an instrument, or changes fields of one (lot, tick, ct_val, min_sz, price, lever)."""
        with self.lock:
            inst = self.instruments.setdefault(inst_id, Instrument(inst_id))
            for k, v in fields.items():
                setattr(inst, k, v)

    def external_fills(self, inst_id, n, size=1.0):
        """n fills of an order placed outside the wallet (by hand, say)."""
        with self.lock:
            o = self._new_order("", inst_id, "buy", "market", n * size)
            for _ in range(n):
                self._fill(o, size, self.instruments[inst_id].price)
            return o

    # ---- the book

    def _new_order(self, cl, inst_id, side, ord_type, sz, **kw):
        self.next_ord += 1
        o = Order(str(self.next_ord), cl, inst_id, side, ord_type, sz, **kw)
        self.orders[o.ord_id] = o
        return o

    def _fill(self, o, sz, px):
        if sz <= 0:
            return
        inst = self.instruments[o.inst_id]
        self.next_bill += random.randint(1, 3)  # bill ids rise, with holes
        fee = sz * float(inst.ct_val) * px * self.fee_rate
        self.cash -= fee
        signed = sz if o.side == "buy" else -sz
        self.pos[o.inst_id] = self.pos.get(o.inst_id, 0.0) + signed
        o.filled += sz
        if o.filled >= o.sz - 1e-12 and not o.algo:
            o.state = "filled"
        self.fills.append({
            "instType": "SWAP", "instId": o.inst_id, "tradeId": str(self.next_bill + 17), "ordId": o.ord_id,
            "clOrdId": o.cl_ord_id, "billId": str(self.next_bill), "side": o.side, "fillSz": _num(sz),
            "fillPx": _num(px), "fee": _num(-fee), "feeCcy": "USDT", "execType": "T",
            "ts": str(int(time.time() * 1000)),
        })

    def resting(self):
        """Orders live at the venue: {ordId or algoId: Order}."""
        with self.lock:
            return {k: o for k, o in self.orders.items() if o.state == "live" and o.ord_type != "market"}

    # ---- endpoints (each returns (status, json) or raises Refusal)

    def handle(self, method, path, query, body):
        with self.lock:
            routes = {
                ("GET", "/api/v5/public/instruments"): self.get_instruments,
                ("GET", "/api/v5/account/balance"): self.get_balance,
                ("GET", "/api/v5/account/positions"): self.get_positions,
                ("GET", "/api/v5/account/leverage-info"): self.get_leverage,
                ("GET", "/api/v5/trade/fills"): self.get_fills,
                ("GET", "/api/v5/trade/order"): self.get_order,
                ("GET", "/api/v5/trade/order-algo"): self.get_algo,
                ("POST", "/api/v5/trade/order"): self.post_order,
                ("POST", "/api/v5/trade/order-algo"): self.post_algo,
                ("POST", "/api/v5/trade/cancel-order"): self.post_cancel,
                ("POST", "/api/v5/trade/cancel-algos"): self.post_cancel_algos,
            }
            fn = routes.get((method, path))
            if fn is None:
                return 404, {"code": "404", "msg": "Not Found"}
            return 200, fn(query, body)

    def get_instruments(self, q, _):
        inst = self.instruments.get(q.get("instId", ""))
        rows = [] if inst is None else [{
            "instType": "SWAP", "instId": inst.inst_id, "lotSz": inst.lot, "tickSz": inst.tick,
            "ctVal": inst.ct_val, "minSz": inst.min_sz, "settleCcy": "USDT", "state": "live",
        }]
        return ok(rows)

    def equity(self):
        return self.cash

    def get_balance(self, q, _):
        if self.balance_override is not None:
            return self.balance_override
        return ok([{"totalEq": _num(self.equity()), "details": [
            {"ccy": "BTC", "availBal": "0.5"}, {"ccy": "USDT", "availBal": _num(self.cash)}]}])

    def get_positions(self, q, _):
        rows = [{"instType": "SWAP", "instId": i, "pos": _num(p),
                 "lever": self.instruments[i].lever if i in self.instruments else "5",
                 "mgnMode": "cross"} for i, p in sorted(self.pos.items())]
        return ok(rows)

    def get_leverage(self, q, _):
        inst = self.instruments.get(q.get("instId", ""))
        if inst is None:
            return {"code": "51001", "msg": "Instrument ID does not exist", "data": []}
        row = {"instId": inst.inst_id, "mgnMode": q.get("mgnMode")}
        if inst.lever is not None:
            row["lever"] = inst.lever
        return ok([row])

    def get_fills(self, q, _):
        rows = [f for f in reversed(self.fills) if f["instId"] == q.get("instId")]
        if "after" in q:
            rows = [f for f in rows if int(f["billId"]) < int(q["after"])]
        if "before" in q:
            rows = [f for f in rows if int(f["billId"]) > int(q["before"])]
        limit = max(1, min(100, int(q.get("limit", "100"))))
        return ok(rows[:limit])

    def _find(self, cl, algo):
        for o in self.orders.values():
            if o.cl_ord_id == cl and o.algo == algo:
                return o
        return None

    def get_order(self, q, _):
        o = self._find(q.get("clOrdId", ""), False)
        if o is None or o.inst_id != q.get("instId"):
            return {"code": "51603", "msg": "Order does not exist", "data": []}
        return ok([{"ordId": o.ord_id, "clOrdId": o.cl_ord_id, "instId": o.inst_id, "state": o.state,
                    "accFillSz": _num(o.filled)}])

    def get_algo(self, q, _):
        if "algoId" in q:
            o = self.orders.get(q["algoId"])
            o = o if o is not None and o.algo else None
        else:
            o = self._find(q.get("algoClOrdId", ""), True)
        if o is None:
            return {"code": "51603", "msg": "Order does not exist", "data": []}
        # As at OKX: an untriggered order names no order; a triggered one the order it placed.
        ord_id, ord_ids = (o.ord_id_list[-1] if o.ord_id_list else ""), list(o.ord_id_list)
        if o.state == "live" and self.live_row_ids:
            fill = self.live_row_ids.get("id") or o.ord_id
            if "ordId" in self.live_row_ids["fields"]:
                ord_id = fill
            if "ordIdList" in self.live_row_ids["fields"]:
                ord_ids = [fill]
        return ok([{"algoId": o.ord_id, "algoClOrdId": o.cl_ord_id, "instId": o.inst_id, "ordType": o.ord_type,
                    "side": o.side, "sz": _num(o.sz), "state": o.state,
                    "slTriggerPx": _num(o.sl) if o.sl is not None else "",
                    "tpTriggerPx": _num(o.tp) if o.tp is not None else "",
                    "ordId": ord_id, "ordIdList": ord_ids}])

    def _check_new(self, b, cl, algo=False):
        inst = self.instruments.get(b.get("instId"))
        if inst is None:
            return "51001", "Instrument ID does not exist"
        if not CLIENT_ID.match(cl):
            return "51000", "Parameter clOrdId error"
        if any(o.cl_ord_id == cl for o in self.orders.values()):
            return "51016", "Duplicated clOrdId"
        for key in ("sz", "px", "slTriggerPx", "tpTriggerPx"):
            if key in b and not isinstance(b[key], str):
                return "51000", f"Parameter {key} error"
        try:
            sz = float(b["sz"])
        except (KeyError, ValueError):
            return "51000", "Parameter sz error"
        if sz < float(inst.min_sz) or abs(sz / float(inst.lot) - round(sz / float(inst.lot))) > 1e-9:
            return "51121", "Order quantity must be a multiple of the lot size"
        return None

    def post_order(self, _, b):
        cl = b.get("clOrdId", "")
        bad = self._check_new(b, cl)
        if bad:
            return ok([{"ordId": "", "clOrdId": cl, "sCode": bad[0], "sMsg": bad[1]}], code="1",
                      msg="All operations failed")
        inst = self.instruments[b["instId"]]
        sz = float(b["sz"])
        if b.get("ordType") == "market":
            o = self._new_order(cl, inst.inst_id, b["side"], "market", sz)
            self._fill(o, sz, inst.price)
        else:
            px = float(b["px"])
            o = self._new_order(cl, inst.inst_id, b["side"], "limit", sz, px=px)
            if (o.side == "buy" and inst.price <= px) or (o.side == "sell" and inst.price >= px):
                self._fill(o, sz, px)
        return ok([{"ordId": o.ord_id, "clOrdId": cl, "sCode": "0", "sMsg": "Order placed"}])

    def post_algo(self, _, b):
        cl = b.get("algoClOrdId", "")
        bad = self._check_new(b, cl, algo=True)
        if bad:
            return ok([{"algoId": "", "sCode": bad[0], "sMsg": bad[1]}], code="1", msg="All operations failed")
        if b.get("reduceOnly", "false") not in ("true", "false") or b.get("ordType") != "conditional":
            return ok([{"algoId": "", "sCode": "51000", "sMsg": "Parameter error"}], code="1", msg="failed")
        o = self._new_order(cl, b["instId"], b["side"], "conditional", float(b["sz"]), algo=True,
                            reduce_only=b.get("reduceOnly", "false") == "true",
                            sl=float(b["slTriggerPx"]) if "slTriggerPx" in b else None,
                            tp=float(b["tpTriggerPx"]) if "tpTriggerPx" in b else None)
        return ok([{"algoId": o.ord_id, "algoClOrdId": cl, "sCode": "0", "sMsg": ""}])

    def _cancel(self, ord_id, algo):
        o = self.orders.get(ord_id)
        if o is None or o.algo != algo:
            return {"sCode": "51400", "sMsg": "Cancellation failed as the order does not exist"}
        if o.state == "canceled":
            return {"sCode": "51401", "sMsg": "Order has been canceled"}
        if o.state in ("filled", "effective", "order_failed"):
            return {"sCode": "51402", "sMsg": "Order has been completed"}
        o.state = "canceled"
        return {"sCode": "0", "sMsg": ""}

    def post_cancel(self, _, b):
        row = self._cancel(b.get("ordId", ""), False)
        return ok([dict(row, ordId=b.get("ordId", ""))])

    def post_cancel_algos(self, _, b):
        item = b[0] if isinstance(b, list) and b else {}
        row = self._cancel(item.get("algoId", ""), True)
        return ok([dict(row, algoId=item.get("algoId", ""))])

    # ---- the request gate: signature, timestamp, faults

    def check_auth(self, method, target, headers, body, skew=0.0, secret=None):
        key = headers.get("OK-ACCESS-KEY")
        ts = headers.get("OK-ACCESS-TIMESTAMP", "")
        if key != self.api_key:
            return {"msg": "Invalid OK-ACCESS-KEY", "code": "50111"}
        if headers.get("OK-ACCESS-PASSPHRASE") != self.passphrase:
            return {"msg": "OK-ACCESS-PASSPHRASE incorrect", "code": "50105"}
        try:
            when = _dt.datetime.strptime(ts, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=_dt.timezone.utc)
        except ValueError:
            return {"msg": "Invalid OK-ACCESS-TIMESTAMP", "code": "50112"}
        if len(ts) != 24 or abs(when.timestamp() - time.time() - skew) > 30:
            return {"msg": "Timestamp request expired", "code": "50102"}
        want = sign(secret or self.secret, ts, method, target, body)
        if not hmac.compare_digest(want, headers.get("OK-ACCESS-SIGN", "")):
            return {"msg": "Invalid Sign", "code": "50113"}
        return None

    def take_fault(self, index, path, method, when):
        with self.lock:
            for f in self.faults:
                if f.when == when and f.matches(index, path, method):
                    f.times -= 1
                    return f
        return None


def after_acting(f):
    """Whether the venue can send fault `f`'s reply after it acted."""
    return f.kind not in BEFORE_ONLY and (f.kind != "code" or f.code in OUTCOME_UNKNOWN)


def ok(rows, code="0", msg=""):
    return {"code": code, "msg": msg, "data": rows}


def _num(x):
    x = float(x)
    return str(int(x)) if x == int(x) and abs(x) < 1e15 else repr(x)


def sign(secret, ts, method, target, body):
    pre = f"{ts}{method}{target}{body}".encode()
    return base64.b64encode(hmac.new(secret.encode(), pre, hashlib.sha256).digest()).decode()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go in two writes
    server_version = "fake-okx"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def _intake(self, venue, method, parsed, target, body):
        """Logs the request and picks the fault due before the venue acts:
        (query, headers, index, log entry, the chaos draw, the fault or None)."""
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        headers = {k: v for k, v in self.headers.items()}
        with venue.lock:
            index = len(venue.log)
            entry = {"index": index, "method": method, "path": parsed.path, "target": target, "query": query,
                     "headers": headers, "body": body, "fault": None, "status": None}
            venue.log.append(entry)
        chaos = venue.chaos_fault()
        return query, headers, index, entry, chaos, self._fault_due(venue, index, parsed.path, method, "before", chaos)

    @staticmethod
    def _fault_due(venue, index, path, method, when, chaos):
        """The scheduled fault for this request and moment, else the chaos draw when it is due then."""
        fault = venue.take_fault(index, path, method, when)
        if fault is None and chaos is not None and chaos.when == when:
            fault = chaos
        return fault

    def _serve(self, method):
        venue: Venue = self.server.venue
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode() if n else ""
        target = self.path
        parsed = urllib.parse.urlsplit(target)
        if parsed.path.startswith("/_fake/"):
            try:
                return self._send(200, json.dumps(_control(venue, parsed.path[7:], json.loads(body or "{}"))))
            except Exception as e:  # the test sees what went wrong
                return self._send(500, json.dumps({"error": repr(e)}))
        query, headers, index, entry, chaos, fault = self._intake(venue, method, parsed, target, body)
        skew, secret = 0.0, None
        if fault and fault.kind in ("clock", "wrong_secret"):
            # As if the wallet's clock were 31 s off, or it signed with another secret.
            entry["fault"] = ("before", fault.kind)
            skew, secret = (31.0, None) if fault.kind == "clock" else (0.0, "another-secret")
        elif fault:
            entry["fault"] = ("before", fault.kind)
            return self._fault(fault, None)
        if not parsed.path.startswith("/api/v5/public/"):
            refusal = venue.check_auth(method, target, headers, body, skew, secret)
            if refusal:
                entry["status"] = 401
                return self._send(401, json.dumps(refusal))
        try:
            payload = json.loads(body) if body else None
        except ValueError:
            entry["status"] = 400
            return self._send(400, json.dumps({"code": "50000", "msg": "Body can not be empty"}))
        status, reply = venue.handle(method, parsed.path, query, payload)
        fault = self._fault_due(venue, index, parsed.path, method, "after", chaos)
        if fault:
            entry["fault"] = ("after", fault.kind)
            return self._fault(fault, reply)
        entry["status"] = status
        self._send(status, json.dumps(reply))

    def _fault(self, f, reply):
        k = f.kind
        if k == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.close_connection = True
            self.connection.close()
            return
        if k == "stall":
            end = time.monotonic() + f.seconds
            while time.monotonic() < end and not self.server.stopping:
                time.sleep(0.02)
            self.close_connection = True
            return
        if k == "500":
            return self._send(500, "<html>Internal Server Error</html>")
        if k == "429":
            return self._send(429, json.dumps({"code": "50011", "msg": "Too Many Requests"}),
                              extra={"Retry-After": "1"})
        if k == "malformed":
            return self._send(200, '{"code":"0","data":[{"ordId":')
        if k == "truncated":
            text = json.dumps(reply if reply is not None else ok([])).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(text) + 40))
            self.end_headers()
            self.wfile.write(text[: len(text) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if k == "empty":
            return self._send(200, "")
        if k == "code":
            msg = {"50001": "Service temporarily unavailable", "50004": "Endpoint request timeout",
                   "50026": "System error", "50011": "Too Many Requests",
                   "51001": "Instrument ID does not exist"}.get(f.code, "Operation failed")
            return self._send(f.status, json.dumps({"code": f.code, "msg": msg, "data": []}))
        if k == "scode":
            return self._send(200, json.dumps(ok([{"ordId": "", "algoId": "", "sCode": f.code,
                                                   "sMsg": "Cancellation failed as the order is being processed"}])))
        if k == "deep":
            if f.at == "top":
                return self._send(200, harness.deep_text(f.depth))
            value = json.loads(json.dumps(reply if reply is not None else ok([])))
            marked = (harness.mark_row if f.at == "row" else harness.mark_data)(value)
            return self._send(200, harness.deep_body(json.dumps(marked).encode(), f.depth))
        raise ValueError(f"unknown fault kind {k}")

    def _send(self, status, text, extra=None):
        data = text if isinstance(text, bytes) else text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)


def _plain(x):
    if isinstance(x, (Order, Instrument, Fault)):
        return dict(vars(x))
    if isinstance(x, dict):
        return {k: _plain(v) for k, v in x.items()}
    if isinstance(x, (list, tuple)):
        return [_plain(v) for v in x]
    return x


def _control(venue, name, payload):
    """The test's control channel: call a Venue method, read or set an attribute."""
    if name == "call":
        return _plain(getattr(venue, payload["method"])(*payload.get("args", []), **payload.get("kwargs", {})))
    if name == "get":
        with venue.lock:
            return _plain(getattr(venue, payload["attr"]))
    if name == "set":
        with venue.lock:
            setattr(venue, payload["attr"], payload["value"])
        return None
    raise ValueError(name)


def serve(port=0, config=None):
    """Serves a venue in this process until killed; prints the port."""
    config = config or {}
    insts = [Instrument(**i) for i in config.pop("instruments", [])] or None
    venue = Venue(instruments=insts, **config)
    server = ThreadingHTTPServer(("127.0.0.1", port), _Handler)
    server.daemon_threads = True
    server.venue = venue
    server.stopping = False
    print(server.server_address[1], flush=True)
    server.serve_forever()


class _Remote:
    def __init__(self, fake):
        self._fake = fake

    def __getattr__(self, name):
        return lambda *args, **kwargs: self._fake.control("call", method=name, args=list(args), kwargs=kwargs)


class FakeOkx:
    """The venue served by a child process on 127.0.0.1 (a free port), so a
    wallet that holds the interpreter lock across a request cannot starve it.
    `venue` calls Venue methods over the control channel; use as a context
    manager."""

    def __init__(self, **config):
        self.config = config
        self.proc = None
        self.port = None
        self.venue = _Remote(self)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def control(self, name, **payload):
        import urllib.request
        req = urllib.request.Request(f"{self.url}/_fake/{name}", data=json.dumps(payload).encode(), method="POST")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=30) as r:
            return json.loads(r.read() or b"null")

    def get(self, attr):
        return self.control("get", attr=attr)

    def set(self, attr, value):
        return self.control("set", attr=attr, value=value)

    @property
    def log(self):
        return self.get("log")

    def __enter__(self):
        import subprocess
        import sys
        self.proc = subprocess.Popen([sys.executable, __file__, json.dumps(self.config)], stdout=subprocess.PIPE,
                                     text=True)
        self.port = int(self.proc.stdout.readline())
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


if __name__ == "__main__":
    import sys
    serve(0, json.loads(sys.argv[1]) if len(sys.argv) > 1 else None)
