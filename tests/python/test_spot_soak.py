"""Long sessions against the fake Kraken and Coinbase venues with seeded
faults before and after the venue acts, reconciled with each ledger."""
import collections
import json
import random
import time

import pytest

from _okx_fake import book
from _spot_fake import SECRETS, VENUES, kraken_venue

BARS = 2000
KINDS = ["reset", "500", "429", "malformed", "truncated", "empty", "code", "reset", "500", "stall", "cancel_fail"]
# Replies that leave open whether a placement was made, aimed at one bar in ten's next placement, before or
# after the venue acts: chaos alone meets a placement with each of them only now and then.
PLACEMENT_KINDS = ["empty", "malformed", "truncated", "reset", "stall", "500", "502"]
# (kind, code) per venue; Kraken's also include its errors that leave the order's status unknown.
PLACEMENT_FAULTS = {"coinbase": [(k, None) for k in PLACEMENT_KINDS],
                    "kraken": [(k, None) for k in PLACEMENT_KINDS] + [("code", c) for c in kraken_venue.UNKNOWN_STATUS]}
ORDER_PATHS = {"kraken": "/0/private/AddOrder", "coinbase": "/api/v3/brokerage/orders"}


def unknown_resting(w, fake):
    """The orders resting at the venue that the wallet neither tracks nor is still looking up."""
    b = book(w)
    known = set(b["limits"].values()) | set(b["stops"].values()) | set(b["take_profits"].values())
    return [o for k, o in fake.venue.resting().items() if k not in known and o["client_id"] not in b["unresolved"]]


def session(w, fake, sym, rng, name):
    seen, unknown = [], []
    price = 30000.0
    aim = random.Random(29)
    for bar in range(BARS):
        price = max(15000.0, min(45000.0, price * (1 + rng.gauss(0, 0.01))))
        fake.venue.move(sym, round(price, 1))
        if aim.random() < 0.1:
            kind, code = aim.choice(PLACEMENT_FAULTS[name])
            fake.venue.add_fault(kind, when=aim.choice(["before", "after"]), path=ORDER_PATHS[name], method="POST",
                                 seconds=0.4, **({"code": code} if code else {}))
        seen += w.update(sym, price)
        unknown += [(bar, o["kind"], o["client_id"]) for o in unknown_resting(w, fake)]
        op = rng.random()
        try:
            if op < 0.3:
                w.set(sym, rng.choice(["buy", "sell"]), rng.choice([0.0, 0.05, 0.1, 0.2]))
            elif op < 0.45:
                w.set_stop(sym, round(price * 0.95, 1))
            elif op < 0.55:
                w.set_take_profit(sym, round(price * 1.05, 1))
            elif op < 0.7:
                w.set_limit(sym, "buy", rng.choice([0.1, 0.3]), round(price * rng.choice([0.99, 1.01]), 1))
            elif op < 0.8:
                w.cancel_limit(sym)
            elif op < 0.85:
                w.cancel_protective(sym)
        except ValueError:  # WalletError included: refused under a fault
            pass
    return seen, unknown


@pytest.mark.parametrize("name", list(VENUES))
def test_soak_with_seeded_faults_reconciles_with_the_ledger(name, monkeypatch):
    monkeypatch.setenv("KAVORA_READ_TIMEOUT", "0.15")
    make_fake, make_wallet, sym, _, _ = VENUES[name]
    t0 = time.monotonic()
    with make_fake() as fake:
        w = make_wallet(fake)
        w.update(sym, 30000.0)
        fake.venue.set_chaos(0.10, 20261218, KINDS, stall=0.4)
        seen, unknown = session(w, fake, sym, random.Random(11), name)
        fake.venue.set_chaos(0.0, 0, KINDS)
        seen += w.update(sym, 30000.0)
        seen += w.poll_fills()
        ledger = fake.get("fills")
        log = fake.log
        faults = collections.Counter(e["fault"][0] for e in log if e["fault"])
        theirs = collections.Counter((t["side"], round(t["size"], 8), round(t["price"], 2)) for t in ledger)
        ours = collections.Counter((f.side, round(f.units, 8), round(f.price, 2)) for f in seen)
        assert sum(theirs.values()) > 100
        assert ours == theirs  # none lost, none twice
        b = book(w)
        known = set(b["limits"].values()) | set(b["stops"].values()) | set(b["take_profits"].values())
        assert b["unresolved"] == []
        assert set(fake.venue.resting()) - known == set()
        assert unknown == []  # at no bar did an order rest at the venue unknown to the wallet
        aimed = collections.Counter(" ".join(e["fault"]) for e in log
                                    if e["fault"] and e["method"] == "POST" and e["path"] == ORDER_PATHS[name])
        if name == "kraken":
            posts = [dict(kv.split("=", 1) for kv in e["body"].split("&")) for e in log
                     if e["path"] == "/0/private/AddOrder"]
            cids = [p["cl_ord_id"] for p in posts]
        else:
            posts = [json.loads(e["body"]) for e in log if e["path"] == "/api/v3/brokerage/orders"]
            cids = [p["client_order_id"] for p in posts]
        placed = [o["client_id"] for o in fake.get("orders").values() if o["client_id"]]
        assert len(placed) == len(set(placed))  # no request placed twice
        assert len(cids) == len(set(cids)) > 100 and all(len(c) <= 18 and c.isalnum() for c in cids)
        for cancel in (w.cancel_limit, w.cancel_protective):
            try:
                cancel(sym)
            except ValueError:  # an order the venue closed unseen is still tracked: its cancel fails
                pass
        assert fake.venue.resting() == {}  # once the wallet cancels, nothing rests
        # A wallet rebuilt on the account does not replay history.
        w2 = make_wallet(fake)
        w2.update(sym, 30000.0)
        assert w2.update(sym, 30000.0) == []
        errors = w.errors()
    print(f"{name} soak: {BARS} bars, {len(log)} requests, faults {dict(faults)}, {sum(theirs.values())} fills, "
          f"{len(cids)} orders, {time.monotonic() - t0:.1f} s; placements under a fault "
          f"{dict(sorted(aimed.items()))}; unknown resting at a bar "
          f"{len(unknown)} ({len({c for _, _, c in unknown})} orders)")
    assert faults["before"] > 50 and faults["after"] > 50
    assert not [t for t in errors if any(s in t for s in SECRETS)]
