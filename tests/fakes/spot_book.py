"""What the two fake spot venues (kraken_venue.py, coinbase_venue.py) share:
an account of asset balances, markets at scripted prices, an order book that
fills market orders at once and rests limits and stop or take-profit legs
until `move` crosses them, a ledger of every order and fill, the fault
schedule and seeded chaos of the OKX fake, and the child-process launcher
(a wallet holds the interpreter lock across its requests).

A venue front-end subclasses `Book` with its authentication and its routes
and serves through `Handler`; `Fault` kinds are those of the OKX fake, plus
"code" (the venue's own error envelope), "cancel_fail" (a per-order cancel
failure) and "502" (a gateway's HTML page).
"""
from __future__ import annotations

import json
import os
import random
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass
from http.server import ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import okx_venue  # noqa: E402

Fault = okx_venue.Fault


@dataclass
class Market:
    symbol: str  # the name orders use
    base: str  # balance code of the base asset
    quote: str  # balance code of the quote asset
    price: float = 100.0
    size_decimals: int = 8
    price_decimals: int = 1
    min_size: float = 0.0001


@dataclass
class SpotOrder:
    order_id: str
    client_id: str
    symbol: str
    side: str  # "buy" / "sell"
    kind: str  # "market", "limit", "stop", "take_profit"
    size: float
    price: float | None = None  # limit price or trigger
    state: str = "open"  # open, filled, canceled
    filled: float = 0.0


class Book:
    """The account, its markets and its order book; every method takes the lock."""

    def __init__(self, balances=None, markets=None, fee_rate=0.001):
        self.balances = dict(balances or {})
        self.markets = {m.symbol: m for m in (markets or [])}
        self.fee_rate = fee_rate
        self.orders = {}
        self.fills = []  # the ledger, oldest first
        self.next_order = 100_000
        self.next_trade = 9_000_000
        self.faults = []
        self.log = []
        self.lock = threading.RLock()
        self.chaos = None
        self._chaos_rng = None

    # ---- scripting (the OKX fake's fault schedule)

    def set_chaos(self, rate, seed, kinds, stall=0.5):
        with self.lock:
            self.chaos = {"rate": rate, "kinds": list(kinds), "stall": stall}
            self._chaos_rng = random.Random(seed)

    def chaos_fault(self):
        with self.lock:
            c = self.chaos
            if not c or self._chaos_rng.random() >= c["rate"]:
                return None
            kind, when = self._chaos_rng.choice(c["kinds"]), self._chaos_rng.choice(["before", "after"])
            # A rate limit, and a reply that says the request was not carried out, answer in place of the
            # venue acting, never after it.
            return Fault(kind, when="before" if kind in self.before_only else when, seconds=c["stall"])

    # Fault kinds whose reply says the venue did not act: only sent before it acts.
    before_only = frozenset({"429"})

    def after_acting(self, f):
        """Whether a venue can send fault `f`'s reply after it acted."""
        return f.kind not in self.before_only

    def add_fault(self, kind, **kw):
        with self.lock:
            f = Fault(kind, **kw)
            if f.when == "after" and not self.after_acting(f):
                raise ValueError(f"a venue does not answer {kind} {f.code!r} after acting")
            self.faults.append(f)
            return f

    def take_fault(self, index, path, method, when):
        with self.lock:
            for f in self.faults:
                if f.when == when and f.matches(index, path, method):
                    f.times -= 1
                    return f
        return None

    def market(self, symbol):
        return self.markets.get(symbol)

    def set_balance(self, code, value):
        with self.lock:
            self.balances[code] = value

    def move(self, symbol, price):
        """The market trades at `price`: resting orders it crosses fill."""
        with self.lock:
            m = self.markets[symbol]
            m.price = price
            for o in list(self.orders.values()):
                if o.symbol != symbol or o.state != "open" or o.kind == "market":
                    continue
                if o.kind == "limit":
                    hit = price <= o.price if o.side == "buy" else price >= o.price
                elif o.kind == "stop":
                    hit = price <= o.price if o.side == "sell" else price >= o.price
                else:
                    hit = price >= o.price if o.side == "sell" else price <= o.price
                if hit:
                    self._fill(o, o.size - o.filled, o.price if o.kind == "limit" else price)

    def external_fills(self, symbol, n, size=0.001):
        """n fills of an order placed outside the wallet."""
        with self.lock:
            o = self._new(symbol, "buy", "market", n * size, None, "")
            for _ in range(n):
                self._fill(o, size, self.markets[symbol].price)
            return o.order_id

    # ---- the book

    def _new(self, symbol, side, kind, size, price, client_id):
        self.next_order += 1
        o = SpotOrder(self.order_name(self.next_order), client_id, symbol, side, kind, size, price)
        self.orders[o.order_id] = o
        return o

    def order_name(self, n):
        return str(n)

    def affordable(self, m, side, size, price):
        if side == "buy":
            return self.balances.get(m.quote, 0.0) >= size * price * (1 + self.fee_rate) - 1e-9
        return self.balances.get(m.base, 0.0) >= size - 1e-12

    def place(self, symbol, side, kind, size, price, client_id):
        """A new order, or the refusal text ("funds", "size")."""
        m = self.markets[symbol]
        if size < m.min_size - 1e-12:
            return None, "size"
        px = m.price if kind == "market" else price
        if kind in ("market", "limit") and not self.affordable(m, side, size, px):
            return None, "funds"
        o = self._new(symbol, side, kind, size, price, client_id)
        if kind == "market":
            self._fill(o, size, m.price)
        else:
            self.move(symbol, m.price)  # a marketable limit or a leg already crossed fills now
        return o, None

    def _fill(self, o, size, price):
        if size <= 0:
            return
        m = self.markets[o.symbol]
        if o.side == "sell":
            size = min(size, max(0.0, self.balances.get(m.base, 0.0)))
            if size <= 1e-12:
                o.state = "canceled"
                return
        fee = size * price * self.fee_rate
        sign = 1 if o.side == "buy" else -1
        self.balances[m.base] = self.balances.get(m.base, 0.0) + sign * size
        self.balances[m.quote] = self.balances.get(m.quote, 0.0) - sign * size * price - fee
        o.filled += size
        if o.filled >= o.size - 1e-12 or o.kind in ("stop", "take_profit"):
            o.state = "filled"
        self.next_trade += random.randint(1, 3)  # trade ids rise, with holes
        self.fills.append({"trade": self.next_trade, "order_id": o.order_id, "client_id": o.client_id,
                           "symbol": o.symbol, "side": o.side, "size": size, "price": price, "fee": fee,
                           "time": time.time()})

    def cancel(self, order_id):
        """"ok", or "unknown" when the venue has no open order of that id."""
        o = self.orders.get(order_id)
        if o is None or o.state != "open":
            return "unknown"
        o.state = "canceled"
        return "ok"

    def by_client(self, client_id):
        for o in self.orders.values():
            if o.client_id == client_id:
                return o
        return None

    def resting(self):
        with self.lock:
            return {k: vars(o) for k, o in self.orders.items() if o.state == "open"}


def num(x):
    x = float(x)
    return str(int(x)) if x == int(x) and abs(x) < 1e15 else repr(x)


class Handler(okx_venue._Handler):
    """The OKX fake's request gate (log, faults before and after, chaos) over
    a venue's `public`, `check_auth`, `handle` and `error_reply`."""

    server_version = "fake-spot"

    def _serve(self, method):
        venue = self.server.venue
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode() if n else ""
        target = self.path
        parsed = urllib.parse.urlsplit(target)
        if parsed.path.startswith("/_fake/"):
            try:
                return self._send(200, json.dumps(okx_venue._control(venue, parsed.path[7:],
                                                                     json.loads(body or "{}")), default=vars))
            except Exception as e:
                return self._send(500, json.dumps({"error": repr(e)}))
        query, headers, index, entry, chaos, fault = self._intake(venue, method, parsed, target, body)
        skew, wrong = 0.0, False
        if fault and fault.kind in ("clock", "wrong_secret"):
            entry["fault"] = ("before", fault.kind)
            skew, wrong = (121.0 if fault.kind == "clock" else 0.0), fault.kind == "wrong_secret"
        elif fault:
            entry["fault"] = ("before", fault.kind)
            return self._fault(fault, None)
        if not venue.public(parsed.path):
            refusal = venue.check_auth(method, parsed.path, target, headers, body, skew, wrong)
            if refusal:
                entry["status"] = refusal[0]
                return self._send(refusal[0], json.dumps(refusal[1]))
        with venue.lock:
            status, reply = venue.handle(method, parsed.path, query, body)
        fault = self._fault_due(venue, index, parsed.path, method, "after", chaos)
        if fault:
            entry["fault"] = ("after", fault.kind)
            return self._fault(fault, reply)
        entry["status"] = status
        self._send(status, json.dumps(reply))

    def _fault(self, f, reply):
        if f.kind in ("code", "scode", "cancel_fail"):
            return self._send(200, json.dumps(self.server.venue.error_reply(f.kind, f.code)))
        if f.kind == "malformed":
            return self._send(200, '{"result":{"txid":[')
        if f.kind == "502":
            return self._send(502, "<html>502 Bad Gateway</html>")
        return super()._fault(f, reply)


def serve(make_venue, config):
    venue = make_venue(config)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.venue = venue
    server.stopping = False
    venue.port = server.server_address[1]
    print(server.server_address[1], flush=True)
    server.serve_forever()


class Child(okx_venue.FakeOkx):
    """A venue served by a child process running `script`."""

    script = None

    def __enter__(self):
        import subprocess
        self.proc = subprocess.Popen([sys.executable, self.script, json.dumps(self.config)], stdout=subprocess.PIPE,
                                     text=True)
        self.port = int(self.proc.stdout.readline())
        return self
