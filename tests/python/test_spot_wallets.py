"""KrakenWallet and CoinbaseWallet against their fake venues: signing and
tokens as the venue checks them, the spot rules, fills once each, the fault
table, and no secret in anything shown."""
import base64
import collections
import hashlib
import hmac
import json
import time
import urllib.error
import urllib.parse

import pytest

import kavora as ta
from _okx_fake import book
from _spot_fake import (CB_NAME, CB_PEM, CB_SEC1, CB_SYM, KR_KEY, KR_SECRET, KR_SYM, SECRETS, VENUES,
                        coinbase_fake, coinbase_wallet, kraken_fake, kraken_venue, kraken_wallet, testing)

SHOWN = []  # every text the tests were shown, scanned at the end


def shown(w):
    SHOWN.extend(w.errors())
    SHOWN.append(repr(w))
    return w


def raised(excinfo):
    import traceback
    SHOWN.append("".join(traceback.format_exception(excinfo.value)))
    return str(excinfo.value)


@pytest.fixture(params=list(VENUES))
def venue(request):
    make_fake, make_wallet, sym, quote, base = VENUES[request.param]
    with make_fake() as fake:
        fake.name, fake.make_wallet, fake.sym, fake.quote, fake.base = request.param, make_wallet, sym, quote, base
        yield fake


def test_classes_and_registration():
    assert [c.__name__ for c in (ta.PaperWallet, ta.OkxWallet, ta.CoinbaseWallet, ta.KrakenWallet)]
    for cls in (ta.KrakenWallet, ta.CoinbaseWallet):
        assert issubclass(cls, ta.Wallet)
        with pytest.raises(TypeError):
            cls()
        assert not hasattr(cls, "refresh_leverage")
    import inspect
    assert str(inspect.signature(ta.KrakenWallet.mainnet)) == "(api_key, api_secret, quote_ccy=None)"
    assert str(inspect.signature(ta.CoinbaseWallet.mainnet)) == "(key_name, private_key_pem, quote_ccy=None)"
    assert ta.KrakenWallet.mainnet.__doc__.startswith(
        "A wallet against Kraken **production** (`https://api.kraken.com`).")
    assert ta.CoinbaseWallet.mainnet.__doc__.startswith(
        "A wallet against Coinbase **production** (`https://api.coinbase.com`).")
    k = ta.KrakenWallet.mainnet("k", " " + KR_SECRET + "\n")
    c = ta.CoinbaseWallet.mainnet(CB_NAME, CB_PEM, "eur")
    assert (k.quote_ccy, c.quote_ccy) == ("USD", "eur")
    for w, src in ((k, "kraken"), (c, "coinbase")):
        assert (w.funds, w.equity, w.can_short, w.data_sources, w.snapshot_state()) == (0.0, 0.0, False, [src], "null")
        assert w.leverage("anything") is None
        with pytest.raises(TypeError, match="symbol"):
            w.leverage(1)
        shown(w)


@pytest.mark.parametrize("secret, ok", [
    (KR_SECRET, True), ("  " + KR_SECRET + "\n", True), ("\u3000" + KR_SECRET + "\u3000", True),
    (KR_SECRET.rstrip("="), False), ("Zh==", False), ("Zm9v!", False)])
def test_kraken_secret_decoding(secret, ok):
    if ok:
        ta.KrakenWallet.mainnet("k", secret)
        return
    with pytest.raises(ta.WalletError) as e:
        ta.KrakenWallet.mainnet("k", secret)
    assert raised(e).startswith("decode error: invalid base64 API secret: ")


@pytest.mark.parametrize("pem, ok", [
    (CB_PEM, True), (CB_SEC1, True), (CB_SEC1.replace("\n", "\\n"), True),
    (CB_SEC1.replace("\n", "\\n") + "\n", False), ("", False), ("not a key", False)])
def test_coinbase_key_reading(pem, ok):
    if ok:
        ta.CoinbaseWallet.mainnet(CB_NAME, pem)
        return
    with pytest.raises(ta.WalletError) as e:
        ta.CoinbaseWallet.mainnet(CB_NAME, pem)
    assert raised(e).startswith("decode error: invalid EC private key: ")


def test_kraken_api_sign_matches_pythons_hmac_and_nonces_rise():
    with kraken_fake() as fake:
        w = kraken_wallet(fake)
        w.update(KR_SYM, 30000.0)
        w.set_limit(KR_SYM, "buy", 0.5, 20000.0)
        w.cancel_limit(KR_SYM)
        for _ in range(1000):
            w.refresh_account()  # the venue refuses any nonce that does not rise
        log = [e for e in fake.log if e["path"].startswith("/0/private/")]
        assert len(log) > 1000 and all(e["status"] == 200 for e in log)
        secret = base64.b64decode(KR_SECRET)
        nonces = []
        for e in log:
            nonce = urllib.parse.parse_qs(e["body"])["nonce"][0]
            assert e["body"].startswith(f"nonce={nonce}")
            digest = hashlib.sha256((nonce + e["body"]).encode()).digest()
            want = base64.b64encode(hmac.new(secret, e["path"].encode() + digest, hashlib.sha512).digest()).decode()
            assert e["headers"]["API-Sign"] == want
            assert e["headers"]["API-Key"] == KR_KEY
            assert e["headers"]["Content-Type"] == "application/x-www-form-urlencoded"
            nonces.append(int(nonce))
        assert nonces == sorted(set(nonces))
        add = next(e for e in log if e["path"] == "/0/private/AddOrder")
        assert list(urllib.parse.parse_qs(add["body"])) == ["nonce", "pair", "type", "ordertype", "volume",
                                                            "cl_ord_id", "price"]
        assert "volume=0.50000000" in add["body"] and "price=20000.0" in add["body"]
        # A second wallet on the same key with its clock a day behind: the venue says so.
        late = kraken_wallet(fake, clock_offset_ms=-86_400_000)
        with pytest.raises(ta.WalletError) as e:
            late.refresh_account()
        assert raised(e) == "http 200: EAPI:Invalid nonce"
        assert shown(late).errors() == []  # raised, not logged twice
        w.refresh_account()  # the first wallet is untouched


def test_coinbase_every_token_verifies_and_a_stale_one_is_refused():
    with coinbase_fake(account_page=2, balances={"USD": 5000.0, "BTC": 0.0, "ETH": 3.0}) as fake:
        w = coinbase_wallet(fake)
        w.refresh_account()  # two pages
        w.update(CB_SYM, 30000.0)
        w.set_limit(CB_SYM, "buy", 0.01, 20000.0)
        w.cancel_limit(CB_SYM)
        assert (w.funds, w.position(CB_SYM), w.position("ETH-USD"), w.position("ETH")) == (5000.0, 0.0, 3.0, 3.0)
        log = fake.log
        private = [e for e in log if "/market/" not in e["path"]]
        assert private and all(e["status"] == 200 for e in private)
        accounts = [e for e in private if e["path"].endswith("/accounts")]
        assert accounts[1]["query"]["cursor"] == "2"
        for e in private:
            tok = e["headers"]["Authorization"][7:]
            claims = json.loads(base64.urlsafe_b64decode(tok.split(".")[1] + "=="))
            assert claims["uri"] == f"{e['method']} 127.0.0.1:{fake.port}{e['path']}"  # no query
            assert claims["exp"] - claims["nbf"] == 120
            assert e["headers"]["Content-Type"] == "application/json"
        tokens = fake.get("tokens")
        assert len(tokens) == len(private) == len(set(tokens))
        body = json.loads(next(e for e in private if e["path"].endswith("/orders"))["body"])
        assert body["order_configuration"] == {"limit_limit_gtc": {"base_size": "0.01000000",
                                                                   "limit_price": "20000.00"}}
        stale = coinbase_wallet(fake, clock_offset_ms=-121_000)
        with pytest.raises(ta.WalletError) as e:
            stale.refresh_account()
        assert raised(e).startswith("http 401: ") and "token expired" in str(e.value)


def test_coinbase_accounts_rulings():
    # ruling: an empty or malformed accounts reply, a repeated cursor or more than 40 pages keep the balances
    with coinbase_fake(balances={"USD": 10.0}) as fake:
        w = coinbase_wallet(fake)
        w.refresh_account()
        for override in (None, {"accounts": "x"}, {"has_next": True, "cursor": "c", "accounts": []}):
            fake.venue.__getattr__  # noqa: B018
            fake.set("accounts_override", override if override is not None else {})
            with pytest.raises(ta.WalletError) as e:
                w.refresh_account()
            assert raised(e).startswith("decode error: accounts")
            assert w.funds == 10.0
        fake.set("accounts_override", None)
        fake.set("account_page", 1)
        fake.set("extra_accounts", 45)
        with pytest.raises(ta.WalletError, match="more than 40 pages"):
            w.refresh_account()
        assert w.funds == 10.0


def test_spot_rules_and_fills_once(venue):
    w = venue.make_wallet(venue)
    w.update(venue.sym, 30000.0)
    assert w.set(venue.sym, "buy", 0.1) is None
    [f] = w.update(venue.sym, 30000.0)
    assert (f.side, f.units, f.kind, f.price) == ("buy", 0.1, "market", 30000.0)
    assert w.position(venue.sym) == pytest.approx(0.1)
    assert w.equity == pytest.approx(w.funds + 0.1 * 30000.0)
    # A negative target: refused as unsupported, and the holding sold to flat.
    assert w.set_position(venue.sym, -1.0) is None
    [g] = w.update(venue.sym, 30000.0)
    assert (g.side, g.units) == ("sell", pytest.approx(0.1))
    assert shown(w).errors() == []
    assert w.position(venue.sym) == 0.0
    # A resting limit and a leg, filled by a move; cancels reach the venue.
    w.set_limit(venue.sym, "buy", 0.2, 29000.0)
    venue.venue.move(venue.sym, 28900.0)
    [h] = w.update(venue.sym, 28900.0)
    assert (h.kind, h.units, h.price) == ("limit", pytest.approx(0.2), 29000.0)
    assert book(w)["limits"] == {}
    w.set_stop(venue.sym, 28000.0)
    w.set_take_profit(venue.sym, 31000.0)
    b = book(w)
    assert set(venue.venue.resting()) == set(b["stops"].values()) | set(b["take_profits"].values())
    w.cancel_protective(venue.sym)
    assert venue.venue.resting() == {}
    # Outside fills come back once, as market fills with fresh ids.
    venue.venue.external_fills(venue.sym, 250)
    got = w.update(venue.sym, 28900.0)
    assert len(got) == 250 and len({x.id for x in got}) == 250
    assert w.update(venue.sym, 28900.0) == [] and w.poll_fills() == []
    # A wallet built again does not replay history.
    w2 = venue.make_wallet(venue)
    assert w2.update(venue.sym, 28900.0) == []


def test_kraken_fill_paging_cap_and_unnumbered_trades():
    with kraken_fake() as fake:
        w = kraken_wallet(fake)
        w.update(KR_SYM, 30000.0)
        fake.venue.external_fills(KR_SYM, 3000)
        first = w.update(KR_SYM, 30000.0)
        assert len(first) == 2000  # 20 pages of 100
        assert any("the page cap" in t for t in shown(w).errors())
        rest = w.update(KR_SYM, 30000.0)
        assert len(rest) == 1000
        ledger = fake.get("fills")
        assert sorted(round(x.units, 8) for x in first + rest) == sorted(round(t["size"], 8) for t in ledger)
        pages = [e for e in fake.log if e["path"] == "/0/private/TradesHistory"]
        assert any(e["body"].endswith("&ofs=100") for e in pages)


def test_kraken_trade_without_trade_id_is_listed():
    with kraken_fake() as fake:
        w = kraken_wallet(fake)
        w.refresh_account()
        # ruling: a trade without an integer trade_id is listed by errors(), not dropped silently
        orig = fake.venue
        fake.venue.external_fills(KR_SYM, 1)
        w.update(KR_SYM, 30000.0)
        fills = fake.get("fills")
        fills.append(dict(fills[-1], trade="x"))  # the venue's trade_row writes it back as given
        fake.set("fills", fills)
        w.update(KR_SYM, 30000.0)
        assert any("carries no integer trade_id" in t for t in shown(w).errors())
        n = len(w.errors())
        w.update(KR_SYM, 30000.0)
        assert len(w.errors()) == n  # said once
        del orig


def test_failed_cancel_keeps_the_order_tracked(venue):
    w = venue.make_wallet(venue)
    w.update(venue.sym, 30000.0)
    w.set_limit(venue.sym, "buy", 0.1, 29000.0)
    path = "/0/private/CancelOrder" if venue.name == "kraken" else "/api/v3/brokerage/orders/batch_cancel"
    venue.venue.add_fault("cancel_fail", path=path, when="before")
    with pytest.raises(ValueError) as e:
        w.cancel_limit(venue.sym)
    assert raised(e) == "the live venue could not carry out the operation"
    assert book(w)["limits"] and len(venue.venue.resting()) == 1
    assert shown(w).errors()[-1] in ("http 200: EOrder:Cancel pending", "http 200: UNKNOWN_CANCEL_FAILURE_REASON")
    w.cancel_limit(venue.sym)
    assert venue.venue.resting() == {}


# ---- ruling: a Coinbase placement whose reply does not say whether the order exists is looked up by its
# client id, and the order the venue holds is tracked; only a stated `success` false is a plain refusal

CB_ORDERS = "/api/v3/brokerage/orders"
CB_PLACEMENTS = {
    # kind: (what comes before the fault, the placement, where the wallet keeps the order)
    "market": (None, lambda w: w.set_position(CB_SYM, 0.8), None),
    "limit": (None, lambda w: w.set_limit(CB_SYM, "buy", 1.0, 29000.0), "limits"),
    "stop-limit leg": (None, lambda w: w.set_stop(CB_SYM, 28000.0), "stops"),
    "take-profit leg": (None, lambda w: w.set_take_profit(CB_SYM, 32000.0), "take_profits"),
    "replaced limit": (lambda w: w.set_limit(CB_SYM, "buy", 1.0, 29000.0),
                       lambda w: w.set_limit(CB_SYM, "buy", 1.0, 28500.0), "limits"),
    "replaced stop-limit leg": (lambda w: w.set_stop(CB_SYM, 28000.0), lambda w: w.set_stop(CB_SYM, 27500.0),
                                "stops"),
}
# "code": a 200 reply whose body carries no `success`.
CB_UNCLEAR = ["empty", "malformed", "truncated", "reset", "stall", "500", "502", "code"]


def holding_half(w, fake, sym, before):
    """Buys 0.5 and runs `before`; then (requests so far, errors so far, the next local id)."""
    w.update(sym, 30000.0)
    w.set(sym, "buy", 0.5)
    w.update(sym, 30000.0)
    if before:
        before(w)
    return len(fake.log), len(w.errors()), book(w)["next_id"]


def assert_found_and_tracked(w, fake, sym, cid, where, local, n_err, replaced):
    """The order placed under client id `cid` is the wallet's (under `where`, or its market fill comes with
    the local id `local`), nothing was logged, nothing rests unknown, and the wallet's cancels clear the venue."""
    [order] = [o for o in fake.get("orders").values() if o["client_id"] == cid]
    b = book(w)
    assert b["unresolved"] == [] and len(shown(w).errors()) == n_err
    if where is None:
        [f] = w.update(sym, 30000.0)
        assert (f.kind, f.id, f.units) == ("market", local, pytest.approx(0.3))  # its own id, not a fresh one
    else:
        assert b[where] == {sym: order["order_id"]}
    known = set(b["limits"].values()) | set(b["stops"].values()) | set(b["take_profits"].values())
    assert set(fake.venue.resting()) <= known  # nothing rests at the venue unknown to the wallet
    if replaced:
        assert len(fake.venue.resting()) == 1  # the replaced order was cancelled
    w.cancel_limit(sym)
    w.cancel_protective(sym)
    assert fake.venue.resting() == {}


@pytest.mark.parametrize("fault", CB_UNCLEAR)
@pytest.mark.parametrize("kind", list(CB_PLACEMENTS))
def test_coinbase_unclear_placement_reply_is_looked_up_and_tracked(kind, fault, monkeypatch):
    monkeypatch.setenv("KAVORA_READ_TIMEOUT", "2")  # far below the 60 s stall, far above a loaded fake's reply
    before, place, where = CB_PLACEMENTS[kind]
    with coinbase_fake() as fake:
        w = coinbase_wallet(fake)
        n_log, n_err, local = holding_half(w, fake, CB_SYM, before)
        fake.venue.add_fault(fault, when="after", path=CB_ORDERS, method="POST", seconds=60.0)
        t0 = time.monotonic()
        assert place(w) is None  # placed at the venue: found by its client id
        assert time.monotonic() - t0 < 30.0  # a guard only: a 60 s stall ends at the 2 s read time-out
        sent = fake.log[n_log:]
        [post] = [e for e in sent if e["path"] == CB_ORDERS]  # sent once
        cid = json.loads(post["body"])["client_order_id"]
        assert [e["query"]["client_order_id"] for e in sent if e["path"] == CB_ORDERS + "/historical/batch"] == [cid]
        assert_found_and_tracked(w, fake, CB_SYM, cid, where, local, n_err, replaced=before is not None)


@pytest.mark.parametrize("kind", ["limit", "stop"])
def test_order_found_late_is_the_one_a_replacement_cancels(venue, kind):
    # The look-up fails too, so the order is found only when the next order of its kind comes: that one
    # replaces it, and the found one is cancelled, not left resting unknown.
    w = venue.make_wallet(venue)
    w.update(venue.sym, 30000.0)
    w.set(venue.sym, "buy", 0.5)
    w.update(venue.sym, 30000.0)
    place, look_up = (("/0/private/AddOrder", "/0/private/OpenOrders") if venue.name == "kraken"
                      else (CB_ORDERS, CB_ORDERS + "/historical/batch"))
    venue.venue.add_fault("empty", when="after", path=place)
    venue.venue.add_fault("500", when="before", path=look_up)
    rest = ((lambda px: w.set_limit(venue.sym, "buy", 1.0, px)) if kind == "limit"
            else (lambda px: w.set_stop(venue.sym, px)))
    with pytest.raises(ta.WalletError):
        rest(29000.0)
    assert len(book(w)["unresolved"]) == 1 and len(venue.venue.resting()) == 1
    assert rest(28500.0) is None
    b = book(w)
    [(oid, order)] = venue.venue.resting().items()
    assert b["unresolved"] == [] and b["limits" if kind == "limit" else "stops"] == {venue.sym: oid}
    assert order["price"] == 28500.0


def test_coinbase_clear_refusal_is_not_looked_up():
    with coinbase_fake() as fake:
        w = coinbase_wallet(fake)
        w.update(CB_SYM, 30000.0)
        n_log = len(fake.log)
        with pytest.raises(ta.WalletError):
            w.set_position(CB_SYM, 10.0)  # more than the funds buy: `success` false
        assert shown(w).errors()[-1] == "http 200: Insufficient balance in source account"
        assert [e["path"] for e in fake.log[n_log:]] == [CB_ORDERS]
        fake.venue.add_fault("empty", when="before", path=CB_ORDERS, method="POST")
        with pytest.raises(ta.WalletError):
            w.set_position(CB_SYM, 0.1)  # not placed: looked up, not found, refused
        assert shown(w).errors()[-1] == "decode error: order response was empty"
        assert [e["path"] for e in fake.log[n_log + 1:]] == [CB_ORDERS, CB_ORDERS + "/historical/batch"]
        assert book(w)["unresolved"] == [] and fake.get("orders") == {}


# ---- ruling: a Kraken placement answered with an error that leaves the order's status unknown is looked up
# by its client id, and the order the venue holds is tracked; every other error is a plain refusal

KR_ADD, KR_OPEN, KR_CLOSED = "/0/private/AddOrder", "/0/private/OpenOrders", "/0/private/ClosedOrders"
KR_PLACEMENTS = {
    # kind: (what comes before the fault, the placement, where the wallet keeps the order)
    "market": (None, lambda w: w.set_position(KR_SYM, 0.8), None),
    "limit": (None, lambda w: w.set_limit(KR_SYM, "buy", 1.0, 29000.0), "limits"),
    "stop leg": (None, lambda w: w.set_stop(KR_SYM, 28000.0), "stops"),
    "replaced limit": (lambda w: w.set_limit(KR_SYM, "buy", 1.0, 29000.0),
                       lambda w: w.set_limit(KR_SYM, "buy", 1.0, 28500.0), "limits"),
}


def kraken_look_ups(sent):
    return [(e["path"], urllib.parse.parse_qs(e["body"])["cl_ord_id"][0]) for e in sent
            if e["path"] in (KR_OPEN, KR_CLOSED)]


@pytest.mark.parametrize("code", kraken_venue.UNKNOWN_STATUS)
@pytest.mark.parametrize("kind", list(KR_PLACEMENTS))
def test_kraken_status_unknown_placement_is_looked_up_and_tracked(kind, code):
    before, place, where = KR_PLACEMENTS[kind]
    with kraken_fake() as fake:
        w = kraken_wallet(fake)
        n_log, n_err, local = holding_half(w, fake, KR_SYM, before)
        fake.venue.add_fault("code", code=code, when="after", path=KR_ADD)
        assert place(w) is None  # placed at the venue: found by its client id
        sent = fake.log[n_log:]
        [post] = [e for e in sent if e["path"] == KR_ADD]  # sent once
        assert post["fault"] == ["after", "code"]
        cid = urllib.parse.parse_qs(post["body"])["cl_ord_id"][0]
        # Open orders first; a market order is closed at once.
        assert kraken_look_ups(sent) == [(KR_OPEN, cid)] + ([(KR_CLOSED, cid)] if where is None else [])
        assert_found_and_tracked(w, fake, KR_SYM, cid, where, local, n_err, replaced=before is not None)


def test_kraken_clear_refusal_is_not_looked_up():
    with kraken_fake() as fake:
        w = kraken_wallet(fake)
        w.update(KR_SYM, 30000.0)
        n_log = len(fake.log)
        with pytest.raises(ta.WalletError):
            w.set_position(KR_SYM, 10.0)  # more than the funds buy
        assert shown(w).errors()[-1] == "http 200: EOrder:Insufficient funds"
        for code in ("EGeneral:Invalid arguments:volume", "EAPI:Rate limit exceeded", "EOrder:Order minimum not met"):
            fake.venue.add_fault("code", code=code, when="before", path=KR_ADD)
            with pytest.raises(ta.WalletError) as e:  # refused
                w.set_limit(KR_SYM, "buy", 1.0, 29000.0)
            assert raised(e) == "the live venue could not carry out the operation"
            assert shown(w).errors()[-1] == f"http 200: {code}"
        assert [e["path"] for e in fake.log[n_log:]] == [KR_ADD] * 4  # none looked up
        # The same error code before the venue acted: looked up, not found, refused with the venue's text.
        n_log = len(fake.log)
        fake.venue.add_fault("code", code="EService:Busy", when="before", path=KR_ADD)
        with pytest.raises(ta.WalletError):
            w.set_position(KR_SYM, 0.1)
        assert shown(w).errors()[-1] == "http 200: EService:Busy"
        sent = fake.log[n_log:]
        [cid] = [urllib.parse.parse_qs(e["body"])["cl_ord_id"][0] for e in sent if e["path"] == KR_ADD]
        assert kraken_look_ups(sent) == [(KR_OPEN, cid), (KR_CLOSED, cid)]
        assert book(w)["unresolved"] == [] and fake.get("orders") == {}
        # A reply that says the request was not carried out is only ever sent in place of acting.
        for kind, code in (("cancel_fail", "50001"), ("code", "EOrder:Insufficient funds")):
            with pytest.raises(urllib.error.HTTPError):
                fake.venue.add_fault(kind, code=code, when="after", path=KR_ADD)


ENDPOINTS = {
    # name: (kraken path, coinbase path, the call, what it answers)
    "balance": ("/0/private/Balance", "/api/v3/brokerage/accounts", lambda w, s: w.refresh_account(), "WalletError"),
    "order": ("/0/private/AddOrder", "/api/v3/brokerage/orders", lambda w, s: w.set_position(s, 0.2), "WalletError"),
    "fills": ("/0/private/TradesHistory", "/api/v3/brokerage/orders/historical/fills",
              lambda w, s: w.update(s, 30000.0), "quiet"),
    "cancel": ("/0/private/CancelOrder", "/api/v3/brokerage/orders/batch_cancel", lambda w, s: w.cancel_limit(s),
               "ValueError"),
}
FAULTS = ["refused", "stall", "500", "429", "malformed", "truncated", "empty", "code", "wrong secret"]
KIND = {"refused": "reset", "wrong secret": "wrong_secret"}


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("endpoint", list(ENDPOINTS))
@pytest.mark.parametrize("name", list(VENUES))
def test_fault_table(name, endpoint, fault, monkeypatch):
    monkeypatch.setenv("KAVORA_READ_TIMEOUT", "2")  # far below the 60 s stall, far above a loaded fake's reply
    make_fake, make_wallet, sym, _, _ = VENUES[name]
    kr_path, cb_path, op, answer = ENDPOINTS[endpoint]
    with make_fake() as fake:
        w = make_wallet(fake)
        w.update(sym, 30000.0)
        w.set(sym, "buy", 0.5)
        w.update(sym, 30000.0)
        w.set_limit(sym, "buy", 1.0, 20000.0)  # buys 0.5 more once the price reaches 20000
        before = (w.funds, w.position(sym), book(w)["limits"], fake.venue.resting())
        n_err = len(w.errors())
        post = endpoint in ("order", "cancel") or name == "kraken"
        times = 2 if fault == "refused" and not post else 1
        fake.venue.add_fault(KIND.get(fault, fault), path=kr_path if name == "kraken" else cb_path,
                             times=times, seconds=60.0)
        t0 = time.monotonic()
        if answer == "quiet":
            assert op(w, sym) == []
        else:
            with pytest.raises(getattr(ta, answer, None) or ValueError) as e:
                op(w, sym)
            text = raised(e)
            if answer != "WalletError" or endpoint == "order":
                assert text == "the live venue could not carry out the operation"
        assert time.monotonic() - t0 < 30.0  # a guard only: a 60 s stall ends at the 2 s read time-out
        after = (w.funds, w.position(sym), book(w)["limits"], fake.venue.resting())
        if endpoint != "order":
            assert after == before  # nothing changed at the venue, nothing forgotten
        else:
            assert book(w)["unresolved"] == [] and after[2:] == before[2:]
        # A fills reply without a `fills` array reads as no new fills (they come at the next poll).
        silent = name == "coinbase" and endpoint == "fills" and fault in ("empty", "code")
        if (answer != "WalletError" or endpoint == "order") and not silent:
            assert len(shown(w).errors()) > n_err


def test_zz_no_secret_in_anything_shown():
    assert len(SHOWN) > 50
    for text in SHOWN:
        for secret in SECRETS + ["eyJhbGci", "Bearer "]:  # no key, secret, PEM text or token
            assert secret not in text, text
