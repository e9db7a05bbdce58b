"""Replies nested far deeper than any service sends (the fakes' "deep" fault:
the whole body, the reply's main member or one value of a row nested 100,000
levels): every provider's pages and listing and every live wallet's reads
and placements refuse them with a clear error naming the bound, and the same
object serves the next call. Each case runs in a child process, so a crash of
the interpreter fails the case instead of ending the run; a value 500 levels
deep inside a row still gives the row's own error."""
import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
DEPTH = 100_000
DEEP = "nesting deeper than 512 levels at line 1 column "
PLACES = ["top", "data", "row"]


def in_child(fn, *args):
    """Runs this module's fn(*args) in a child process; the child prints one JSON line, which is returned."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), str(ROOT)] + [p for p in sys.path if p])
    code = f"import test_deep_replies as t; t.{fn}(*{args!r})"
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"exit {proc.returncode}: {proc.stderr[-3000:]}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


def report(**out):
    print(json.dumps(out), flush=True)


def timed(call, errors):
    """(the error the call gave: its exception text, else the first errors() entry it added; seconds taken)."""
    before = len(errors())
    t0 = time.monotonic()
    try:
        call()
        text = None
    except Exception as e:  # noqa: BLE001 - the text is the result
        text = f"{type(e).__name__}: {e}"
    took = time.monotonic() - t0
    added = errors()[before:]
    return text, added, took


# ---- providers


def provider_call(pid, op, at, depth):
    """Child: one deep reply to the provider's first request, then the same call again."""
    import kavora._testing as T
    from test_data_providers import CASES, hosts_for
    from tests.fakes.harness import FakeServer, Fault

    case = CASES[pid]
    with FakeServer(case.make_fake()) as server:
        T.data_hosts(hosts_for(pid, server.url))
        client = case.make_client(server.url)
        if op == "fetch":
            def call():
                return client.fetch(case.symbol, case.freq, case.since, case.until, output="dict")["time"]
        else:
            call = client.tickers
        server.schedule.add(Fault("deep", depth=depth, at=at), index=0)
        text, _, took = timed(call, lambda: [])
        again = call()
        report(error=text, took=took, again=len(again))


LISTS = ["binance", "okx", "kraken", "coinbase", "cg", "binance-vision"]
FETCH = ["binance", "okx", "kraken", "coinbase", "yfinance", "cg"]
PROVIDER_CASES = [(pid, "fetch", at) for pid in FETCH for at in PLACES] + \
                 [(pid, "tickers", at) for pid in LISTS for at in PLACES]


@pytest.mark.parametrize("pid,op,at", PROVIDER_CASES, ids=["-".join(c) for c in PROVIDER_CASES])
def test_provider_refuses_a_deep_reply_and_serves_the_next_call(pid, op, at):
    out = in_child("provider_call", pid, op, at, DEPTH)
    assert out["error"].startswith("FetchError: decode: ") and DEEP in out["error"], out
    assert out["took"] < 10.0 and out["again"] > 0, out


@pytest.mark.parametrize("pid", FETCH)
def test_a_row_500_levels_deep_gives_the_rows_own_error(pid):
    # The same error as a value two levels deep in that place, but for the value shown.
    deep, shallow = in_child("provider_call", pid, "fetch", "row", 500), in_child("provider_call", pid, "fetch",
                                                                                   "row", 2)
    assert DEEP not in (deep["error"] or "") and deep["again"] > 0
    shown = (deep["error"] or "").replace("[" * 500 + "]" * 500, "[[]]")
    assert shown == (shallow["error"] or ""), (deep, shallow)


# ---- live wallets


def live_setup(venue):
    """(fake factory, wallet builder, symbol, the path each operation's deep reply comes from)."""
    if venue == "okx":
        import _okx_fake as f
        return f.fake, f.wallet, f.SYM, {"refresh_account": "/api/v5/account/balance",
                                         "update": "/api/v5/trade/fills", "set_position": "/api/v5/trade/order"}
    import _spot_fake as f
    if venue == "kraken":
        return f.kraken_fake, f.kraken_wallet, f.KR_SYM, {"refresh_account": "/0/private/Balance",
                                                          "update": "/0/private/TradesHistory",
                                                          "set_position": "/0/private/AddOrder"}
    return f.coinbase_fake, f.coinbase_wallet, f.CB_SYM, {
        "refresh_account": "/api/v3/brokerage/accounts", "update": "/api/v3/brokerage/orders/historical/fills",
        "set_position": "/api/v3/brokerage/orders"}


def live_call(venue, op, at, depth, port, wallet_kw):
    """Child: a wallet holding a position meets one deep reply in the operation, then does it again. The fake
    venue is the parent's (on `port`, with its credentials in `wallet_kw`), so it outlives a child that dies."""
    make_fake, make_wallet, sym, paths = live_setup(venue)
    price = 100.0 if venue == "okx" else 30000.0
    size = 0.05 if venue == "okx" else 0.2
    fake = make_fake()
    fake.port = port
    w = make_wallet(fake, **wallet_kw)
    w.update(sym, price)
    assert w.set_position(sym, size) is None
    w.update(sym, price)
    assert w.errors() == [], w.errors()
    calls = {"refresh_account": w.refresh_account, "update": lambda: w.update(sym, price)}
    targets = iter([size * 2, size * 3])
    calls["set_position"] = lambda: w.set_position(sym, next(targets))
    post = op == "set_position"
    # A read's reply, and a placement's inside its data or a row, is the venue's answer spoilt after it
    # acted (a placed order whose reply is lost); a whole deep body comes before the venue acts.
    when = "before" if post and at == "top" else "after"
    fake.venue.add_fault("deep", when=when, path=paths[op], method="POST" if post else None, depth=depth,
                         at=at)
    text, added, took = timed(calls[op], w.errors)
    served = [e["fault"] for e in fake.log if e["fault"]]
    if post:
        w.update(sym, price)  # the fill of a placed order comes in before the next target is sent
    again, added_again, _ = timed(calls[op], w.errors)
    w.update(sym, price)  # the fills of the orders placed come in
    report(error=text, added=added, took=took, again=again, added_again=added_again, served=served,
           position=w.position(sym), held=size * 3 if post else size)


LIVE_CASES = [(v, op, at) for v in ("okx", "kraken", "coinbase") for op in ("refresh_account", "update",
                                                                          "set_position") for at in PLACES]


@pytest.mark.parametrize("venue,op,at", LIVE_CASES, ids=["-".join(c) for c in LIVE_CASES])
def test_live_wallet_refuses_a_deep_reply_and_serves_the_next_call(venue, op, at):
    import _spot_fake
    # The Coinbase fake knows the key made when this process loaded it.
    wallet_kw = {"pem": _spot_fake.CB_PEM} if venue == "coinbase" else {}
    with live_setup(venue)[0]() as fake:
        out = in_child("live_call", venue, op, at, DEPTH, fake.port, wallet_kw)
    assert out["served"] == [["before" if op == "set_position" and at == "top" else "after", "deep"]], out
    if op == "set_position" and at != "top":
        # Placed at the venue and its reply unreadable: looked up by its client id and recorded as placed.
        assert out["error"] is None and out["added"] == [], out
    else:
        shown = [out["error"] or ""] + out["added"]
        assert any("decode error: " + DEEP in t for t in shown), out
        if op == "refresh_account":
            assert out["error"].startswith("WalletError: decode error: " + DEEP), out
        if op == "set_position":
            assert out["error"] == "WalletError: the live venue could not carry out the operation", out
    assert out["took"] < 10.0, out
    # The next call does its work: no error, and the position is the one asked for.
    assert out["again"] is None and out["added_again"] == [], out
    assert abs(out["position"] - out["held"]) < 1e-9, out
