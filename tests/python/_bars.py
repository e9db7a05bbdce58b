"""Multi-symbol bars for the strategy runs: flat candles (open = high = low =
close) keyed by symbol, one dict per bar."""
import kavora as ta


def flat(x):
    return ta.Candle(x, x, x, x, 1.0)


def snapshots(**series):
    """One dict per bar from equal-length price lists, one per symbol; a None
    price leaves the symbol out of that bar."""
    n = len(next(iter(series.values())))
    return [{s: flat(v[i]) for s, v in series.items() if v[i] is not None} for i in range(n)]


def fill_rows(report):
    return [(f.bar, f.order.symbol, f.order.side, round(f.order.units, 9), f.order.price) for f in report.fills]


def report_key(r):
    return (r.equity_curve, r.initial_equity, fill_rows(r), r.ruin_bar, len(r.rejections))
