"""Loads the fake OKX venue (tests/fakes/okx_venue.py) by path, and builds
wallets against it through kavora._testing.okx_wallet."""
import importlib.util
import os
import pathlib
import sys

import kavora  # noqa: F401  (registers kavora._testing)

_PATH = pathlib.Path(__file__).resolve().parent.parent / "fakes" / "okx_venue.py"
_spec = importlib.util.spec_from_file_location("kavora_fake_okx_venue", _PATH)
okx_venue = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = okx_venue
_spec.loader.exec_module(okx_venue)

# Loopback never goes through a proxy.
for _name in ("no_proxy", "NO_PROXY"):
    _have = os.environ.get(_name, "")
    if "127.0.0.1" not in _have:
        os.environ[_name] = ",".join(x for x in (_have, "127.0.0.1", "localhost") if x)

testing = sys.modules["kavora._testing"]
KEY, SECRET, PASS = "kv-key-7QpL", "kv-secret-9ZmW", "kv-pass-3XrT"
SYM = "BTC-USDT-SWAP"


def wallet(fake, secret=SECRET, key=KEY, passphrase=PASS, **kw):
    return testing.okx_wallet(fake.url, key, secret, passphrase, **kw)


def fake(**config):
    return okx_venue.FakeOkx(api_key=KEY, secret=SECRET, passphrase=PASS, **config)


def book(w):
    return testing.live_book(w)
