"""The data API without a download: the date and interval grammar, the
frame layout per output, the argument order and the Python surface."""
import datetime
import inspect
import math
import sys

import pytest

import kavora as ta
import kavora._testing as T

EPOCH = datetime.date(1970, 1, 1)
TODAY = datetime.date(2024, 3, 10)


def day(d):
    return (d - EPOCH).days


def ago(n):
    return day(TODAY) - n


@pytest.mark.parametrize("token, expected", [
    ("today", day(TODAY)), ("  ToDay ", day(TODAY)), ("yesterday", ago(1)), (" YESTERDAY\t", ago(1)),
    ("3d ago", ago(3)), ("3d  ago", ago(3)), (" 3d ago", ago(3)), ("3 d ago", ago(3)), ("3dago", ago(3)),
    ("+3d ago", ago(3)), ("2W AGO", ago(14)), ("007d ago", ago(7)), ("1w ago", ago(7)), ("2w ago", ago(14)),
    ("2024-02-29", day(datetime.date(2024, 2, 29))), ("29-2-2024", day(datetime.date(2024, 2, 29))),
    ("2024-1-5", day(datetime.date(2024, 1, 5))), ("2024-001-05", day(datetime.date(2024, 1, 5))),
    ("5-3-2024", day(datetime.date(2024, 3, 5))), ("0000-01-01", -719528),
    ("2023-02-29", 'invalid date "2023-02-29"'), ("31-4-2024", 'invalid date "31-4-2024"'),
    ("3 days ago", 'invalid date "3 days ago"'), ("0d ago", 'invalid date "0d ago"'),
    ("-3d ago", 'invalid date "-3d ago"'), ("1.5d ago", 'invalid date "1.5d ago"'), ("3h ago", 'invalid date "3h ago"'),
    ("d ago", 'invalid date "d ago"'), ("ago", 'invalid date "ago"'), ("to-day", 'invalid date "to-day"'),
    ("24-01-02", 'invalid date "24-01-02"'), ("1-2-24", 'invalid date "1-2-24"'),
    ("2024/01/02", 'invalid date "2024/01/02"'), ("2024-01-02T00:00", 'invalid date "2024-01-02T00:00"'),
    ("202-01-02", 'invalid date "202-01-02"'), ("2024 - 01 - 02", 'invalid date "2024 - 01 - 02"'),
    ("", 'invalid date ""'), (" bad\t", 'invalid date " bad\\t"'), ("4294967296d ago", 'invalid date "4294967296d ago"'),
    ("4294967295w ago", 'invalid date "4294967295w ago"'),  # before the calendar's first day
])
def test_date_tokens(token, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError) as e:
            T.parse_date_token(token, day(TODAY))
        assert str(e.value) == expected
    else:
        assert T.parse_date_token(token, day(TODAY)) == expected


@pytest.mark.parametrize("since, until, expected", [
    ("2024-01-02", "2024-01-03", (day(datetime.date(2024, 1, 2)) * 86_400_000, day(datetime.date(2024, 1, 3)) * 86_400_000, 1)),
    ("today", None, (day(TODAY) * 86_400_000, None, 1)),
    ("3d ago", "today", (ago(3) * 86_400_000, day(TODAY) * 86_400_000, 1)),
    ("2099-01-01", None, (day(datetime.date(2099, 1, 1)) * 86_400_000, None, 1)),
    ("2024-01-02", "2024-01-02", "until (2024-01-02) must be strictly after since (2024-01-02)"),
    (" today", "yesterday ", "until (yesterday ) must be strictly after since ( today)"),
    ("bad", "worse", 'invalid date "bad"'),
    ("today", "worse", 'invalid date "worse"'),
])
def test_window(since, until, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError) as e:
            T.resolve_since_until(since, until, day(TODAY))
        assert str(e.value) == expected
    else:
        assert T.resolve_since_until(since, until, day(TODAY)) == expected


@pytest.mark.parametrize("token, expected", [
    ("15m", "Minute(15)"), ("1M", "Month(1)"), ("1m", "Minute(1)"), ("4h", "Hour(4)"), (" 1d ", "Day(1)"),
    ("d", "Day(1)"), ("M", "Month(1)"), ("+15m", "Minute(15)"), ("015m", "Minute(15)"), ("2w", "Week(2)"),
    ("4294967295m", "Minute(4294967295)"),
    ("", "interval token is empty"), ("   ", "interval token is empty"),
    ("0m", 'interval "0m": multiplier must be positive'), ("0h", 'interval "0h": multiplier must be positive'),
    ("0x", 'interval "0x": multiplier must be positive'),
    ("1x", 'interval "1x": unknown unit "x"'), ("5H", 'interval "5H": unknown unit "H"'),
    ("x", 'interval "x": unknown unit "x"'), ("5", 'interval "5": unknown unit "5"'), ("5é", 'interval "5é": unknown unit "é"'),
    ("4294967296m", 'invalid interval "4294967296m"'), ("+m", 'invalid interval "+m"'), ("-5m", 'invalid interval "-5m"'),
    ("5 m", 'invalid interval "5 m"'), ("1.5h", 'invalid interval "1.5h"'), ("15min", 'invalid interval "15min"'),
])
def test_interval_tokens(token, expected):
    if expected[0].isupper():
        assert T.parse_interval_token(token) == expected
    else:
        with pytest.raises(ValueError) as e:
            T.parse_interval_token(token)
        assert str(e.value) == expected


COLUMNS = [("r", "real"), ("b", "bool"), ("s", "str")]
ATOMS = [
    (1_700_000_000_120, (1.0, 2.0, 0.5, 1.5, 10.0), [2.5, True, "x"]),
    (1_700_000_000_005, None, [None, False, "y"]),       # no candle; an empty Real slot
    (1_700_000_000_000, (1.0, 3.0, 0.5, 2.0, 20.0), [1.0]),  # a shorter row
    (253_402_300_800_000, (1.0, 1.0, 1.0, 1.0, 1.0), ["a", 1.0, True]),  # kinds differ from the columns
    (0, (1.0, 1.0, 1.0, 1.0, 1.0), None),
]
EXPECTED = {
    "time": ["2023-11-14T22:13:20.12Z", "2023-11-14T22:13:20.005Z", "2023-11-14T22:13:20Z", "253402300800000",
             "1970-01-01T00:00:00Z"],
    "open": [1.0, math.nan, 1.0, 1.0, 1.0], "high": [2.0, math.nan, 3.0, 1.0, 1.0],
    "low": [0.5, math.nan, 0.5, 1.0, 1.0], "close": [1.5, math.nan, 2.0, 1.0, 1.0],
    "volume": [10.0, math.nan, 20.0, 1.0, 1.0],
    "r": [2.5, math.nan, 1.0, math.nan, math.nan], "b": [True, False, False, False, False],
    "s": ["x", "y", "", "", ""],
}


def same(a, b):
    return len(a) == len(b) and all((x != x and y != y) or x == y for x, y in zip(a, b))


@pytest.mark.parametrize("output", ["numpy", "NUMPY", "Dict", "pandas", "Polars"])
@pytest.mark.parametrize("case", ["candles", "overlay-only", "empty"])
def test_frames_per_output(output, case):
    atoms, expected = ATOMS, EXPECTED
    if case == "overlay-only":
        atoms = [(t, None, row) for t, _, row in ATOMS]
        expected = {k: v for k, v in EXPECTED.items() if k not in ("open", "high", "low", "close", "volume")}
        expected["time"] = EXPECTED["time"]
    elif case == "empty":
        atoms, expected = [], {"time": [], "r": [], "b": [], "s": []}
    got = T.build_series_frame(output, COLUMNS, atoms)
    kind = output.lower()
    if kind in ("numpy", "dict"):
        assert type(got) is dict and list(got) == list(expected)
        assert all(type(v) is list for v in got.values())
        assert all(same(got[k], expected[k]) for k in expected)
        return
    mod = pytest.importorskip(kind)
    # The frame equals the one the package builds from the lists themselves, dtypes included; an empty frame
    # has the dtypes of a full one.
    reference = mod.DataFrame(expected) if case != "empty" else mod.DataFrame(
        {k: EXPECTED[k] for k in expected}).head(0)
    assert type(got) is mod.DataFrame and list(got.columns) == list(expected)
    if kind == "pandas":
        assert list(got.dtypes) == list(reference.dtypes)
        assert got.equals(reference)
    else:
        assert got.schema == reference.schema
        assert got.equals(reference)


def test_a_column_named_like_an_earlier_one_replaces_it_in_place():
    got = T.build_series_frame("dict", [("open", "str"), ("z", "real")], [(0, (1, 2, 3, 4, 5), ["o", 1.5])])
    assert list(got) == ["time", "open", "high", "low", "close", "volume", "z"] and got["open"] == ["o"]


@pytest.mark.parametrize("text, shown", [("arrow", '"arrow"'), (" polars", '" polars"'), ("numpy ", '"numpy "'),
                                         ("", '""'), ("PANDAS2", '"pandas2"')])
def test_output_refused(text, shown):
    with pytest.raises(ValueError) as e:
        T.build_series_frame(text, [], [])
    assert str(e.value) == f"output must be 'polars', 'pandas', or 'numpy' (got {shown})"


@pytest.mark.parametrize("package", ["pandas", "polars"])
def test_missing_package(monkeypatch, package):
    monkeypatch.setitem(sys.modules, package, None)
    with pytest.raises(ValueError) as e:
        T.build_series_frame(package, [], [(0, None, None)])
    assert str(e.value) == f"output='{package}' requested but the {package} package is not installed"
    assert type(e.value) is ValueError


def test_argument_order_of_fetch():
    rows = []
    calls = [
        ("nope", "BTC", "1x", "bad", None, "arrow"),
        ("nope", "BTC", "1d", "bad", None, "arrow"),
        ("nope", "BTC", "1d", "2024-01-01", None, "arrow"),
        ("nope", "BTC", "1d", "2024-01-01", None, "polars"),
    ]
    for call in calls:
        with pytest.raises(ValueError) as e:
            ta.fetch(*call)
        rows.append(str(e.value))
    assert rows == [
        'interval "1x": unknown unit "x"',
        'invalid date "bad"',
        "output must be 'polars', 'pandas', or 'numpy' (got \"arrow\")",
        'unknown provider "nope". Known providers: binance, okx, kraken, coinbase, yfinance, cg, '
        "binance-vision, binance-vision-futures",
    ]


@pytest.mark.parametrize("fn", [ta.fetch, lambda p: ta.tickers(p)])
@pytest.mark.parametrize("provider, shown", [("Binance", '"Binance"'), (" binance", '" binance"'),
                                             ("yahoo", '"yahoo"'), ("", '""'), ('a"b', '"a\\"b"')])
def test_unknown_provider(fn, provider, shown):
    with pytest.raises(ValueError) as e:
        fn(provider) if fn is not ta.fetch else fn(provider, "BTCUSDT")
    assert not isinstance(e.value, ta.FetchError)
    assert str(e.value).startswith(f"unknown provider {shown}. Known providers: binance, okx,")


@pytest.mark.parametrize("call, name", [
    (lambda: ta.fetch(1, "BTCUSDT"), "provider"), (lambda: ta.fetch("binance", None), "symbol"),
    (lambda: ta.fetch("binance", "BTCUSDT", None), "freq"), (lambda: ta.fetch("binance", "X", "1d", 5), "since"),
    (lambda: ta.fetch("binance", "X", "1d", "today", 3), "until"),
    (lambda: ta.fetch("binance", "X", output=None), "output"), (lambda: ta.tickers(provider=3), "provider"),
    (lambda: ta.Binance(base_url=3), "base_url"), (lambda: ta.Yahoo(adjusted=None), "adjusted"),
    (lambda: ta.Yahoo(adjusted=1), "adjusted"), (lambda: ta.BinanceVision(1, base_url=2), "market"),
    (lambda: ta.BinanceVision("perp", base_url=2), "base_url"), (lambda: ta.CoinGecko(api_key=1), "api_key"),
    (lambda: ta.Binance().fetch(b"BTC"), "symbol"),
])
def test_type_errors_name_the_argument(call, name):
    with pytest.raises(TypeError) as e:
        call()
    assert any(name in n for n in getattr(e.value, "__notes__", [])) or name in str(e.value)


def test_keyword_only_and_no_argument_forms():
    with pytest.raises(TypeError):
        ta.Yahoo(True)
    with pytest.raises(TypeError):
        ta.Binance().fetch("BTCUSDT", "1d", "2024-01-01", None, "polars")
    with pytest.raises(TypeError):
        ta.Binance().tickers(1)
    with pytest.raises(TypeError):
        ta.Binance().tickers(x=1)
    with pytest.raises(TypeError):
        ta.BinanceVision("spot", "http://127.0.0.1:1")


@pytest.mark.parametrize("market", ["perp", " spot", "", "Futures2", "x"])
def test_binance_vision_market_refused(market):
    with pytest.raises(ValueError) as e:
        ta.BinanceVision(market)
    shown = '"' + market.lower() + '"'
    assert str(e.value) == f"market must be 'spot' or 'futures' (got {shown})"


@pytest.mark.parametrize("market", ["spot", "SPOT", "futures", "FUTURES", "um", "Um"])
def test_binance_vision_market_accepted(market):
    ta.BinanceVision(market)


FETCH_SIG = '(self, /, symbol, freq="1d", since="2020-01-01", until=None, *, output="polars")'
SURFACE = [
    (ta.fetch, 'fetch(provider, symbol, freq="1d", since="2020-01-01", until=None, output="polars")',
     "Fetch a series from a named provider and return a DataFrame."),
    (ta.tickers, "tickers(provider)", "Every symbol a named provider exposes, sorted."),
    (ta.Binance, "Binance(base_url=None)", "A Binance klines client."),
    (ta.Okx, "Okx(base_url=None)", "An OKX candlesticks client (spot)."),
    (ta.Kraken, "Kraken(base_url=None)", "A Kraken spot OHLC client."),
    (ta.Coinbase, "Coinbase(base_url=None)", "A Coinbase Advanced Trade candles client (spot)."),
    (ta.Yahoo, "Yahoo(*, adjusted=True, base_url=None, user_agent=None)",
     "A Yahoo Finance chart-API client (stocks, ETFs, indices, FX)."),
    (ta.CoinGecko, "CoinGecko(*, api_key=None, vs_currency=None, base_url=None, user_agent=None)",
     "A CoinGecko client — market-cap / volume / supply columns, **no OHLCV**."),
    (ta.BinanceVision, 'BinanceVision(market="spot", *, base_url=None)',
     "Binance's public historical archive as a candle provider."),
    (ta.Binance.fetch, "fetch" + FETCH_SIG.replace("(self, /, ", "($self, "), "Fetch OHLCV candles for one `(symbol, freq)` window."),
    (ta.CoinGecko.fetch, "fetch" + FETCH_SIG.replace("(self, /, ", "($self, "), "Fetch overlay columns for one `(symbol, freq)` window."),
    (ta.BinanceVision.fetch, "fetch" + FETCH_SIG.replace("(self, /, ", "($self, "), "Fetch one `(symbol, freq)` window from the archive."),
    (ta.Binance.tickers, "tickers($self)", "Every spot symbol currently trading, sorted"),
    (ta.Okx.tickers, "tickers($self)", "Every spot instrument id OKX currently lists"),
    (ta.Kraken.tickers, "tickers($self)", "Every tradable pair name Kraken currently lists, sorted."),
    (ta.Coinbase.tickers, "tickers($self)", "Every spot product id Coinbase currently lists as online + tradable, sorted."),
    (ta.CoinGecko.tickers, "tickers($self)", "Every coin id CoinGecko exposes, sorted"),
    (ta.BinanceVision.tickers, "tickers($self)", "Every symbol currently trading in this client's market, sorted"),
    (ta.Yahoo.tickers, "tickers($self)", "Always raises `FetchError`."),
]


@pytest.mark.parametrize("obj, signature, opening", SURFACE, ids=[s[1].split("(")[0] + str(i) for i, s in enumerate(SURFACE)])
def test_surface(obj, signature, opening):
    doc = obj.__doc__
    assert doc.startswith(opening)
    name = signature.split("(")[0]
    text = obj.__text_signature__
    assert name + text == signature or (text.startswith("($self") and signature == name + text)
    inspect.signature(obj)


def test_classes_are_plain():
    for cls in (ta.Binance, ta.Okx, ta.Kraken, ta.Coinbase, ta.Yahoo, ta.CoinGecko, ta.BinanceVision):
        assert cls.__bases__ == (object,) and cls.__module__ == "kavora"
        assert sorted(k for k in vars(cls) if not k.startswith("__")) == ["fetch", "tickers"]
    key = "sekrit-key-123"
    g = ta.CoinGecko(api_key=key)
    assert key not in repr(g) and repr(g).startswith("<kavora.CoinGecko object at")
    with pytest.raises(AttributeError):
        g.api_key  # noqa: B018


def test_yahoo_tickers_always_fetch_error():
    for call in (ta.Yahoo().tickers, lambda: ta.tickers("yfinance")):
        with pytest.raises(ta.FetchError) as e:
            call()
        assert str(e.value) == "yfinance does not support ticker enumeration" and isinstance(e.value, ValueError)


def test_timeout_variables(monkeypatch):
    for name in ("KAVORA_CONNECT_TIMEOUT", "KAVORA_READ_TIMEOUT"):
        for bad in ("abc", "0", "-1", "nan", "1e9"):
            monkeypatch.setenv(name, bad)
            for call in (ta.Binance, lambda: ta.tickers("binance"), lambda: ta.fetch("binance", "X")):
                with pytest.raises(ValueError) as e:
                    call()
                assert name in str(e.value)
        monkeypatch.setenv(name, "2.5")
        ta.Binance()


def test_data_hosts_returns_the_previous_mapping():
    before = T.data_hosts({"binance": "http://127.0.0.1:1"})
    try:
        assert T.data_hosts({"binance": "http://127.0.0.1:2", "binance-vision:exchange-info": "http://127.0.0.1:3/info"}) == {
            "binance": "http://127.0.0.1:1"}
        with pytest.raises(ValueError, match="unknown key"):
            T.data_hosts({"nope": "x"})
    finally:
        T.data_hosts(before)
