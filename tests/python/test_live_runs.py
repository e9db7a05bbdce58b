"""Runs over live wallets: each venue, whole and beside holdings the run does
not own, against the fakes; the report's fills are the venue's, a refresh
that fails raises and leaves the wallet usable, and the wallet object holds
the real account again after the run."""
import pytest

import kavora as ta
import _okx_fake as okx
from _spot_fake import (CB_NAME, CB_SYM, KR_KEY, KR_SYM, coinbase_fake, coinbase_wallet, kraken_fake,
                        kraken_wallet)

CLOSES = [30000.0, 30100.0, 30200.0, 30300.0]


def okx_held(fake):
    fake.set("pos", {okx.SYM: 3.0})


ROWS = {
    # name: (fake, wallet, symbol, its key as the venue sees it, a holding outside the run, the balance path)
    "okx": (lambda **c: okx.fake(**c), okx.wallet, okx.SYM, ("OK-ACCESS-KEY", okx.KEY), okx_held,
            "/api/v5/account/balance"),
    # No fee at the spot fakes: an all-in buy at the bar's close then fits the funds.
    "kraken": (lambda: kraken_fake(fee_rate=0.0), kraken_wallet, KR_SYM, ("API-Key", KR_KEY),
               lambda f: f.venue.set_balance("XXBT", 1.0), "/0/private/Balance"),
    "coinbase": (lambda: coinbase_fake(fee_rate=0.0), coinbase_wallet, CB_SYM, ("Authorization", "Bearer "),
                 lambda f: f.venue.set_balance("BTC", 1.0), "/api/v3/brokerage/accounts"),
}


def ledger_fills(name, fake):
    if name == "okx":
        return sorted((f["side"], round(float(f["fillSz"]) * 0.01, 8), float(f["fillPx"])) for f in fake.get("fills"))
    return sorted((f["side"], round(f["size"], 8), f["price"]) for f in fake.get("fills"))


def reaches_venue_with_the_real_key(w, fake, header):
    n = len(fake.log)
    w.refresh_account()
    new = fake.log[n:]
    assert new and all(e["status"] == 200 for e in new)
    name, value = header
    got = new[-1]["headers"][name]
    assert got == value or (value.endswith(" ") and got.startswith(value) and len(got) > 100)


@pytest.mark.parametrize("held", [False, True], ids=["whole", "sleeve"])
@pytest.mark.parametrize("name", list(ROWS))
def test_strategy_run_on_a_live_wallet(name, held):
    make_fake, make_wallet, sym, header, hold, _ = ROWS[name]
    with make_fake() as fake:
        if held:
            hold(fake)
        w = make_wallet(fake)
        r = ta.buy_and_hold(sym).run(w, {"close": CLOSES})
        ours = sorted((f.order.side, round(f.order.units, 8), f.order.price) for f in r.fills)
        assert ours and ours == ledger_fills(name, fake)
        if name != "okx":
            # The holding outside the run is left out of its opening equity (the quote balance alone).
            assert r.initial_equity == 100_000.0
        reaches_venue_with_the_real_key(w, fake, header)
        # a second run on the same object, then a strategy that stops while it is built
        ta.buy_and_hold(sym).run(w, {"close": CLOSES[:2]})
        reaches_venue_with_the_real_key(w, fake, header)


@pytest.mark.parametrize("name", list(ROWS))
def test_a_refresh_refused_before_the_run_raises_and_the_wallet_works_at_once(name):
    make_fake, make_wallet, sym, header, _, path = ROWS[name]
    with make_fake() as fake:
        w = make_wallet(fake)
        fake.venue.add_fault("wrong_secret", path=path)
        with pytest.raises(ta.WalletError, match=r"^http (401|200): "):
            ta.buy_and_hold(sym).run(w, {"close": CLOSES})
        reaches_venue_with_the_real_key(w, fake, header)
        r = ta.buy_and_hold(sym).run(w, {"close": CLOSES})
        assert r.fills


@pytest.mark.parametrize("name", list(ROWS))
def test_an_empty_run_gives_the_account_back_and_the_borrow_holds_meanwhile(name):
    make_fake, make_wallet, sym, header, _, _ = ROWS[name]
    with make_fake() as fake:
        w = make_wallet(fake)
        r = ta.buy_and_hold(sym).run(w, {"close": []})
        assert r.fills == []
        reaches_venue_with_the_real_key(w, fake, header)


@pytest.mark.parametrize("name", list(ROWS))
def test_ctrl_c_stops_a_live_run_within_a_bar_and_keeps_its_fills(name):
    import _thread
    import threading
    import time
    make_fake, make_wallet, sym, header, _, _ = ROWS[name]
    with make_fake() as fake:
        w = make_wallet(fake)
        bars = [30000.0] * 100_000  # minutes at one round trip or more a bar
        timer = threading.Timer(0.5, _thread.interrupt_main)
        timer.start()
        t0 = time.monotonic()
        with pytest.raises(KeyboardInterrupt) as e:
            ta.buy_and_hold(sym).run(w, {"close": bars})
        assert time.monotonic() - t0 < 30.0  # a guard only: the whole run takes minutes
        report = e.value.report
        assert 0 < len(report.equity_curve) < len(bars)
        ours = sorted((f.order.side, round(f.order.units, 8), f.order.price) for f in report.fills)
        assert ours and ours == ledger_fills(name, fake)
        reaches_venue_with_the_real_key(w, fake, header)


@pytest.mark.parametrize("held", [False, True], ids=["whole", "sleeve"])
@pytest.mark.parametrize("name", list(ROWS))
def test_strategy_spec_run_on_a_live_wallet(name, held):
    make_fake, make_wallet, sym, header, hold, _ = ROWS[name]
    with make_fake() as fake:
        if held:
            hold(fake)
        w = make_wallet(fake)
        doc = ta.load_spec(f"root: {sym}\nlong: {{enter: !gt {{lhs: !close, rhs: 0}}}}")
        bars = [{sym: ta.Candle(c, c, c, c, 1.0)} for c in CLOSES]
        r = doc.run(w, bars)
        ours = sorted((f.order.side, round(f.order.units, 8), f.order.price) for f in r.fills)
        assert ours and ours == ledger_fills(name, fake)
        reaches_venue_with_the_real_key(w, fake, header)


def test_multi_asset_run_on_a_live_wallet():
    pairs = [{"symbol": "XBTUSD", "base": "XXBT", "quote": "ZUSD", "price": 30000.0},
             {"symbol": "ETHUSD", "base": "XETH", "quote": "ZUSD", "price": 2000.0, "price_decimals": 2}]
    with kraken_fake(pairs=pairs, fee_rate=0.0) as fake:
        w = kraken_wallet(fake)
        m = ta.MultiAssetStrategy().long_on(lambda s: ta.close(ta.pick(s)) > 0.0).position_sizing(
            lambda s: ta.value(0.25))
        bars = [{"XBTUSD": ta.Candle(30000.0, 30000.0, 30000.0, 30000.0, 1.0),
                 "ETHUSD": ta.Candle(2000.0, 2000.0, 2000.0, 2000.0, 1.0)} for _ in range(4)]
        r = m.run(w, bars)
        ours = sorted((f.order.side, round(f.order.units, 8), f.order.price) for f in r.fills)
        assert {f.order.symbol for f in r.fills} == {"XBTUSD", "ETHUSD"}
        assert ours == ledger_fills("kraken", fake)
        reaches_venue_with_the_real_key(w, fake, ("API-Key", KR_KEY))


@pytest.mark.parametrize("name", list(ROWS))
def test_a_stop_while_the_strategy_is_built_gives_the_account_back(name):
    make_fake, make_wallet, sym, header, _, _ = ROWS[name]
    with make_fake() as fake:
        w = make_wallet(fake)
        broken = ta.MultiAssetStrategy().long_on(lambda s: 1 / 0)
        with pytest.raises(BaseException, match="signal factory raised"):
            broken.run(w, [{sym: ta.Candle(1.0, 1.0, 1.0, 1.0, 1.0)}])
        reaches_venue_with_the_real_key(w, fake, header)


PLACES = {"okx": ("POST", "/api/v5/trade/order"), "kraken": ("POST", "/0/private/AddOrder"),
          "coinbase": ("POST", "/api/v3/brokerage/orders")}
DAY_MS = 86_400_000
T0 = 1_704_067_200_000


def timed_bars(sym, closes, start=0):
    return [{sym: ta.Atom(ta.Candle(c, c, c, c, 1.0), time=T0 + (start + i) * DAY_MS)} for i, c in enumerate(closes)]


@pytest.mark.parametrize("held", [False, True], ids=["whole", "sleeve"])
@pytest.mark.parametrize("name", list(ROWS))
def test_resumable_chunks_on_a_live_wallet(name, held):
    make_fake, make_wallet, sym, header, hold, _ = ROWS[name]
    doc = ta.load_spec(f"root: {sym}\nlong: {{enter: !gt {{lhs: !close, rhs: 0}}}}")
    with make_fake() as fake:
        if held:
            hold(fake)
        w = make_wallet(fake)
        first, state = doc.run_resumable(w, timed_bars(sym, CLOSES[:2]))
        assert state.wallet == "null" and state.last_bar == T0 + DAY_MS
        # A chunk that starts at or before the state's last bar is refused before any request.
        for start in (0, 1):
            n = len(fake.log)
            with pytest.raises(ValueError, match=r"^a live wallet cannot replay bars: .*"
                               rf"\({T0 + start * DAY_MS}\) is not after the state's last_bar \({T0 + DAY_MS}\)"):
                doc.run_resumable(w, timed_bars(sym, CLOSES[start:], start=start), resume=state)
            assert len(fake.log) == n
        second, last = doc.run_resumable(w, timed_bars(sym, CLOSES[2:], start=2), resume=state)
        assert last.wallet == "null" and last.bars_seen == 4
        ours = sorted((f.order.side, round(f.order.units, 8), f.order.price) for f in first.fills + second.fills)
        assert ours and ours == ledger_fills(name, fake)
        reaches_venue_with_the_real_key(w, fake, header)
        # The null book of a state is never applied: a state from a paper run resumes on the venue.
        _, paper = doc.run_resumable(ta.PaperWallet(1000.0), timed_bars(sym, CLOSES[:2]))
        assert paper.wallet != "null"
        _, after = doc.run_resumable(w, timed_bars(sym, CLOSES[2:], start=2), resume=paper)
        assert after.wallet == "null"


@pytest.mark.parametrize("name", list(ROWS))
def test_warm_up_advances_a_live_account_a_refresh_a_bar_and_places_nothing(name):
    make_fake, make_wallet, sym, header, _, path = ROWS[name]
    doc = ta.load_spec(f"root: {sym}\nlong: {{enter: !gt {{lhs: !close, rhs: 0}}}}")
    with make_fake() as fake:
        w = make_wallet(fake)
        n = len(fake.log)
        state = doc.warm_up(w, timed_bars(sym, CLOSES))
        new = fake.log[n:]
        # One refresh as the wallet is lent, then one a bar.
        assert sum(e["path"] == path for e in new) == 1 + len(CLOSES)
        assert not [e for e in new if (e["method"], e["path"]) == PLACES[name]]
        assert ledger_fills(name, fake) == []
        assert (state.wallet, state.bars_seen, state.last_bar) == ("null", 4, T0 + 3 * DAY_MS)
        reaches_venue_with_the_real_key(w, fake, header)
        # The chunk after the warm-up trades.
        r, _ = doc.run_resumable(w, timed_bars(sym, CLOSES, start=4), resume=state)
        assert r.fills and sorted((f.order.side, round(f.order.units, 8), f.order.price) for f in r.fills) == \
            ledger_fills(name, fake)


@pytest.mark.parametrize("entry", ["strategy", "document", "resumable"])
def test_an_okx_sleeve_over_held_swaps_opens_net_of_them_at_the_first_close(entry):
    with okx.fake() as fake:
        okx_held(fake)  # 3 contracts of 0.01 BTC
        w = okx.wallet(fake)
        total_eq = fake.venue.equity()
        doc = ta.load_spec(f"root: {okx.SYM}\nlong: {{enter: !gt {{lhs: !close, rhs: 0}}}}")
        if entry == "strategy":
            r = ta.buy_and_hold(okx.SYM).run(w, {"close": CLOSES})
        elif entry == "document":
            r = doc.run(w, [{okx.SYM: ta.Candle(c, c, c, c, 1.0)} for c in CLOSES])
        else:
            r, _ = doc.run_resumable(w, timed_bars(okx.SYM, CLOSES))
        assert r.initial_equity == pytest.approx(total_eq - 0.03 * CLOSES[0], rel=1e-12)
        assert r.fills
