"""Sizes on each live venue's grid, as the venue's request log shows them: a
size that is a whole number of lots up to rounding goes out as that many
lots, and an order below the venue minimum is refused (listed by errors()
and reported as a rejection) with nothing sent."""
import json
import random
import urllib.parse

import pytest

import kavora as ta
from _okx_fake import SYM as OKX_SYM
from _okx_fake import fake as okx_fake
from _okx_fake import wallet as okx_wallet
from _spot_fake import coinbase_fake, coinbase_wallet, kraken_fake, kraken_wallet

LEG_SYM = "ETH-USDT-SWAP"  # OKX: contracts of 1 on a lot of 0.05
ORDER_PATHS = ("/api/v5/trade/order", "/api/v5/trade/order-algo", "/0/private/AddOrder", "/api/v3/brokerage/orders")


class Okx:
    name = "okx"
    leg_sym = LEG_SYM  # BTC-USDT-SWAP has contracts of 0.01 on a lot of 1, at least 1

    def __init__(self):
        self.fake = okx_fake(instruments=[
            {"inst_id": OKX_SYM},
            {"inst_id": LEG_SYM, "lot": "0.05", "ct_val": "1", "min_sz": "0.05"}])

    def start(self):
        self.fake.__enter__()
        self.sym = OKX_SYM
        self.wallet = okx_wallet(self.fake)
        return self

    def hold(self, sym, units):
        ct = 0.01 if sym == OKX_SYM else 1.0
        self.fake.set("pos", {sym: round(units / ct, 8)})  # the venue counts contracts
        self.wallet.refresh_account()

    @staticmethod
    def size_of(entry):
        return json.loads(entry["body"])["sz"]

    def lots(self, n):
        return str(n)


class Spot:
    """Kraken or Coinbase, on a grid of 0.01 with a minimum of 0.01."""

    def __init__(self, name):
        self.name = name
        if name == "kraken":
            self.sym, self.base = "XBTUSD", "XXBT"
            self.fake = kraken_fake(pairs=[{"symbol": "XBTUSD", "base": "XXBT", "quote": "ZUSD", "price": 100.0,
                                            "size_decimals": 2, "price_decimals": 1, "min_size": 0.01}])
            self.make = kraken_wallet
        else:
            self.sym, self.base = "BTC-USD", "BTC"
            self.fake = coinbase_fake(products=[{"symbol": "BTC-USD", "base": "BTC", "quote": "USD", "price": 100.0,
                                                 "size_decimals": 2, "price_decimals": 2, "min_size": 0.01}])
            self.make = coinbase_wallet
        self.leg_sym = self.sym

    def start(self):
        self.fake.__enter__()
        self.wallet = self.make(self.fake)
        return self

    def hold(self, sym, units):
        self.fake.venue.set_balance(self.base, units)
        self.wallet.refresh_account()

    def size_of(self, entry):
        if self.name == "kraken":
            return urllib.parse.parse_qs(entry["body"])["volume"][0]
        (config,) = json.loads(entry["body"])["order_configuration"].values()
        return config["base_size"]

    def lots(self, n):
        return f"{n // 100}.{n % 100:02d}"


@pytest.fixture(params=["okx", "kraken", "coinbase"])
def venue(request):
    v = (Okx() if request.param == "okx" else Spot(request.param)).start()
    try:
        yield v
    finally:
        v.fake.__exit__(None, None, None)


def placements(v):
    return [e for e in v.fake.log if e["method"] == "POST" and e["path"] in ORDER_PATHS]


# Holding, then the call, then the lots it must send.
GRID_TABLE = [
    ("set_position 0.02 -> 0.03", 0.02, lambda w, v: w.set_position(v.sym, 0.03), 1),
    ("set_position 0.09 -> 0.10", 0.09, lambda w, v: w.set_position(v.sym, 0.10), 1),
    ("set_position 0.07 -> 0.08", 0.07, lambda w, v: w.set_position(v.sym, 0.08), 1),
    ("set_position 0.03 -> 0.02", 0.03, lambda w, v: w.set_position(v.sym, 0.02), 1),
    ("limit buy 0.29 from flat", 0.0, lambda w, v: w.set_limit(v.sym, "buy", 0.29, 95.0), 29),
]


def test_grid_table_sends_the_lots_asked(venue):
    w = venue.wallet
    sent = []
    for name, held, call, n in GRID_TABLE:
        venue.hold(venue.sym, held)
        before = len(placements(venue))
        assert call(w, venue) is None
        new = placements(venue)[before:]
        sent.append((name, [venue.size_of(e) for e in new]))
    # Legs of 1.15 on a grid of 0.05 (OKX) or 0.01 (the spot venues' lot decimals): 23 or 115 lots.
    venue.hold(venue.leg_sym, 1.15)
    before = len(placements(venue))
    assert w.set_stop(venue.leg_sym, 90.0) is None
    assert w.set_take_profit(venue.leg_sym, 110.0) is None
    sent.append(("stop and take-profit of 1.15", [venue.size_of(e) for e in placements(venue)[before:]]))
    want = [(name, [venue.lots(n)]) for name, _, _, n in GRID_TABLE] + [
        ("stop and take-profit of 1.15", ["1.15", "1.15"])]
    print(f"{venue.name}: " + "; ".join(f"{name}: {sz}" for name, sz in sent))  # shown with -s
    assert sent == want
    assert w.errors() == []


def test_random_whole_lot_targets_send_the_lots_they_name(venue):
    rng = random.Random(20261219)
    w = venue.wallet
    want = []
    for _ in range(150):
        h, t = rng.sample(range(0, 2000), 2)
        venue.hold(venue.sym, float(f"{h}e-2"))
        assert w.set_position(venue.sym, float(f"{t}e-2")) is None
        want.append(venue.lots(abs(t - h)))
    assert [venue.size_of(e) for e in placements(venue)] == want
    assert w.errors() == []


def test_below_minimum_is_refused_and_nothing_is_sent(venue):
    w = venue.wallet
    venue.hold(venue.sym, 0.0)
    asked = "0.5" if venue.name == "okx" else "0.005"
    least = "1" if venue.name == "okx" else "0.01"
    reason = (f"decode error: market order size {asked} on {venue.sym} is below the venue minimum of {least} "
              "(it rounds to 0 on the size grid)")
    # A run whose one order is half a lot (all the equity at this price): one rejection, on its bar.
    price = 2e6 if venue.name == "okx" else 2e7
    report = ta.buy_and_hold(venue.sym).run(w, {"close": [price]})
    [r] = report.rejections
    assert (r.bar, r.symbol, r.kind, r.error) == (0, venue.sym, "market",
                                                  "the live venue could not carry out the operation")
    assert w.errors() == [reason]
    # The same order by hand answers as accepted, and is listed too.
    assert w.set_position(venue.sym, 0.005) is None
    assert w.errors() == [reason, reason]
    assert placements(venue) == []
