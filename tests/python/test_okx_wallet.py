"""OkxWallet against the fake OKX venue: construction and reads, signing,
orders and fills, the rulings on unclear replies and cancels, one fault table
per endpoint, fill paging, and a scan for secrets in everything shown."""
import base64
import hashlib
import hmac
import json
import pickle
import socket
import time
import traceback

import pytest

import kavora as ta
from _okx_fake import KEY, PASS, SECRET, SYM, book, fake, okx_venue, testing, wallet

# Every text the tests saw: errors() entries, exception texts and tracebacks, reprs.
SHOWN = []


def shown(w):
    SHOWN.extend(w.errors())
    SHOWN.append(repr(w))
    return w


def raised(excinfo):
    SHOWN.append(str(excinfo.value))
    SHOWN.extend(traceback.format_exception(excinfo.value))
    return str(excinfo.value)


@pytest.fixture
def venue():
    with fake() as f:
        yield f


@pytest.fixture(autouse=True)
def short_timeouts(monkeypatch):
    # Far below the fakes' 60 s stalls, far above what a reply of the fake takes on a loaded machine.
    monkeypatch.setenv("KAVORA_READ_TIMEOUT", "2")
    monkeypatch.setenv("KAVORA_CONNECT_TIMEOUT", "2")


def holding(venue):
    """A wallet holding 5 contracts (0.05 BTC), with a stop at 90 and a buy limit at 95 resting."""
    w = wallet(venue)
    assert w.update(SYM, 100.0) == []
    assert w.set_position(SYM, 0.05) is None
    [f] = w.update(SYM, 100.0)
    assert (f.side, f.units, f.kind) == ("buy", 0.05, "market")
    assert w.set_stop(SYM, 90.0) is None
    assert w.set_limit(SYM, "buy", 0.1, 95.0) is None
    assert w.errors() == []
    return w


def state(w, venue):
    resting = sorted(venue.venue.resting())
    b = book(w)
    return (w.funds, w.equity, w.position(SYM), b["limits"], b["stops"], b["take_profits"], resting)


# ---- construction and reads (a fresh wallet sends nothing)


def test_fresh_wallet_reads_and_class_rules(venue):
    w = shown(wallet(venue))
    assert (w.funds, w.equity, w.position(SYM), w.price(SYM), w.leverage(SYM), w.errors()) == (
        0.0, 0.0, 0.0, None, None, [])
    assert venue.log == []
    assert isinstance(w, ta.Wallet) and issubclass(ta.OkxWallet, ta.Wallet)
    assert (w.can_short, w.quote_ccy, w.snapshot_state()) == (True, "USDT", "null")
    d = w.data_sources
    d.append("x")
    assert w.data_sources == ["okx"]
    with pytest.raises(TypeError):
        ta.OkxWallet()
    with pytest.raises(TypeError):
        type("Sub", (ta.OkxWallet,), {})
    with pytest.raises(TypeError):
        pickle.dumps(w)
    with pytest.raises(AttributeError):
        w.funds = 1.0
    assert repr(w).startswith("<kavora.OkxWallet object at 0x")
    assert ta.OkxWallet.__module__ == "kavora"
    assert ta.OkxWallet.demo.__text_signature__ == "(api_key, api_secret, passphrase, td_mode=None)"
    assert w.restore_state("null") is None and w.restore_state('{"a": 1}') is None
    with pytest.raises(ValueError, match="^parsing wallet state: "):
        w.restore_state("{")
    with pytest.raises(TypeError, match="state"):
        w.restore_state(None)
    with pytest.raises(TypeError, match="api_key"):
        ta.OkxWallet.demo(None, "s", "p")
    with pytest.raises(TypeError, match="td_mode"):
        ta.OkxWallet.mainnet("k", "s", "p", td_mode=3)


def test_runs_take_a_live_wallet_and_refresh_it_first(venue):
    w = wallet(venue)
    ta.buy_and_hold(SYM).run(w, {"close": [1.0, 2.0]})
    assert venue.log[0]["path"] == "/api/v5/account/balance"


@pytest.mark.parametrize("td_mode, demo, sent_mode, demo_header", [
    (None, True, "cross", "1"), ("isolated", False, "isolated", None), ("Whatever", False, "Whatever", None)])
def test_margin_mode_and_demo_flag(venue, td_mode, demo, sent_mode, demo_header):
    w = wallet(venue, td_mode=td_mode, demo=demo)
    with pytest.raises(ValueError):
        w.refresh_leverage("NOPE-USDT-SWAP")
    assert w.refresh_leverage(SYM) == 5.0
    req = [e for e in venue.log if e["path"] == "/api/v5/account/leverage-info"][-1]
    assert req["query"]["mgnMode"] == sent_mode
    assert req["headers"].get("x-simulated-trading") == demo_header


# ---- signing


def expected_sign(ts, method, target, body):
    pre = f"{ts}{method}{target}{body}".encode()
    return base64.b64encode(hmac.new(SECRET.encode(), pre, hashlib.sha256).digest()).decode()


def test_signed_headers_match_pythons_hmac(venue):
    w = wallet(venue, demo=True)
    w.update(SYM, 100.0)
    w.set_position(SYM, 0.03)
    w.set_limit(SYM, "buy", 0.1, 95.0)
    signed = [e for e in venue.log if not e["path"].startswith("/api/v5/public/")]
    kinds = {(e["method"], bool(e["query"]), bool(e["body"])) for e in signed}
    assert {("GET", False, False), ("GET", True, False), ("POST", False, True)} <= kinds
    for e in signed:
        h = e["headers"]
        ts = h["OK-ACCESS-TIMESTAMP"]
        assert len(ts) == 24 and ts.endswith("Z") and ts[10] == "T"
        assert h["OK-ACCESS-SIGN"] == expected_sign(ts, e["method"], e["target"], e["body"])
        assert (h["OK-ACCESS-KEY"], h["OK-ACCESS-PASSPHRASE"]) == (KEY, PASS)
        assert h["Content-Type"] == "application/json"
        assert h["x-simulated-trading"] == "1"
    order = [e for e in signed if e["method"] == "POST"][0]
    body = json.loads(order["body"])
    assert order["body"] == json.dumps(body, separators=(",", ":"), sort_keys=True)
    assert body["sz"] == "3" and body["ordType"] == "market" and body["tdMode"] == "cross"
    assert body["clOrdId"].startswith("kavora") and len(body["clOrdId"]) <= 18
    public = [e for e in venue.log if e["path"].startswith("/api/v5/public/")]
    assert public and all("OK-ACCESS-SIGN" not in e["headers"] for e in public)


# A clock 90 s off, far past the venue's 30 s window: a request slow to arrive on a loaded
# machine cannot bring a clock that runs ahead back inside it.
@pytest.mark.parametrize("secret, offset, code", [("wrong", 0, "50113"), (SECRET, 90_000, "50102"),
                                                  (SECRET, -90_000, "50102")])
def test_venue_refuses_bad_signature_and_clock(venue, secret, offset, code):
    w = wallet(venue, secret=secret, clock_offset_ms=offset)
    with pytest.raises(ta.WalletError) as e:
        w.refresh_account()
    assert raised(e).startswith("http 401: ") and code in str(e.value)
    assert w.errors() == []  # a direct refresh raises and is not listed
    assert w.update(SYM, 100.0) == []
    assert all(code in t for t in shown(w).errors())


def test_credentials_with_control_bytes_fail_locally(venue):
    for key, sec, pw in [("k\r\nX: y", SECRET, PASS), (KEY, "s\n", PASS), (KEY, SECRET, "p\x01")]:
        w = testing.okx_wallet(venue.url, key, sec, pw)
        assert w.update(SYM, 100.0) == []
        assert set(shown(w).errors()) == {"network error: an API credential holds a control byte"}
    assert all("OK-ACCESS-SIGN" not in e["headers"] for e in venue.log)  # only the public reads went out


# ---- orders and fills


def test_market_fill_comes_back_once_from_a_later_update(venue):
    w = wallet(venue)
    with pytest.raises(ta.WalletError, match="no price has been fed for this symbol"):
        w.set(SYM, "buy", 0.05)
    assert venue.log == []
    w.update(SYM, 100.0)
    assert w.set(SYM, "buy", 0.035) is None  # 3.5 contracts floored to 3
    assert w.position(SYM) == 0.0  # the cache changes at the next refresh
    [f] = w.update(SYM, 100.0)
    assert (f.units, f.id, f.kind, f.price) == (0.03, 0, "market", 100.0)
    assert f.commission == pytest.approx(0.0015)
    assert w.position(SYM) == pytest.approx(0.03)
    assert w.update(SYM, 100.0) == [] and w.poll_fills() == []
    assert w.set_position(SYM, 0.03) is None  # already held: nothing sent
    assert [e for e in venue.log if e["method"] == "POST"].__len__() == 1
    assert w.close(SYM) is None
    [g] = w.poll_fills()
    assert (g.side, g.units) == ("sell", 0.03)


def test_short_and_leverage(venue):
    w = wallet(venue)
    w.update(SYM, 100.0)
    w.set(SYM, "sell", ta.Size.value_frac(0.001))  # 10 USDT of equity at 100: 0.1 units, 10 contracts
    w.update(SYM, 100.0)
    assert w.position(SYM) == pytest.approx(-0.1)
    assert w.leverage(SYM) == 5.0  # from the positions payload


def test_protective_legs_and_limits(venue):
    w = holding(venue)
    n = len(venue.log)
    assert w.set_stop(SYM, 90.0) is None  # identical: nothing sent
    assert len(venue.log) == n
    assert w.set_stop(SYM, 91.0) is None  # trailed: cancel, then place
    assert [e["path"] for e in venue.log[n:]] == ["/api/v5/trade/cancel-algos", "/api/v5/trade/order-algo"]
    algo = json.loads(venue.log[-1]["body"])
    assert (algo["slTriggerPx"], algo["slOrdPx"], algo["reduceOnly"], algo["side"]) == ("91.0", "-1", "true", "sell")
    assert "tpTriggerPx" not in algo and algo["algoClOrdId"].startswith("kavora")
    assert w.set_take_profit(SYM, 120.04) is None
    tp = json.loads(venue.log[-1]["body"])
    assert (tp["tpTriggerPx"], tp["tpOrdPx"]) == ("120.0", "-1") and "slTriggerPx" not in tp
    with pytest.raises(ta.WalletError, match="the live venue could not carry out the operation"):
        w.set_stop(SYM, 0.0)
    assert shown(w).errors()[-1] == "decode error: protective trigger must be positive, got 0"
    with pytest.raises(TypeError):
        w.set_stop(SYM, 90.0, 1.0)
    venue.venue.move(SYM, 94.0)  # the buy limit at 95 fills
    [f] = w.update(SYM, 94.0)
    assert (f.kind, f.price, f.units) == ("limit", 95.0, 0.05)
    assert book(w)["limits"] == {}  # filled: no longer tracked
    venue.venue.move(SYM, 89.0)  # the stop (5 contracts, placed at 0.05 held) triggers
    [s] = w.update(SYM, 89.0)
    assert (s.kind, s.side, s.units) == ("stop", "sell", 0.05)
    assert book(w)["stops"] == {}
    assert w.cancel(12345) is None and w.cancel_limit(SYM) is None
    w.cancel_protective(SYM)
    assert venue.venue.resting() == {}
    assert book(w)["take_profits"] == {}


# ---- triggered legs: an algo order that triggers places a market order of its own, whose fills carry that
# order's ordId; the wallet finds it through the algo order (by algoId) before it reports the fill


def leg_fills(venue):
    """(ordId, the algo order that placed it) for each ledger fill of an order a triggered algo order placed."""
    parent = {c: o for o in venue.get("orders").values() for c in o["ord_id_list"]}
    return [(f["ordId"], parent[f["ordId"]]) for f in venue.get("fills") if f["ordId"] in parent]


def algo_looks(venue):
    return [e["query"].get("algoId") for e in venue.log if e["path"] == "/api/v5/trade/order-algo"
            and e["method"] == "GET"]


def test_triggered_stop_and_take_profit_fill_once_as_their_legs(venue):
    w = wallet(venue)
    w.update(SYM, 100.0)
    assert w.set_position(SYM, 0.05) is None  # id 0
    w.update(SYM, 100.0)
    assert w.set_stop(SYM, 90.0) is None  # id 1
    assert w.set_take_profit(SYM, 120.0) is None  # id 2
    legs = book(w)
    venue.venue.move(SYM, 121.0)
    [tp] = w.update(SYM, 121.0)
    assert (tp.kind, tp.id, tp.side, tp.units, tp.price) == ("take_profit", 2, "sell", 0.05, 121.0)
    assert (book(w)["take_profits"], book(w)["stops"]) == ({}, legs["stops"])
    assert w.set_position(SYM, 0.05) is None  # id 3
    [m] = w.update(SYM, 121.0)
    assert (m.kind, m.id) == ("market", 3)
    venue.venue.move(SYM, 89.0)
    [st] = w.update(SYM, 89.0)
    assert (st.kind, st.id, st.side, st.units, st.price) == ("stop", 1, "sell", 0.05, 89.0)
    assert book(w)["stops"] == {} and venue.venue.resting() == {}
    assert w.update(SYM, 89.0) == [] and w.poll_fills() == []  # reported once
    assert shown(w).errors() == [] and book(w)["next_id"] == 4  # no fresh id for a fill of an unknown order
    # The wire: each leg's fill carried another order's id, found through its algo order.
    [(tp_ord, tp_algo), (st_ord, st_algo)] = leg_fills(venue)
    assert (tp_algo["ord_id"], st_algo["ord_id"]) == (legs["take_profits"][SYM], legs["stops"][SYM])
    assert tp_ord != tp_algo["ord_id"] and st_ord != st_algo["ord_id"]
    assert algo_looks(venue) == [tp_algo["ord_id"], st_algo["ord_id"]]


@pytest.mark.parametrize("fault", ["refused", "stall", "500", "malformed", "truncated", "empty", "code"])
def test_triggered_leg_whose_look_up_fails_is_reported_at_a_later_poll(venue, fault):
    w = holding(venue)  # the stop at 90 is order 1
    assert w.cancel_limit(SYM) is None
    stop = book(w)["stops"][SYM]
    venue.venue.add_fault(VENUE_KIND.get(fault, fault), path="/api/v5/trade/order-algo", method="GET",
                          times=2 if fault == "refused" else 1, seconds=60.0)
    venue.venue.move(SYM, 89.0)
    n_err = len(w.errors())
    assert w.update(SYM, 89.0) == []  # held back: its order might be the leg's
    assert shown(w).errors()[n_err].startswith(FAULTS[fault])
    assert book(w)["stops"] == {SYM: stop}
    fills = [f for _ in range(3) for f in w.update(SYM, 89.0)]
    assert [(f.kind, f.id, f.units) for f in fills] == [("stop", 1, 0.05)]
    assert book(w)["stops"] == {} and set(algo_looks(venue)) == {stop}


# A fill of an order the wallet does not know has the legs looked up; the state of the algo order alone says
# whether it triggered. "live" keeps the leg armed whatever its row holds under ordId and ordIdList (the fake's
# live_row_ids fills them in, as the venue does not).
LEG_CASES = {
    "live, ordId": (["ordId"], None),
    "live, ordIdList": (["ordIdList"], None),
    "live, both naming the outside order": (["ordId", "ordIdList"], "outside"),
    "effective, with the order it placed": None,
}


@pytest.mark.parametrize("case", list(LEG_CASES))
def test_a_leg_stays_tracked_until_the_venue_says_it_triggered(venue, case):
    w = wallet(venue)
    w.update(SYM, 100.0)
    assert w.set_position(SYM, 0.06) is None  # id 0
    [m] = w.update(SYM, 100.0)
    assert (m.kind, m.id, m.units) == ("market", 0, 0.06)
    assert w.set_stop(SYM, 97.0) is None  # id 1
    stop = book(w)["stops"][SYM]
    triggered = LEG_CASES[case] is None
    if triggered:
        venue.venue.move(SYM, 96.0)  # the stop triggers; the market order it placed fills
    else:
        fields, named = LEG_CASES[case]
        outside = venue.venue.external_fills(SYM, 1)["ord_id"]  # an order the wallet does not know fills
        venue.set("live_row_ids", {"fields": fields, "id": outside if named else None})
        [row] = venue.venue.get_algo({"algoId": stop}, None)["data"]
        assert row["state"] == "live" and (row["ordId"] or row["ordIdList"])
    [f] = w.update(SYM, 96.0 if triggered else 100.0)  # looks the leg up
    assert algo_looks(venue) == [stop]
    if triggered:
        assert (f.kind, f.id, f.side, f.units, f.price) == ("stop", 1, "sell", 0.06, 96.0)  # the fill is the leg's
        assert book(w)["stops"] == {}
    else:
        assert (f.kind, f.id, f.side, f.units) == ("market", 2, "buy", 0.01)  # not the leg's
        assert book(w)["stops"] == {SYM: stop}
    n = len(venue.log)
    assert w.cancel_protective(SYM) is None
    assert w.cancel_protective(SYM) is None
    cancels = [json.loads(e["body"])[0]["algoId"] for e in venue.log[n:] if e["path"] == "/api/v5/trade/cancel-algos"]
    assert cancels == ([] if triggered else [stop])
    assert venue.venue.resting() == {} and book(w)["stops"] == {}
    assert shown(w).errors() == []


def test_fill_of_an_outside_order_is_a_market_fill_with_a_fresh_id(venue):
    w = wallet(venue)
    w.update(SYM, 100.0)
    venue.venue.external_fills(SYM, 2)
    fills = w.update(SYM, 100.0)
    assert [(f.kind, f.id) for f in fills] == [("market", 0), ("market", 1)]


def test_history_before_the_wallet_is_never_replayed(venue):
    venue.venue.external_fills(SYM, 3)
    w = wallet(venue)
    assert w.update(SYM, 100.0) == []
    w2 = wallet(venue)  # a wallet rebuilt on the same account
    assert w2.update(SYM, 100.0) == []


def test_250_fills_between_polls_are_reported_once(venue):
    w = wallet(venue)
    w.update(SYM, 100.0)
    venue.venue.external_fills(SYM, 250)
    fills = w.poll_fills()
    assert len(fills) == 250 and len({f.id for f in fills}) == 250
    assert w.poll_fills() == [] and w.errors() == []
    pages = [e["query"] for e in venue.log if e["path"] == "/api/v5/trade/fills"][-5:]
    assert [("after" in q, q["limit"]) for q in pages] == [(False, "100"), (False, "100"), (True, "100"),
                                                            (True, "100"), (False, "100")]


def test_3000_fills_reach_the_page_cap_and_the_rest_come_next_poll(venue):
    w = wallet(venue)
    w.update(SYM, 100.0)
    venue.venue.external_fills(SYM, 3000)
    first = w.poll_fills()
    assert len(first) == 2000
    [note] = w.errors()
    assert note == (f"decode error: fills of {SYM}: read 2000 fills in 20 pages, the page cap; the older ones "
                    "follow at the next poll")
    second = w.poll_fills()
    assert len(second) == 1000
    assert w.poll_fills() == []
    ids = [f.id for f in first + second]
    assert len(set(ids)) == 3000
    assert len(w.errors()) == 1


# ---- rulings (each test here shows one): unclear replies are looked up by client id; a cancel is done
# only with a done sCode; a reply without a code (an empty body) is a decode error


@pytest.mark.parametrize("kind", ["reset", "stall", "500", "malformed", "truncated", "empty"])
def test_unclear_placement_reply_is_looked_up_and_recorded_as_placed(venue, kind):
    w = holding(venue)
    venue.venue.add_fault(kind, when="after", path="/api/v5/trade/order", method="POST", seconds=60.0)
    t0 = time.monotonic()
    assert w.set_position(SYM, 0.08) is None  # placed at the venue: found by its client id
    assert time.monotonic() - t0 < 30.0  # a guard only: a 60 s stall ends at the 2 s read time-out
    posts = [e for e in venue.log if e["method"] == "POST" and e["path"] == "/api/v5/trade/order"]
    assert len(posts) == 3  # sent once (with the limit and the first market order)
    [f] = w.update(SYM, 100.0)
    assert (f.units, f.kind) == (pytest.approx(0.03), "market")
    assert w.position(SYM) == pytest.approx(0.08)
    venue.venue.add_fault(kind, when="after", path="/api/v5/trade/order-algo", method="POST")
    assert w.set_take_profit(SYM, 130.0) is None
    assert book(w)["take_profits"] == {SYM: next(iter(k for k, o in venue.venue.resting().items()
                                                        if o["tp"] is not None))}


def test_unclear_reply_with_failed_look_up_stays_unresolved_until_update(venue):
    w = holding(venue)
    venue.venue.add_fault("500", when="after", path="/api/v5/trade/order", method="POST")
    venue.venue.add_fault("500", when="before", path="/api/v5/trade/order", method="GET")  # the look-up
    with pytest.raises(ta.WalletError):
        w.set_position(SYM, 0.08)
    assert len(book(w)["unresolved"]) == 1
    assert any("is unresolved" in t for t in shown(w).errors())
    with pytest.raises(ta.WalletError):  # another market order waits for it; the look-up fails again
        venue.venue.add_fault("500", when="before", path="/api/v5/trade/order", method="GET")
        w.set_position(SYM, 0.2)
    fills = w.update(SYM, 100.0)  # found now
    assert book(w)["unresolved"] == []
    assert [(f.units, f.id) for f in fills] == [(pytest.approx(0.03), 3)]
    posts = [e for e in venue.log if e["method"] == "POST" and e["path"] == "/api/v5/trade/order"]
    assert len(posts) == 3


# An algo placement answered with a fault after the fake acted: the leg is looked up by its algoClOrdId,
# tracked, and cancelled with the bracket. The same faults before it acted, and plain refusals, leave nothing.
ALGO_FAULTS = {
    # name: (kind, arguments)
    "reset": ("reset", {}),
    "stall": ("stall", {}),
    "500": ("500", {}),
    "malformed": ("malformed", {}),
    "truncated": ("truncated", {}),
    "empty": ("empty", {}),
    "deep": ("deep", {"depth": 600}),
    "50001": ("code", {}),
    "50001 at 503": ("code", {"status": 503}),
    "50004": ("code", {"code": "50004"}),
    "50026 at 500": ("code", {"code": "50026", "status": 500}),
}
REFUSALS = {
    "429": ("429", {}),
    "51008": ("code", {"code": "51008"}),
    "51001 at 400": ("code", {"code": "51001", "status": 400}),
    "sCode 51000": ("scode", {"code": "51000"}),
}


def algo_cids(venue):
    return [json.loads(e["body"])["algoClOrdId"] for e in venue.log
            if e["method"] == "POST" and e["path"] == "/api/v5/trade/order-algo"]


# A refusal says the venue did not act: it comes only before.
@pytest.mark.parametrize("fault, when", [(f, "after") for f in ALGO_FAULTS] + [
    (f, "before") for f in list(ALGO_FAULTS) + list(REFUSALS)])
def test_unclear_algo_placement_is_tracked_and_cancelled(venue, fault, when):
    w = holding(venue)
    w.cancel_protective(SYM)
    w.cancel_limit(SYM)
    assert venue.venue.resting() == {}
    kind, args = (ALGO_FAULTS | REFUSALS)[fault]
    venue.venue.add_fault(kind, when=when, path="/api/v5/trade/order-algo", method="POST", seconds=60.0, **args)
    placed = when == "after"
    if placed:
        assert w.set_stop(SYM, 90.0) is None
    else:
        with pytest.raises(ta.WalletError, match="^the live venue could not carry out the operation$"):
            w.set_stop(SYM, 90.0)
    resting = venue.venue.resting()
    assert len(resting) == placed and len(algo_cids(venue)) == 2  # sent once
    [cid] = algo_cids(venue)[1:]
    looks = [e["query"] for e in venue.log if e["method"] == "GET" and e["path"] == "/api/v5/trade/order-algo"]
    assert looks == ([{"algoClOrdId": cid}] if fault in ALGO_FAULTS else [])
    assert book(w)["stops"] == ({SYM: next(iter(resting))} if placed else {})
    assert book(w)["unresolved"] == []
    n = len(venue.log)
    assert w.cancel_protective(SYM) is None
    assert len([e for e in venue.log[n:] if e["path"] == "/api/v5/trade/cancel-algos"]) == placed
    assert venue.venue.resting() == {} and book(w)["stops"] == {}


@pytest.mark.parametrize("placement", ["market", "limit"])
def test_50001_after_the_venue_acted_is_looked_up_for_market_and_limit_orders(venue, placement):
    w = holding(venue)
    venue.venue.add_fault("code", when="after", path="/api/v5/trade/order", method="POST")
    if placement == "market":
        assert w.set_position(SYM, 0.08) is None
        [f] = w.update(SYM, 100.0)
        assert (f.kind, f.id, f.units) == ("market", 3, pytest.approx(0.03))  # its own id: a known order
    else:
        assert w.set_limit(SYM, "buy", 0.1, 94.0) is None  # replaces the limit at 95
        [limit] = [k for k, o in venue.venue.resting().items() if o["ord_type"] == "limit"]
        assert book(w)["limits"] == {SYM: limit}
        assert w.cancel_limit(SYM) is None
        assert [o["ord_type"] for o in venue.venue.resting().values()] == ["conditional"]
    looks = [e["query"] for e in venue.log if e["method"] == "GET" and e["path"] == "/api/v5/trade/order"]
    assert len(looks) == 1 and looks[0]["clOrdId"].startswith("kavora")


def test_a_leg_found_late_is_the_one_a_replacement_cancels(venue):
    w = holding(venue)  # the stop at 90 is order 1
    first = book(w)["stops"][SYM]
    venue.venue.add_fault("code", when="after", path="/api/v5/trade/order-algo", method="POST")
    venue.venue.add_fault("500", when="before", path="/api/v5/trade/order-algo", method="GET")  # the look-up
    with pytest.raises(ta.WalletError):
        w.set_stop(SYM, 91.0)  # the old leg was cancelled; the new one rests, unknown for now
    assert len(book(w)["unresolved"]) == 1 and first not in venue.venue.resting()
    [found] = [k for k, o in venue.venue.resting().items() if o["algo"]]
    assert w.set_stop(SYM, 92.0) is None  # looks the leg up first, then replaces it
    [latest] = [k for k, o in venue.venue.resting().items() if o["algo"]]
    assert latest != found and book(w)["stops"] == {SYM: latest} and book(w)["unresolved"] == []
    cancelled = [json.loads(e["body"])[0]["algoId"] for e in venue.log if e["path"] == "/api/v5/trade/cancel-algos"]
    assert cancelled == [first, found]
    assert w.cancel_protective(SYM) is None
    assert [o["ord_type"] for o in venue.venue.resting().values()] == ["limit"]


def test_cancel_counts_as_done_only_with_a_done_scode(venue):
    w = holding(venue)
    venue.venue.add_fault("scode", when="before", path="/api/v5/trade/cancel-order", code="51410")
    with pytest.raises(ValueError) as e:
        w.cancel_limit(SYM)
    assert type(e.value) is ValueError and raised(e) == "the live venue could not carry out the operation"
    assert w.errors()[-1] == "http 200: Cancellation failed as the order is being processed"
    assert book(w)["limits"] != {}
    venue.venue.add_fault("code", when="before", path="/api/v5/trade/cancel-order")
    with pytest.raises(ValueError):
        w.cancel_limit(SYM)  # a non-zero code with empty data: a failure
    assert book(w)["limits"] != {}
    venue.venue.add_fault("truncated", when="after", path="/api/v5/trade/cancel-order")
    with pytest.raises(ValueError):
        w.cancel_limit(SYM)  # cancelled at the venue, but the reply was lost
    assert book(w)["limits"] != {}
    assert w.cancel_limit(SYM) is None  # 51401: already cancelled counts as done
    assert book(w)["limits"] == {}
    assert sorted(venue.venue.resting()) == sorted(book(w)["stops"].values())


def test_empty_balance_reply_never_reads_as_a_flat_account(venue):
    w = holding(venue)
    before = (w.funds, w.equity, w.position(SYM))
    venue.set("balance_override", {"data": []})
    with pytest.raises(ta.WalletError, match="^decode error: reply carried no code$"):
        w.refresh_account()
    venue.venue.add_fault("empty", path="/api/v5/account/positions")
    venue.set("balance_override", None)
    w.update(SYM, 100.0)
    assert (w.funds, w.equity, w.position(SYM)) == before


# ---- one fault table per endpoint

ENDPOINTS = {
    # name: (path, operation, what the operation answers)
    "balance": ("/api/v5/account/balance", lambda w: w.update(SYM, 100.0), "quiet"),
    "positions": ("/api/v5/account/positions", lambda w: w.update(SYM, 100.0), "quiet"),
    "fills": ("/api/v5/trade/fills", lambda w: w.update(SYM, 100.0), "quiet"),
    "instruments": ("/api/v5/public/instruments", lambda w: w.set_position("ETH-USDT-SWAP", 1.0), "WalletError"),
    "order": ("/api/v5/trade/order", lambda w: w.set_position(SYM, 0.1), "WalletError"),
    "algo order": ("/api/v5/trade/order-algo", lambda w: w.set_take_profit(SYM, 120.0), "WalletError"),
    "cancel": ("/api/v5/trade/cancel-order", lambda w: w.cancel_limit(SYM), "ValueError"),
}
FAULTS = {
    # kind: the errors() entry it leaves (a prefix), or a per-endpoint override
    "refused": "network error: ",
    "stall": "network error: no data received for 2000 ms (read time-out)",
    "500": "http 500: <html>Internal Server Error</html>",
    # An envelope with a code is read by its code at any status.
    "429": "http 429: code 50011: Too Many Requests",
    "malformed": "decode error: ",
    "truncated": "network error: ",
    "empty": "decode error: reply carried no code",
    "code": "http 200: code 50001: Service temporarily unavailable",
    "code 51001 at 400": "http 400: code 51001: Instrument ID does not exist",
    "clock 31 s off": "http 401: code 50102: Timestamp request expired",
    "wrong secret": "http 401: code 50113: Invalid Sign",
}
VENUE_KIND = {"refused": "reset", "clock 31 s off": "clock", "wrong secret": "wrong_secret",
              "code 51001 at 400": "code"}
FAULT_ARGS = {"code 51001 at 400": {"code": "51001", "status": 400}}


@pytest.mark.parametrize("fault", list(FAULTS))
@pytest.mark.parametrize("endpoint", list(ENDPOINTS))
def test_fault_table(endpoint, fault):
    path, op, answer = ENDPOINTS[endpoint]
    with fake(instruments=[{"inst_id": SYM}, {"inst_id": "ETH-USDT-SWAP"}]) as venue:
        w = holding(venue)
        before = state(w, venue)
        n_err = len(w.errors())
        post = answer != "quiet" and endpoint != "instruments"
        # libcurl quietly sends a GET again on a fresh connection when a kept-alive one was dropped
        # before any reply: refusing a GET takes both tries.
        times = 2 if fault == "refused" and not post else 1
        venue.venue.add_fault(VENUE_KIND.get(fault, fault), path=path, method="POST" if post else None, times=times,
                              seconds=60.0, **FAULT_ARGS.get(fault, {}))
        t0 = time.monotonic()
        if endpoint == "instruments" and fault in ("clock 31 s off", "wrong secret"):
            assert op(w) is None  # an unsigned read has nothing to refuse: the order goes out
            return
        if answer == "quiet":
            assert op(w) == []
        else:
            with pytest.raises(getattr(ta, answer, None) or ValueError) as e:
                op(w)
            assert raised(e) == "the live venue could not carry out the operation"
        assert time.monotonic() - t0 < 30.0  # a guard only: a 60 s stall ends at the 2 s read time-out
        want = FAULTS[fault]
        if endpoint == "instruments" and fault in ("empty", "code"):
            want = "decode error: no instrument spec for ETH-USDT-SWAP"  # the public read has no envelope check
        new = shown(w).errors()[n_err:]
        assert new and new[0].startswith(want), new
        assert state(w, venue) == before  # nothing changed at the venue, nothing forgotten


def test_refused_connection(venue):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    w = testing.okx_wallet(f"http://127.0.0.1:{port}", KEY, SECRET, PASS)
    assert w.update(SYM, 100.0) == []
    assert all(t.startswith("network error: ") for t in shown(w).errors())
    with pytest.raises(ta.WalletError):
        w.refresh_account()


# ---- account replies


def test_account_replies(venue):
    w = wallet(venue)
    venue.set("pos", {SYM: -3.0, "GHOST-USDT-SWAP": 2.0, "ETH-USDT-SWAP": 0.0})
    venue.set("balance_override", {"code": "0", "data": [{"totalEq": "", "details": [
        {"ccy": "BTC", "availBal": "7"}, {"ccy": "USDT", "availBal": "123.5"}]}]})
    with pytest.raises(ta.WalletError) as e:  # a held position whose grid cannot be read fails the refresh
        w.refresh_account()
    assert raised(e) == ("decode error: the position in GHOST-USDT-SWAP (2 contracts) cannot be read: no instrument "
                         "grid (decode error: no instrument spec for GHOST-USDT-SWAP)")
    assert (w.funds, w.equity, w.position(SYM), w.position("GHOST-USDT-SWAP")) == (0.0, 0.0, 0.0, 0.0)
    assert w.leverage("GHOST-USDT-SWAP") == 5.0  # read before the grid
    venue.set("pos", {SYM: -3.0, "ETH-USDT-SWAP": 0.0})
    w.refresh_account()
    assert (w.funds, w.equity) == (123.5, 0.0)  # an empty totalEq leaves the equity as it was
    assert w.position(SYM) == pytest.approx(-0.03)
    assert w.leverage("ETH-USDT-SWAP") == 5.0  # a flat row still gives its leverage
    with pytest.raises(ValueError) as e:
        w.refresh_leverage("NOPE-USDT-SWAP")
    assert type(e.value) is ValueError and raised(e) == "http 200: code 51001: Instrument ID does not exist"
    assert w.leverage("NOPE-USDT-SWAP") is None
    venue.venue.put_instrument("ETH-USDT-SWAP", lever=None)
    with pytest.raises(ValueError) as e:
        w.refresh_leverage("ETH-USDT-SWAP")
    assert raised(e) == "decode error: no leverage reported for ETH-USDT-SWAP"
    assert w.leverage("ETH-USDT-SWAP") is None
    venue.venue.put_instrument("ETH-USDT-SWAP", lever="3")
    assert w.refresh_leverage("ETH-USDT-SWAP") == 3.0 and w.leverage("ETH-USDT-SWAP") == 3.0
    assert w.errors() == []  # direct refreshes raise; they are not listed


@pytest.mark.parametrize("fault", ["refused", "500", "malformed", "code"])
def test_refresh_whose_grid_read_fails_keeps_the_previous_account(fault):
    eth = "ETH-USDT-SWAP"
    with fake(instruments=[{"inst_id": SYM}, {"inst_id": eth}]) as venue:
        w = holding(venue)
        before = (w.funds, w.equity, w.position(SYM))
        venue.set("pos", {SYM: 5.0, eth: 3.0})  # opened by hand on the venue
        venue.set("cash", 777.0)
        venue.venue.add_fault(VENUE_KIND.get(fault, fault), path="/api/v5/public/instruments", times=100)
        with pytest.raises(ta.WalletError) as e:
            w.refresh_account()
        assert raised(e).startswith(
            f"decode error: the position in {eth} (3 contracts) cannot be read: no instrument grid (")
        assert (w.funds, w.equity, w.position(SYM), w.position(eth)) == before + (0.0,)
        assert w.update(SYM, 100.0) == []  # a refresh in update is logged; the account stays as it was
        assert shown(w).errors()[-1].startswith(f"decode error: the position in {eth} (3 contracts) cannot be read")
        assert (w.funds, w.equity, w.position(SYM), w.position(eth)) == before + (0.0,)
        venue.set("faults", [])
        w.refresh_account()  # the fault has passed
        assert (w.funds, w.equity, w.position(SYM), w.position(eth)) == (777.0, 777.0, 0.05, pytest.approx(0.03))
        assert w.close(eth) is None  # a position read is one the wallet can close
        w.refresh_account()
        assert venue.get("pos") == {SYM: 5.0, eth: 0.0} and w.position(eth) == 0.0


def test_members_convert_after_the_borrow(venue):
    w = wallet(venue)

    class Sneaky:
        def __float__(self):
            return w.funds

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        w.update(SYM, Sneaky())
    with pytest.raises(TypeError) as e:
        w.update(SYM, "100")
    assert "while processing" not in "".join(getattr(e.value, "__notes__", []))
    with pytest.raises(OverflowError):
        w.cancel(-1)
    with pytest.raises(ValueError, match="side must be 'buy' or 'sell'"):
        w.set(SYM, "hold", "x")
    with pytest.raises(TypeError, match="size must be a number of units or a Size"):
        w.set(SYM, "buy", "2")
    w.update(SYM, ta.Candle(1.0, 2.0, 0.5, 99.5, 10.0))
    assert w.price(SYM) == 99.5
    w.update(SYM, 101)
    assert w.price(SYM) == 101.0


# ---- last: no secret in anything the tests were shown


def test_zz_no_secret_in_anything_shown():
    assert len(SHOWN) > 100
    for text in SHOWN:
        for secret in (KEY, SECRET, PASS):
            assert secret not in text, text
