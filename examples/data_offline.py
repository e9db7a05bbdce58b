"""Market data without the internet: a fake Binance service on 127.0.0.1
(tests/fakes) answers as the real one would; the provider class, the module
function `fetch` and `tickers` download from it.

    python3 examples/data_offline.py        (from the repository root)
"""
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import kavora as ta  # noqa: E402
import kavora._testing as hooks  # noqa: E402
from tests.fakes.binance import BinanceFake  # noqa: E402
from tests.fakes.harness import Fault, FakeServer  # noqa: E402

DAY = 1_600_041_600_000  # 2020-09-14T00:00:00Z


def main():
    with FakeServer(BinanceFake(start=DAY, count=4000)) as server:
        # fetch() and tickers() build default clients: point their host at the fake.
        previous = hooks.data_hosts({"binance": server.url})
        try:
            client = ta.Binance(base_url=server.url)
            t0 = time.monotonic()
            frame = client.fetch("BTCUSDT", "1m", since="2020-09-14", until="2020-09-16", output="dict")
            took = time.monotonic() - t0
            print(f"Binance.fetch: {len(frame['time'])} bars of BTCUSDT 1m in {took:.2f} s, "
                  f"{len(server.log.entries())} pages, columns {list(frame)}")
            print(f"  first {frame['time'][0]} close {frame['close'][0]:.2f}, "
                  f"last {frame['time'][-1]} close {frame['close'][-1]:.2f}")

            daily = ta.fetch("binance", "ETHUSDT", "1h", "2020-09-14", "2020-09-15", "numpy")
            print(f"fetch('binance', 'ETHUSDT', '1h'): {len(daily['time'])} bars, "
                  f"n_trades summed {sum(daily['n_trades']):.0f}")
            try:
                import polars  # noqa: F401
                df = ta.fetch("binance", "ETHBTC", "4h", "2020-09-14", "2020-09-16")
                print(f"as polars: {df.shape[0]} rows x {df.shape[1]} columns, time is {df['time'].dtype}")
            except ImportError:
                pass

            print("tickers('binance'):", ta.tickers("binance"))

            server.schedule.add(Fault("status", status=429, headers=[("Retry-After", "3")]), path="/api/v3/klines")
            try:
                client.fetch("BTCUSDT", "1d", "2020-09-14")
            except ta.FetchError as e:
                print("a rate-limited answer:", type(e).__name__, e)
            try:
                ta.fetch("binance", "BTCUSDT", "1x")
            except ValueError as e:
                print("a bad interval:", e)
            try:
                ta.tickers("yfinance")
            except ta.FetchError as e:
                print("tickers('yfinance'):", e)
        finally:
            hooks.data_hosts(previous)


if __name__ == "__main__":
    main()
