"""A long session against the fake OKX venue with seeded faults before and
after the venue acts, reconciled with the venue's ledger at the end."""
import collections
import json
import os
import random
import subprocess
import sys
import time

import pytest

import kavora as ta
from _okx_fake import KEY, PASS, SECRET, SYM, book, fake, wallet

BARS = 2000
# The venue answers after acting only with what it can answer then (a 429 or a plain refusal comes before).
KINDS = ["reset", "500", "429", "malformed", "truncated", "empty", "code", "reset", "500", "truncated", "stall"]
# Replies that leave open whether a placement was made, aimed at one bar in ten's next placement, before or
# after the venue acts: chaos alone meets a placement with each of them only now and then.
PLACEMENT_FAULTS = [(k, {}) for k in ("empty", "malformed", "truncated", "reset", "stall", "500")] + [
    ("code", {}), ("code", {"status": 503}), ("code", {"code": "50004"})]
PLACEMENTS = ["/api/v5/trade/order", "/api/v5/trade/order-algo"]


def unknown_resting(w, venue):
    """Orders resting at the venue that the wallet neither tracks nor is still looking up."""
    b = book(w)
    known = set(b["limits"].values()) | set(b["stops"].values()) | set(b["take_profits"].values())
    return [k for k, o in venue.venue.resting().items() if k not in known and o["cl_ord_id"] not in b["unresolved"]]


def run_session(w, venue, rng, bars):
    seen, unknown = [], []
    price = 100.0
    aim = random.Random(29)
    for bar in range(bars):
        price = max(50.0, min(150.0, price * (1 + rng.gauss(0, 0.01))))
        venue.venue.move(SYM, round(price, 1))
        if aim.random() < 0.1:
            kind, args = aim.choice(PLACEMENT_FAULTS)
            venue.venue.add_fault(kind, when=aim.choice(["before", "after"]), path=aim.choice(PLACEMENTS),
                                  method="POST", seconds=0.4, **args)
        seen += w.update(SYM, price)
        unknown += [(bar, k) for k in unknown_resting(w, venue)]
        op = rng.random()
        try:
            if op < 0.3:
                w.set(SYM, rng.choice(["buy", "sell"]), rng.choice([0.0, 0.02, 0.05, 0.1]))
            elif op < 0.5:  # legs on both sides of the market: many trigger
                leg = w.set_stop if rng.random() < 0.6 else w.set_take_profit
                leg(SYM, round(price * rng.choice([0.97, 0.99, 1.01, 1.03]), 1))
            elif op < 0.7:
                w.set_limit(SYM, rng.choice(["buy", "sell"]), rng.choice([0.03, 0.06]),
                            round(price * rng.choice([0.99, 1.01]), 1))
            elif op < 0.8:
                w.cancel_limit(SYM)
            elif op < 0.85:
                w.cancel_protective(SYM)
            elif op < 0.9:
                w.cancel(rng.randrange(0, 50))
        except ValueError:  # WalletError included: refused under a fault
            pass
    return seen, unknown


def test_soak_with_seeded_faults_reconciles_with_the_ledger(monkeypatch):
    monkeypatch.setenv("KAVORA_READ_TIMEOUT", "0.15")
    t0 = time.monotonic()
    with fake() as venue:
        w = wallet(venue)
        w.update(SYM, 100.0)  # the cursor starts before any fill
        venue.venue.set_chaos(0.10, 20261217, KINDS, stall=0.4)
        rng = random.Random(7)
        seen, unknown = run_session(w, venue, rng, BARS)
        venue.venue.set_chaos(0.0, 0, KINDS)
        seen += w.update(SYM, 100.0)  # settles what is unresolved, reads what is late
        seen += w.poll_fills()
        ledger = venue.get("fills")
        log = venue.log
        faults = collections.Counter(e["fault"][0] for e in log if e["fault"])

        # Fills: every one exactly once.
        theirs = collections.Counter((f["side"], round(float(f["fillSz"]) * 0.01, 10), float(f["fillPx"]))
                                     for f in ledger)
        ours = collections.Counter((f.side, round(f.units, 10), f.price) for f in seen)
        lost, twice = sum((theirs - ours).values()), sum((ours - theirs).values())
        assert sum(theirs.values()) > 200
        assert (lost, twice) == (0, 0) and ours == theirs  # none lost, none twice

        # A triggered leg's fills carry the order it placed; each comes back once as the leg's kind (every leg
        # the venue placed is the wallet's: none was placed under a reply that refused it).
        parent = {c: o for o in venue.get("orders").values() for c in o["ord_id_list"]}
        leg_theirs = collections.Counter(
            (f["side"], round(float(f["fillSz"]) * 0.01, 10), float(f["fillPx"]),
             "stop" if parent[f["ordId"]]["sl"] is not None else "take_profit")
            for f in ledger if f["ordId"] in parent)
        leg_ours = collections.Counter((f.side, round(f.units, 10), f.price, f.kind) for f in seen
                                       if f.kind in ("stop", "take_profit"))
        assert sum(leg_theirs.values()) > 50
        assert leg_ours == leg_theirs  # none reported as a market fill of an unknown order
        looks = [e for e in log if e["path"] == "/api/v5/trade/order-algo" and e["method"] == "GET"]
        looks_faulted = sum(1 for e in looks if e["fault"])
        assert looks_faulted > 0

        # Nothing rests at the venue that the wallet does not know of, at the end nor at any bar.
        assert book(w)["unresolved"] == []
        n_unknown = len(unknown_resting(w, venue))
        assert n_unknown == 0
        assert unknown == []
        aimed = collections.Counter(" ".join(e["fault"]) for e in log if e["fault"] and e["method"] == "POST"
                                    and e["path"] in PLACEMENTS)
        assert aimed["after code"] > 5 and aimed["before code"] > 5

        # No request placed twice; client ids unique, also with a wallet rebuilt on the account.
        w2 = wallet(venue)
        w2.update(SYM, 100.0)
        assert w2.update(SYM, 100.0) == []  # history is not replayed
        w2.set_stop(SYM, 60.0) if w2.position(SYM) > 0 else w2.set_limit(SYM, "buy", 1.0, 60.0)
        # and one rebuilt in another process (its own client-id tag)
        script = ("import sys; sys.path.insert(0, sys.argv[2]); from _okx_fake import *; w = testing.okx_wallet("
                  "sys.argv[1], KEY, SECRET, PASS); w.update(SYM, 100.0)\n"
                  "for i in range(20): w.set_limit(SYM, 'buy', 0.01 * (i % 5 + 1), 60.0 + i)\n"
                  "assert w.errors() == [], w.errors()")
        here = os.path.dirname(os.path.abspath(__file__))
        subprocess.run([sys.executable, "-c", script, venue.url, here], check=True, env=dict(os.environ))
        posts = [json.loads(e["body"]) for e in venue.log if e["method"] == "POST"
                 and e["path"] in ("/api/v5/trade/order", "/api/v5/trade/order-algo")]
        cids = [p.get("clOrdId") or p.get("algoClOrdId") for p in posts]
        assert len(cids) == len(set(cids)) > 300
        orders = venue.get("orders")
        assert len({o["cl_ord_id"] for o in orders.values() if o["cl_ord_id"]}) == sum(
            1 for o in orders.values() if o["cl_ord_id"])
        assert all(len(c) <= 18 and c.isalnum() for c in cids)
        assert len(w.errors()) > 100
    wall = time.monotonic() - t0  # reported, not asserted: speed belongs to bench/
    print(f"soak: {BARS} bars, {len(log)} requests, faults {dict(faults)}, {sum(theirs.values())} fills, "
          f"{len(cids)} orders, {wall:.1f} s; lost {lost}, twice {twice}, unknown resting {n_unknown}; "
          f"{sum(leg_theirs.values())} leg fills ({dict(collections.Counter(k[3] for k in leg_theirs.elements()))}), "
          f"{len(looks)} leg look-ups, {looks_faulted} faulted; placements faulted {dict(aimed)}")
    assert faults["before"] > 100 and faults["after"] > 100
    # Nothing secret in what the session logged.
    assert not [t for t in w.errors() if any(x in t for x in (KEY, SECRET, PASS))]
