"""Market data without the internet: fake provider services on 127.0.0.1
(tests/fakes) answer as the real ones would, one per provider; every provider
class, the module function `fetch` and `tickers` download from them.

    python3 examples/data_offline.py        (from the repository root)
"""
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import kavora as ta  # noqa: E402
import kavora._testing as hooks  # noqa: E402
from tests.fakes.binance import BinanceFake  # noqa: E402
from tests.fakes.coinbase import CoinbaseFake  # noqa: E402
from tests.fakes.coingecko import CoinGeckoFake  # noqa: E402
from tests.fakes.harness import Fault, FakeServer  # noqa: E402
from tests.fakes.kraken import KrakenFake  # noqa: E402
from tests.fakes.okx import OkxFake  # noqa: E402
from tests.fakes.vision import VisionFake  # noqa: E402
from tests.fakes.yahoo import YahooFake  # noqa: E402

DAY = 1_600_041_600_000  # 2020-09-14T00:00:00Z

# id, the class over a base URL, the fake, symbol, freq, since, until
OTHERS = [
    ("okx", ta.Okx, OkxFake(start=DAY, count=200), "BTC-USDT", "1h", "2020-09-14", "2020-09-16"),
    ("coinbase", ta.Coinbase, CoinbaseFake(start=DAY, count=200), "BTC-USD", "1h", "2020-09-14", "2020-09-16"),
    ("yfinance", lambda url: ta.Yahoo(base_url=url), YahooFake(start=DAY, count=200, adj_factor=0.98), "AAPL", "1h",
     "2020-09-14", "2020-09-16"),
    ("cg", lambda url: ta.CoinGecko(base_url=url), CoinGeckoFake(start=DAY, count=200), "bitcoin", "1d",
     "2020-09-14", "2020-09-21"),
    ("binance-vision-futures", lambda url: ta.BinanceVision("futures", base_url=url), VisionFake(), "BTCUSDT",
     "1d", "2023-03-01", "2023-04-01"),
]


def same(a, b):
    return list(a) == list(b) and all(len(a[k]) == len(b[k]) and all(x == y or x != x and y != y
                                                                     for x, y in zip(a[k], b[k])) for k in a)


def binance(server):
    client = ta.Binance(base_url=server.url)
    t0 = time.monotonic()
    frame = client.fetch("BTCUSDT", "1m", since="2020-09-14", until="2020-09-16", output="dict")
    took = time.monotonic() - t0
    print(f"Binance.fetch: {len(frame['time'])} bars of BTCUSDT 1m in {took:.2f} s, "
          f"{len(server.log.entries())} pages, columns {list(frame)}")
    print(f"  first {frame['time'][0]} close {frame['close'][0]:.2f}, "
          f"last {frame['time'][-1]} close {frame['close'][-1]:.2f}")
    hourly = ta.fetch("binance", "ETHUSDT", "1h", "2020-09-14", "2020-09-15", "numpy")
    print(f"fetch('binance', 'ETHUSDT', '1h'): {len(hourly['time'])} bars, "
          f"n_trades summed {sum(hourly['n_trades']):.0f}")
    try:
        import polars  # noqa: F401
        df = ta.fetch("binance", "ETHBTC", "4h", "2020-09-14", "2020-09-16")
        print(f"as polars: {df.shape[0]} rows x {df.shape[1]} columns, time is {df['time'].dtype}")
    except ImportError:
        pass
    server.schedule.add(Fault("status", status=429, headers=[("Retry-After", "3")]), path="/api/v3/klines")
    try:
        client.fetch("BTCUSDT", "1d", "2020-09-14")
    except ta.FetchError as e:
        print("a rate-limited answer:", type(e).__name__, e)


def the_others(start):
    for pid, make, fake, symbol, freq, since, until in OTHERS:
        server = start(pid, fake)
        client = make(server.url)
        frame = client.fetch(symbol, freq, since, until, output="dict")
        again = ta.fetch(pid, symbol, freq, since, until, "dict")
        first = "close" if "close" in frame else "price"
        extras = [c for c in frame if c not in ("time", "open", "high", "low", "close", "volume")]
        print(f"{type(client).__name__}.fetch ({pid}): {len(frame['time'])} bars of {symbol} {freq} from "
              f"{frame['time'][0]}, {first} {frame[first][0]:.2f}, extras {extras}; "
              f"fetch({pid!r}) the same: {same(frame, again)}")

    # What the providers keep as they are.
    kraken = start("kraken", KrakenFake(start=DAY, count=1000))
    frame = ta.Kraken(kraken.url).fetch("XBTUSD", "1h", since="2020-09-14", output="dict")
    again = ta.fetch("kraken", "XBTUSD", "1h", "2020-09-14", output="dict")
    print(f"Kraken.fetch (kraken): {len(frame['time'])} bars of XBTUSD 1h since 2020-09-14 start at "
          f"{frame['time'][0]}: the service keeps only its latest 720 bars (the forming one left out); "
          f"fetch('kraken') the same: {same(frame, again)}")
    archive = start("binance-vision", VisionFake(months=("2023-01", "2023-12")))
    frame = ta.BinanceVision(base_url=archive.url).fetch("BTCUSDT", "1d", since="2023-11-01", output="dict")
    again = ta.fetch("binance-vision", "BTCUSDT", "1d", "2023-11-01", output="dict")
    print(f"BinanceVision.fetch (binance-vision): {len(frame['time'])} bars from {frame['time'][0]} to "
          f"{frame['time'][-1]}: the months not yet published are skipped; "
          f"fetch('binance-vision') the same: {same(frame, again)}")
    try:
        ta.fetch("binance-vision", "DOGEUSDT", "1d", "2023-11-01", "2024-01-01")
    except ta.FetchError as e:
        print("a symbol the archive lacks:", e)


def main():
    servers = []

    def start(pid, fake):
        # fetch() and tickers() build default clients: point the id's host at the fake.
        server = FakeServer(fake).start()
        servers.append(server)
        hosts = {pid: server.url}
        if pid.startswith("binance-vision"):  # the archive lists its symbols from the live exchange
            hosts[pid + ":exchange-info"] = server.url + (
                "/fapi/v1/exchangeInfo" if pid.endswith("futures") else "/api/v3/exchangeInfo")
        hooks.data_hosts({**hooks.data_hosts({}), **hosts})
        return server

    previous = hooks.data_hosts({})
    hooks.data_hosts(previous)
    try:
        binance(start("binance", BinanceFake(start=DAY, count=4000)))
        the_others(start)
        for pid in ("binance", "okx", "kraken", "coinbase", "cg", "binance-vision", "binance-vision-futures"):
            print(f"tickers({pid!r}):", ta.tickers(pid))
        try:
            ta.tickers("yfinance")
        except ta.FetchError as e:
            print("tickers('yfinance'):", e)
        try:
            ta.fetch("binance", "BTCUSDT", "1x")
        except ValueError as e:
            print("a bad interval:", e)
        requests = sum(len(server.log.entries()) for server in servers)
        print(f"summary: 8 provider ids and 7 classes over {len(servers)} fake services, {requests} requests served")
    finally:
        hooks.data_hosts(previous)
        for server in servers:
            server.stop()


if __name__ == "__main__":
    main()
