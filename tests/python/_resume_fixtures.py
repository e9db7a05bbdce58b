"""Documents, bars and helpers shared by the resumable-run tests."""
import kavora as ta

CROSS = "ma_crossover: {root: X, fast: 3, slow: 8}"
STOPPED = "root: X\nlong: {enter: !gt {lhs: !close, rhs: 0}, stop_loss: !sub {lhs: !close, rhs: 3}}"
DAY_MS = 86_400_000
T0 = 1_704_067_200_000  # 2024-01-01 UTC


def load(text, **params):
    return ta.load_spec(text, params=params or None)


def walk(n, seed):
    p, s, closes = 100.0, seed, []
    for _ in range(n):
        s = (s * 6364136223846793005 + 1442695040888963407) % 2**64
        p += ((s >> 11) / 2**53 - 0.5) * 4.0
        closes.append(p)
    return closes


def bars(n, symbols=("X",), timed=True, start_day=0):
    """n daily snapshots, one walk per symbol."""
    columns = [walk(n, 5 + i) for i in range(len(symbols))]
    out = []
    for i in range(n):
        snap = {}
        for sym, closes in zip(symbols, columns):
            c = closes[i]
            candle = ta.Candle(c, c + 1.0, c - 1.0, c, 1000.0)
            snap[sym] = ta.Atom(candle, time=T0 + (start_day + i) * DAY_MS) if timed else ta.Atom(candle)
        out.append(snap)
    return out


def fill_rows(report):
    return [(f.bar, f.order.symbol, f.order.side, f.order.units, f.order.price) for f in report.fills]
