"""Every provider id and class against its fake: the frame equals what the
fake served (columns, times, values), FetchError texts for an unknown symbol,
a rate limit and a read time-out, the listings, each bar time once inside the
window when the fake adds strays, every column in an empty window; then each
provider's own ways: Kraken's 720 bars and its `last`, the archive's
unpublished months, Coinbase's INVALID_ARGUMENT, CoinGecko's key and uncapped
windows, Yahoo's adjusted and raw closes."""
import dataclasses
import datetime
import json
import math
import pathlib
import sys
import time
import warnings
from typing import Callable

import pytest

import kavora as ta
import kavora._testing as T

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tests.fakes.binance import BinanceFake  # noqa: E402
from tests.fakes.coinbase import CoinbaseFake  # noqa: E402
from tests.fakes.coingecko import CoinGeckoFake  # noqa: E402
from tests.fakes.harness import Fault, FakeServer, closed_port  # noqa: E402
from tests.fakes.kraken import KrakenFake  # noqa: E402
from tests.fakes.okx import OkxFake  # noqa: E402
from tests.fakes.vision import VisionFake  # noqa: E402
from tests.fakes.yahoo import YahooFake  # noqa: E402

DAY0 = 1_600_041_600_000  # 2020-09-14T00:00:00Z
DAY = 86_400_000
OHLCV = ["open", "high", "low", "close", "volume"]
BINANCE_EXTRAS = ["quote_volume", "n_trades", "taker_buy_base_volume", "taker_buy_quote_volume"]
FUTURES_EXTRAS = ["funding_rate", "premium_index", "open_interest", "open_interest_value", "long_short_ratio",
                  "top_trader_account_ratio", "top_trader_position_ratio", "taker_long_short_ratio"]


def ms(date):
    return int(datetime.datetime.fromisoformat(date).replace(tzinfo=datetime.timezone.utc).timestamp() * 1000)


def iso(t):
    return datetime.datetime.fromtimestamp(t / 1000, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def frame_of(times, columns):
    """The dict of columns fetch(output="dict") gives: time, then the rest in order."""
    return {"time": [iso(t) for t in times], **columns}


def same(a, b):
    """Frames equal, NaN equal to NaN, columns in the same order."""
    return list(a) == list(b) and all(
        len(a[k]) == len(b[k]) and all(x == y or (isinstance(x, float) and math.isnan(x) and math.isnan(y))
                                       for x, y in zip(a[k], b[k])) for k in a)


# ---- what each fake serves, as the frame of a window [since, until)

def rest_rows(fake, key, since, until):
    """(time, o, h, l, c, v) with floats, of the REST fakes' shared series."""
    return [(b[0],) + tuple(float(x) for x in b[1:]) for b in fake.bars(key) if since <= b[0] < until]


def ohlcv(rows):
    return {k: [r[1 + i] for r in rows] for i, k in enumerate(OHLCV)}


def binance_expected(fake, since, until):
    rows = [json.loads(r) for t, r in zip(*fake.series("BTCUSDT", "1h")) if since <= t < until]
    cols = {k: [float(r[1 + i]) for r in rows] for i, k in enumerate(OHLCV)}
    cols.update({k: [float(r[7 + i]) for r in rows] for i, k in enumerate(BINANCE_EXTRAS)})
    return frame_of([r[0] for r in rows], cols)


def okx_expected(fake, since, until):
    rows = rest_rows(fake, "1h", since, until)
    turnover = [float(f"{r[5] * r[4]:.8f}") for r in rows]
    return frame_of([r[0] for r in rows], {**ohlcv(rows), "vol_ccy": turnover, "quote_volume": turnover})


def kraken_expected(fake, since, until):
    rows = rest_rows(fake, "1h", since, until)
    vwap = [float(f"{(r[1] + r[4]) / 2:.8f}") for r in rows]
    return frame_of([r[0] for r in rows], {**ohlcv(rows), "vwap": vwap, "n_trades": [7.0] * len(rows)})


def coinbase_expected(fake, since, until):
    rows = rest_rows(fake, "1h", since, until)
    return frame_of([r[0] for r in rows], ohlcv(rows))


def yahoo_expected(fake, since, until, adjusted=True):
    rows, nth = rest_rows(fake, "1h", since, until), fake.null_every
    kept = [r for i, r in enumerate(rows) if not nth or (i + 1) % nth]  # a null volume drops the row
    if not adjusted:
        return frame_of([r[0] for r in kept], {**ohlcv(kept), "adj_close": [r[4] * fake.adj_factor for r in kept]})
    out = []
    for t, o, h, lo, c, v in kept:
        a = c * fake.adj_factor
        f = a / c
        out.append((t, o * f, h * f, lo * f, a, v / f, c))
    return frame_of([r[0] for r in out], {**ohlcv(out), "raw_close": [r[6] for r in out]})


def coingecko_expected(fake, since, until):
    first = {}
    for t, price, cap, volume in fake.samples():  # the first sample of each day
        first.setdefault(t - t % DAY, (price, cap, volume))
    days = [d for d in sorted(first) if since <= d < until]
    price, cap, volume = ([first[d][k] for d in days] for k in range(3))
    return frame_of(days, {"price": price, "market_cap": cap, "total_volume": volume,
                           "circulating_supply": [c / p for c, p in zip(cap, price)]})


def csv_rows(fake, market, kind, interval, labels):
    rows = []
    for label in labels:
        text = fake.csv(market, kind, "BTCUSDT", interval, label) or ""
        rows += [line.split(",") for line in text.splitlines() if line[:1].isdigit()]
    return rows


def months(since, until):
    return sorted({iso(t)[:7] for t in range(since, until, DAY)})


def vision_expected(fake, since, until, futures=False):
    market = "futures/um" if futures else "spot"
    rows = [r for r in csv_rows(fake, market, "klines", "1d", months(since, until)) if since <= int(r[0]) < until]
    times = [int(r[0]) for r in rows]
    cols = {k: [float(r[1 + i]) for r in rows] for i, k in enumerate(OHLCV)}
    cols.update({k: [float(r[7 + i]) for r in rows] for i, k in enumerate(BINANCE_EXTRAS)})
    if futures:
        funding = {}
        for r in csv_rows(fake, market, "fundingRate", None, months(since, until)):  # summed within the day
            t = int(r[0])
            funding[t - t % DAY] = funding.get(t - t % DAY, 0.0) + float(r[2])
        premium = {int(r[0]): float(r[4]) for r in csv_rows(fake, market, "premiumIndexKlines", "1d",
                                                            months(since, until))}
        metrics = {}
        for r in csv_rows(fake, market, "metrics", None, [iso(t)[:10] for t in range(since, until, DAY)]):
            metrics[ms(r[0][:10])] = r  # the day's last sample
        cols["funding_rate"] = [funding[t] for t in times]
        cols["premium_index"] = [premium[t] for t in times]
        # open interest, its value, long/short, top-trader accounts and positions, taker ratio
        for key, field in zip(FUTURES_EXTRAS[2:], (2, 3, 6, 4, 5, 7)):
            cols[key] = [float(metrics[t][field]) for t in times]
    return frame_of(times, cols)


@dataclasses.dataclass
class Case:
    make_fake: Callable
    make_client: Callable  # the class over the fake's URL
    symbol: str
    freq: str
    since: str
    until: str
    expected: Callable  # (handler, since ms, until ms) -> frame
    unknown: str  # the FetchError text for the symbol "NOPE"
    listing: list = None  # what tickers() gives; None: FetchError


def rest(cls, **cfg):
    return lambda: cls(start=DAY0, count=100, **cfg)


VISION_WINDOW = ("2023-01-30", "2023-02-03")  # across a month's end
CASES = {
    "binance": Case(lambda: BinanceFake(start=DAY0, count=100), lambda url: ta.Binance(url), "BTCUSDT", "1h",
                    "2020-09-14", "2020-09-16", binance_expected, "unknown symbol: Invalid symbol.",
                    ["BTCUSDT", "ETHBTC", "ETHUSDT", "abcUSDT"]),
    "okx": Case(rest(OkxFake), lambda url: ta.Okx(url), "BTC-USDT", "1h", "2020-09-14", "2020-09-16",
                okx_expected, "unknown symbol: Instrument ID does not exist", ["BTC-USDT", "ETH-USDT", "abc-USDT"]),
    "kraken": Case(rest(KrakenFake), lambda url: ta.Kraken(base_url=url), "XBTUSD", "1h", "2020-09-14",
                   "2020-09-16", kraken_expected, "unknown symbol: EQuery:Unknown asset pair",
                   ["ADAUSD", "ETHUSD", "XBTUSD"]),
    "coinbase": Case(rest(CoinbaseFake), lambda url: ta.Coinbase(url), "BTC-USD", "1h", "2020-09-14",
                     "2020-09-16", coinbase_expected, "unknown symbol: ProductID not found",
                     ["BTC-USD", "ETH-USD", "abc-USD"]),
    "yfinance": Case(rest(YahooFake, adj_factor=0.5, null_every=7), lambda url: ta.Yahoo(base_url=url), "AAPL",
                     "1h", "2020-09-14", "2020-09-16", yahoo_expected,
                     "unknown symbol: No data found, symbol may be delisted"),
    "cg": Case(rest(CoinGeckoFake), lambda url: ta.CoinGecko(base_url=url), "bitcoin", "1d", "2020-09-14",
               "2020-09-18", coingecko_expected,
               'unknown symbol: CoinGecko has no such coin id (ids look like `bitcoin`, not `BTC` \u2014 see '
               '`kavora.tickers("cg")`): {"error":"coin not found"}', ["bitcoin", "ethereum"]),
    "binance-vision": Case(VisionFake, lambda url: ta.BinanceVision(base_url=url), "BTCUSDT", "1d", *VISION_WINDOW,
                           vision_expected,
                           "unknown symbol: binance archive has no klines files for NOPE (spot) from 2023-01 to 2023-02",
                           ["BTCUSDT", "BTCUSDT_240329", "ETHBTC", "ETHUSDT"]),
    "binance-vision-futures": Case(
        VisionFake, lambda url: ta.BinanceVision("futures", base_url=url), "BTCUSDT", "1d", *VISION_WINDOW,
        lambda fake, since, until: vision_expected(fake, since, until, futures=True),
        "unknown symbol: binance archive has no klines files for NOPE (futures) from 2023-01 to 2023-02",
        ["BTCUSDT", "ETHUSDT"]),
}
COLUMNS = {
    "binance": OHLCV + BINANCE_EXTRAS, "okx": OHLCV + ["vol_ccy", "quote_volume"],
    "kraken": OHLCV + ["vwap", "n_trades"], "coinbase": OHLCV, "yfinance": OHLCV + ["raw_close"],
    "cg": ["price", "market_cap", "total_volume", "circulating_supply"],
    "binance-vision": OHLCV + BINANCE_EXTRAS, "binance-vision-futures": OHLCV + BINANCE_EXTRAS + FUTURES_EXTRAS,
}


def hosts_for(pid, url):
    """data_hosts pointing the id's default client (and the archive's listing) at the fake."""
    return {pid: url, "binance-vision:exchange-info": url + "/api/v3/exchangeInfo",
            "binance-vision-futures:exchange-info": url + "/fapi/v1/exchangeInfo"}


@pytest.fixture(params=list(CASES))
def provider(request):
    pid = request.param
    case = CASES[pid]
    with FakeServer(case.make_fake()) as server:
        before = T.data_hosts(hosts_for(pid, server.url))
        try:
            yield pid, case, server
        finally:
            T.data_hosts(before)


def caller(pid, case, server, how):
    """fetch(symbol) through the module function or through one instance of the class."""
    if how == "fetch":
        return lambda symbol: ta.fetch(pid, symbol, case.freq, case.since, case.until, "dict")
    client = case.make_client(server.url)
    return lambda symbol: client.fetch(symbol, case.freq, case.since, case.until, output="dict")


def expected_of(case, server):
    return case.expected(server.handler, ms(case.since), ms(case.until))


@pytest.mark.parametrize("how", ["fetch", "class"])
def test_frame_equals_what_the_fake_served(provider, how):
    pid, case, server = provider
    frame = caller(pid, case, server, how)(case.symbol)
    expected = expected_of(case, server)
    assert list(frame) == ["time"] + COLUMNS[pid]
    assert len(frame["time"]) >= 4 and same(frame, expected), pid


ERRORS = {
    "unknown": (None, None),
    "rate": (Fault("status", status=429, headers=[("Retry-After", "3")]), "rate limited (retry after 3000ms)"),
    "timeout": (Fault("stall_headers", delay=60), "network error: read time-out: no data received for 2000 ms"),
}


@pytest.mark.parametrize("how", ["fetch", "class"])
@pytest.mark.parametrize("error", list(ERRORS))
def test_fetch_errors_and_the_instance_works_after(provider, how, error, monkeypatch):
    pid, case, server = provider
    fault, text = ERRORS[error]
    if error == "timeout":
        # read at construction and at each module call; it holds for the call after the fault too, which a fake
        # answering in Python on a loaded machine must meet: far above its replies, far below the 60 s stall
        monkeypatch.setenv("KAVORA_READ_TIMEOUT", "2")
    call = caller(pid, case, server, how)
    server.reset()
    if fault is not None:
        server.schedule.add(fault, index=0)
    t0 = time.monotonic()
    with pytest.raises(ta.FetchError) as e:
        call("NOPE" if error == "unknown" else case.symbol)
    took = time.monotonic() - t0
    if error == "unknown":
        assert str(e.value) == case.unknown
    else:
        assert str(e.value).startswith(text), str(e.value)
    if error == "timeout":
        # not before the time-out, and the client gave up on the stall: the fake never sent its answer
        assert took >= 2.0 and server.log.entries()[0]["sent"] is None, took
    server.reset()
    assert same(call(case.symbol), expected_of(case, server))


def test_listings(provider):
    pid, case, server = provider
    client = case.make_client(server.url)
    if case.listing is None:
        for call in (client.tickers, lambda: ta.tickers(pid)):
            with pytest.raises(ta.FetchError, match="^yfinance does not support ticker enumeration$"):
                call()
        assert server.log.entries() == []
        return
    assert ta.tickers(pid) == client.tickers() == case.listing
    if pid.startswith("binance-vision"):
        # The archive's base URL plays no part: the listing comes from the live exchange.
        elsewhere = ta.BinanceVision("um" if pid.endswith("futures") else "spot",
                                     base_url=f"http://127.0.0.1:{closed_port()}")
        assert elsewhere.tickers() == case.listing


# ---- each bar time once, inside the window; an empty window keeps its columns

def ms_of(text):
    return int(datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp() * 1000)


@pytest.mark.parametrize("how", ["fetch", "class"])
def test_each_bar_time_once_and_inside_the_window(provider, how):
    """With strays the fakes also send the bar before the window, the one at its end and the window's first
    bar twice (OKX's repeat still forming, first): the frame is the window's, each time once."""
    pid, case, server = provider
    if not pid.startswith("binance-vision"):  # a day into the series, so that a bar lies before the window
        case = dataclasses.replace(case, since="2020-09-15", until="2020-09-17")
    call = caller(pid, case, server, how)
    expected = expected_of(case, server)
    server.handler.configure({"strays": True})
    frame = call(case.symbol)
    times = [ms_of(t) for t in frame["time"]]
    assert len(set(times)) == len(times) >= 2, pid
    assert all(ms(case.since) <= t < ms(case.until) for t in times), pid
    assert same(frame, expected), pid


EMPTY_WINDOWS = {pid: (case.freq, "2020-09-01", "2020-09-03") for pid, case in CASES.items()}  # before the series
EMPTY_WINDOWS["binance-vision"] = ("1w", "2023-02-07", "2023-02-12")  # its files are served, no Monday inside
del EMPTY_WINDOWS["binance-vision-futures"]  # its cadences (1h to 1d) leave no day of a served file empty


@pytest.mark.parametrize("output", ["polars", "pandas", "numpy", "dict"])
@pytest.mark.parametrize("pid", list(EMPTY_WINDOWS))
def test_an_empty_window_keeps_every_column(hosted, pid, output):
    case = CASES[pid]
    server = hosted(pid, case.make_fake())
    freq, since, until = EMPTY_WINDOWS[pid]
    for frame in (case.make_client(server.url).fetch(case.symbol, freq, since, until, output=output),
                  ta.fetch(pid, case.symbol, freq, since, until, output)):
        if isinstance(frame, dict):
            assert list(frame) == ["time"] + COLUMNS[pid], (pid, output)
            assert all(v == [] for v in frame.values())
        else:
            assert type(frame).__module__.split(".")[0] == output
            assert list(frame.columns) == ["time"] + COLUMNS[pid], (pid, output)
            assert len(frame) == 0 and len(frame[COLUMNS[pid][3]]) == 0
    assert server.log.entries(), pid  # the service was asked and answered with no bar


@pytest.mark.parametrize("output", ["polars", "pandas", "numpy"])
@pytest.mark.parametrize("pid", list(EMPTY_WINDOWS))
def test_an_empty_window_is_typed_as_a_full_one(hosted, pid, output):
    """An empty window's frame has the column types of a full one, so the two concatenate to the full one."""
    case = CASES[pid]
    server = hosted(pid, case.make_fake())
    freq, since, until = EMPTY_WINDOWS[pid]
    full = ta.fetch(pid, case.symbol, case.freq, case.since, case.until, output)
    empty = case.make_client(server.url).fetch(case.symbol, freq, since, until, output=output)
    assert len(full["time"]) >= 4 and len(empty["time"]) == 0, pid
    if output == "numpy":
        assert {k: type(v) for k, v in empty.items()} == {k: type(v) for k, v in full.items()}
        assert same({k: empty[k] + full[k] for k in empty}, full) and same({k: full[k] + empty[k] for k in full}, full)
        return
    mod = pytest.importorskip(output)
    if output == "polars":
        assert empty.schema == full.schema, pid
        assert mod.concat([empty, full]).equals(full) and mod.concat([full, empty]).equals(full)
        return
    assert list(empty.columns) == list(full.columns) and dict(empty.dtypes) == dict(full.dtypes), pid
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no warning about empty entries either
        for joined in (mod.concat([empty, full]), mod.concat([full, empty])):
            mod.testing.assert_frame_equal(joined, full, check_index_type=True)


# ---- each provider's own ways

@pytest.fixture
def hosted():
    """Starts a fake and points an id's default client at it."""
    servers, before = [], T.data_hosts({})
    T.data_hosts(before)

    def start(pid, handler):
        server = FakeServer(handler).start()
        servers.append(server)
        T.data_hosts({**T.data_hosts({}), **hosts_for(pid, server.url)})
        return server
    yield start
    T.data_hosts(before)
    for s in servers:
        s.stop()


def test_kraken_reaches_back_720_bars(hosted):
    server = hosted("kraken", KrakenFake(start=DAY0, count=1000))
    bars = server.handler.bars("1h")
    frame = ta.Kraken(server.url).fetch("XBTUSD", "1h", "2020-09-14", output="dict")
    # The latest 720 bars, less the one still forming: the frame starts later than since.
    assert frame["time"][0] == iso(bars[-720][0]) > iso(DAY0)
    assert frame["time"] == [iso(b[0]) for b in bars[-720:-1]]


def test_kraken_last_as_a_number_or_its_text_leaves_the_forming_bar_out(hosted):
    server = hosted("kraken", KrakenFake(start=DAY0, count=100))
    bars = server.handler.bars("1h")
    frames = []
    for last_as in ("number", "text"):  # the integer, then its decimal text (as a general client records it)
        server.handler.configure({"last_as": last_as})
        frames.append(ta.Kraken(server.url).fetch("XBTUSD", "1h", "2020-09-14", output="dict"))
    assert same(frames[0], frames[1]) and frames[0]["time"] == [iso(b[0]) for b in bars[:-1]]
    server.handler.configure({"last_as": "x"})
    with pytest.raises(ta.FetchError) as e:
        ta.Kraken(server.url).fetch("XBTUSD", "1h", "2020-09-14")
    assert str(e.value) == 'decode: OHLC `last` = "x": invalid digit found in string'


def test_archive_skips_unpublished_months_and_refuses_a_symbol_it_lacks(hosted):
    server = hosted("binance-vision", VisionFake(months=("2023-01", "2023-12")))
    frame = ta.fetch("binance-vision", "BTCUSDT", "1d", "2023-11-01", "2024-03-01", "dict")
    assert frame["time"][0] == "2023-11-01T00:00:00Z" and frame["time"][-1] == "2023-12-31T00:00:00Z"
    assert len(frame["time"]) == 61
    assert sorted(e["path"].rsplit("-", 2)[-2] + "-" + e["path"].rsplit("-", 1)[-1][:2]
                  for e in server.log.entries()) == ["2023-11", "2023-12", "2024-01", "2024-02"]
    with pytest.raises(ta.FetchError) as e:
        ta.BinanceVision().fetch("DOGEUSDT", "1d", "2023-11-01", "2024-03-01")
    assert str(e.value) == "unknown symbol: binance archive has no klines files for DOGEUSDT (spot) from 2023-11 to 2024-02"
    with pytest.raises(ta.FetchError) as e:  # every month of the window still unpublished
        ta.BinanceVision().fetch("BTCUSDT", "1d", "2024-01-01", "2024-03-01")
    assert str(e.value).startswith("unknown symbol: binance archive has no klines files for BTCUSDT (spot)")


def test_coinbase_invalid_argument_reads_as_an_unknown_symbol(hosted):
    server = hosted("coinbase", CoinbaseFake(start=DAY0, count=100))
    body = '{"error":"INVALID_ARGUMENT","error_details":"ProductID is invalid","message":"ProductID is invalid"}'
    server.schedule.add(Fault("status", status=400, body=body), index=0)
    with pytest.raises(ta.FetchError) as e:
        ta.fetch("coinbase", "BTC-USD", "1h", "2020-09-14", "2020-09-15")
    assert str(e.value) == "unknown symbol: ProductID is invalid"


def test_coingecko_windows_are_not_capped(hosted):
    server = hosted("cg", CoinGeckoFake(start=DAY0, count=100))
    frame = ta.fetch("cg", "bitcoin", "1d", "2019-01-01", "2022-01-01", "dict")  # three years: one request
    assert same(frame, coingecko_expected(server.handler, ms("2019-01-01"), ms("2022-01-01")))
    assert len(frame["time"]) == 5 and len(server.log.entries()) == 1


def test_coingecko_key_from_the_environment_and_the_argument(hosted, monkeypatch):
    key = "cg-demo-Zq8s7w"
    server = hosted("cg", CoinGeckoFake(start=DAY0, count=100, require_key=key))
    url = server.url
    window = ("bitcoin", "1d", "2020-09-14", "2020-09-18")
    expected = coingecko_expected(server.handler, ms("2020-09-14"), ms("2020-09-18"))
    errors = []

    def refused(call):
        with pytest.raises(ta.FetchError) as e:
            call()
        errors.append(e.value)
        return str(e.value)

    monkeypatch.delenv("COINGECKO_API_KEY", raising=False)
    assert refused(lambda: ta.CoinGecko(base_url=url).fetch(*window)).startswith("http 401: ")
    assert refused(lambda: ta.tickers("cg")).startswith("http 401: ")
    monkeypatch.setenv("COINGECKO_API_KEY", key)  # read at each construction and each module call
    assert same(ta.fetch("cg", *window, output="dict"), expected)
    assert same(ta.CoinGecko(base_url=url).fetch(*window, output="dict"), expected)
    assert ta.tickers("cg") == ta.CoinGecko(base_url=url).tickers() == ["bitcoin", "ethereum"]
    monkeypatch.setenv("COINGECKO_API_KEY", "not-the-key")
    with_arg = ta.CoinGecko(api_key=key, base_url=url)  # the argument wins over the environment
    assert same(with_arg.fetch(*window, output="dict"), expected) and with_arg.tickers() == ["bitcoin", "ethereum"]
    refused(lambda: ta.fetch("cg", *window))
    sent = [dict((k.lower(), v) for k, v in e["headers"]).get("x-cg-demo-api-key") for e in server.log.entries()]
    assert sent == [None, None, key, key, key, key, key, key, "not-the-key"]
    # The key in no text: the instance, a refusal, a time-out, a refused connection.
    monkeypatch.setenv("KAVORA_READ_TIMEOUT", "0.3")
    server.schedule.add(Fault("stall_headers", delay=2), path="/api/v3/coins/bitcoin/market_chart/range")
    refused(lambda: ta.CoinGecko(api_key=key, base_url=url).fetch(*window))
    gone = ta.CoinGecko(api_key=key, base_url=f"http://127.0.0.1:{closed_port()}")
    refused(lambda: gone.fetch(*window))
    refused(gone.tickers)
    texts = [repr(with_arg), repr(gone), str(with_arg), dir(with_arg)] + [repr(e) for e in errors]
    assert len(errors) == 6 and not [t for t in texts if key in str(t)]


def test_yahoo_adjusted_and_raw_closes(hosted):
    server = hosted("yfinance", YahooFake(start=DAY0, count=100, adj_factor=0.25, null_every=5))
    fake, since, until = server.handler, ms("2020-09-14"), ms("2020-09-16")
    adjusted = ta.fetch("yfinance", "AAPL", "1h", "2020-09-14", "2020-09-16", "dict")
    raw = ta.Yahoo(adjusted=False, base_url=server.url).fetch("AAPL", "1h", "2020-09-14", "2020-09-16",
                                                              output="dict")
    assert same(adjusted, yahoo_expected(fake, since, until)) and list(adjusted)[-1] == "raw_close"
    assert same(raw, yahoo_expected(fake, since, until, adjusted=False)) and list(raw)[-1] == "adj_close"
    assert raw["close"] == adjusted["raw_close"] and adjusted["close"] == raw["adj_close"]
    assert len(raw["time"]) == 48 - 48 // 5  # the rows with a null volume left out
    assert same(ta.Yahoo(adjusted=True, base_url=server.url).fetch("AAPL", "1h", "2020-09-14", "2020-09-16",
                                                                   output="dict"), adjusted)
