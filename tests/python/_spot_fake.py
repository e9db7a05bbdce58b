"""Loads the fake Kraken and Coinbase venues (tests/fakes) by path, and
builds wallets against them through kavora._testing."""
import base64
import importlib.util
import pathlib
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

import _okx_fake  # noqa: F401  (the loopback proxy bypass, kavora._testing)

_FAKES = pathlib.Path(__file__).resolve().parent.parent / "fakes"
sys.path.insert(0, str(_FAKES))


def _load(name):
    spec = importlib.util.spec_from_file_location(name, _FAKES / f"{name}.py")
    mod = importlib.util.module_from_spec(spec)
    sys.modules[name] = mod
    spec.loader.exec_module(mod)
    return mod


kraken_venue = _load("kraken_venue")
coinbase_venue = _load("coinbase_venue")
testing = sys.modules["kavora._testing"]

KR_KEY = "kr-key-4HsN"
KR_SECRET = base64.b64encode(b"kraken-test-secret-5TgB-0123456789abcdef").decode()
KR_SYM = "XBTUSD"

CB_NAME = "organizations/o-8ZqR/apiKeys/k-2WvM"
_key = ec.generate_private_key(ec.SECP256R1())
CB_PEM = _key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
CB_SEC1 = _key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption()).decode()
CB_PUBLIC = _key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo).decode()
CB_SYM = "BTC-USD"

# Texts that must never be shown: keys, secrets, PEM bodies.
SECRETS = [KR_SECRET, CB_PEM.splitlines()[1], CB_PEM.splitlines()[2], CB_SEC1.splitlines()[1]]


def kraken_fake(**config):
    return kraken_venue.FakeKraken(api_key=KR_KEY, secret=KR_SECRET, **config)


def coinbase_fake(**config):
    return coinbase_venue.FakeCoinbase(key_name=CB_NAME, public_pem=CB_PUBLIC, **config)


def kraken_wallet(fake, secret=KR_SECRET, key=KR_KEY, **kw):
    return testing.kraken_wallet(fake.url, key, secret, **kw)


def coinbase_wallet(fake, pem=CB_PEM, name=CB_NAME, **kw):
    return testing.coinbase_wallet(fake.url, name, pem, **kw)


# One row per venue: (name, fake factory, wallet builder, symbol, quote code at the venue, base code).
VENUES = {
    "kraken": (kraken_fake, kraken_wallet, KR_SYM, "ZUSD", "XXBT"),
    "coinbase": (coinbase_fake, coinbase_wallet, CB_SYM, "USD", "BTC"),
}
