#!/usr/bin/env python3
"""Attach computed columns to every bar: a 20-bar SMA, a z-score of the close
and a trend flag, written as expressions of the strategy language, computed
once over the sample bars and read back like any provider column.

    python examples/overlays.py [path/to/bars.csv]
"""
import pathlib
import sys

import kavora as ta
from quickstart import DEFAULT_CSV, load_bars

COLUMNS = """
sma20: !sma { period: 20 }
z20: !zscore { period: 20 }
uptrend: !gt { lhs: !close, rhs: !sma { period: 20 } }
"""


def main(path):
    bars = load_bars(path)
    schema, augmented = ta.compute_overlays(bars, COLUMNS)
    print(f"{len(augmented)} bars, columns {schema.keys()}")

    # Readers bind to the schema the call returned.
    sma20, z20 = ta.get_real(schema, "sma20"), ta.get_real(schema, "z20")
    uptrend = ta.get_bool(schema, "uptrend")
    rows = [(sma20.update(a), z20.update(a), uptrend.update(a), a.candle.close) for a in augmented]

    print(f"{'bar':>5} {'close':>9} {'sma20':>9} {'z20':>7} uptrend")
    for i in range(len(rows) - 5, len(rows)):
        s, z, up, close = rows[i]
        print(f"{i:>5} {close:>9.2f} {s:>9.2f} {z:>7.2f} {'yes' if up else 'no'}")
    warm = [r for r in rows if r[0] is not None]
    share = sum(1 for r in warm if r[2]) / len(warm)
    print(f"first value on bar {len(rows) - len(warm)}; above its SMA on {share:.1%} of the bars since")


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_CSV)
