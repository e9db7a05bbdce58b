"""The seeded series every fake serves, each in its own shape: the bars of
Binance's fake (same seed, start, count, gap rate and series symbol), so one
configuration gives the same times and OHLCV from every provider.

A bar is (open time ms, open, high, low, close, volume) as texts of 8
decimals; float(text) is the value every client reads back.
Configuration shared by these fakes: strays (true: each answer also holds
the bar before the asked window and the one at its end, and the window's
first bar twice; OKX's repeat is of the page's newest bar, first as the row
still forming, as in its own documented example).
"""
import json
import urllib.parse

from tests.fakes.binance import BinanceFake, strayed  # noqa: F401 (the fakes take it from here)

# Interval widths in ms by the series key (Binance's tokens).
WIDTHS = {"1m": 60_000, "5m": 300_000, "15m": 900_000, "30m": 1_800_000, "1h": 3_600_000, "2h": 7_200_000,
          "4h": 14_400_000, "6h": 21_600_000, "12h": 43_200_000, "1d": 86_400_000, "3d": 259_200_000}


class SeriesFake:
    """Base of the REST fakes: configuration and the shared bars."""

    series_symbol = "BTCUSDT"

    def __init__(self, **cfg):
        self._gen = BinanceFake()
        self._bars = {}
        self.configure(cfg)

    def configure(self, cfg):
        gen_cfg = {k: cfg[k] for k in ("seed", "start", "count", "gap_rate") if k in cfg}
        if gen_cfg:
            self._gen.configure(gen_cfg)
        if "series_symbol" in cfg:
            self.series_symbol = cfg["series_symbol"]
        self.strays = cfg.get("strays", getattr(self, "strays", False))
        self._bars = {}
        self.own_configure(cfg)

    def own_configure(self, cfg):
        pass

    def bars(self, key):
        """The bars of the series at the interval of that key, ascending."""
        if key not in self._bars:
            times, rows = self._gen.series(self.series_symbol, key)
            out = []
            for row in rows:
                r = json.loads(row)
                out.append((r[0], r[1], r[2], r[3], r[4], r[5]))
            self._bars[key] = out
        return self._bars[key]

    def info(self, q):
        bars = self.bars(q.get("interval", "1m"))
        return {"times": [b[0] for b in bars], "closes": [float(b[4]) for b in bars],
                "bars": [[b[0]] + [float(x) for x in b[1:]] for b in bars]}

    def empty_reply(self, req):
        """The answer of an empty page, in the service's own shape."""
        raise NotImplementedError

    def spoil(self, reply, value="oops"):
        """The answer with one value of its middle row replaced by `value`
        (by default one that does not read)."""
        raise NotImplementedError


def query_pairs(req):
    return urllib.parse.parse_qsl(req.query, keep_blank_values=True)


def query_keys(req):
    return [k for k, _ in query_pairs(req)]


def header(req, name):
    for k, v in req.headers:
        if k.lower() == name.lower():
            return v
    return None


def dumps(obj):
    return json.dumps(obj, separators=(",", ":")).encode()
