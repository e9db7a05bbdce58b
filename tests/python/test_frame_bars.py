"""Snapshot.from_frames: frames of candle columns into the bars a run reads,
and the per-row constructors it stands beside."""
import datetime as dt
import gc
import inspect

import numpy as np
import pandas as pd
import polars as pl
import pytest

import kavora as ta
from _notes import noted

SMA = """root: BTC
long:
  enter: !crosses_above { lhs: !sma { period: 3 }, rhs: !sma { period: 5 } }
  exit: !crosses_below { lhs: !sma { period: 3 }, rhs: !sma { period: 5 } }
"""
T0 = 1_700_000_000_000


def walk(n, seed=3):
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, n)))
    return pd.DataFrame({"time": T0 + 60_000 * np.arange(n), "open": close * 1.001, "high": close * 1.01,
                         "low": close * 0.99, "close": close, "volume": rng.uniform(1.0, 2.0, n)})


def entries(bar):
    return [(k.symbol, k.stream, a.candle.open, a.candle.high, a.candle.low, a.candle.close, a.candle.volume, a.time)
            for k, a in bar.items()]


def test_rows_become_the_bars_the_per_row_way_makes():
    frame = walk(200)
    bars = ta.Snapshot.from_frames({"BTC": frame})
    by_row = [ta.Snapshot({"BTC": ta.Atom(ta.Candle(r.open, r.high, r.low, r.close, r.volume), time=int(r.time))})
              for r in frame.itertuples()]
    assert [entries(b) for b in bars] == [entries(b) for b in by_row]
    assert all(type(b) is ta.Snapshot for b in bars)
    spec = ta.load_spec(SMA)
    ours, theirs = spec.run(ta.PaperWallet(1e4), bars), spec.run(ta.PaperWallet(1e4), by_row)
    assert ours.equity_curve == theirs.equity_curve and len(ours.fills) > 4
    assert [repr(f) for f in ours.fills] == [repr(f) for f in theirs.fills]


def test_several_frames_give_one_entry_each_in_the_given_order():
    a = pd.DataFrame({"Close": [1.0, 2.0], "Open": [0.5, 1.5], "time": [10, 20]})
    b = {"close": [7.0, 8.0], "volume": [3, 4]}                  # a dict of columns, no time
    c = pl.DataFrame({"close": [5.0, 6.0], "high": [9.0, 9.5], "low": [4.0, 4.5], "open": [5.0, 6.0]})
    bars = ta.Snapshot.from_frames({"ETH": a, ("BTC", "1h"): b, ta.Selector("SOL"): c})
    assert [entries(x) for x in bars] == [
        [("ETH", None, 0.5, 1.0, 1.0, 1.0, 0.0, 10), ("BTC", "1h", 7.0, 7.0, 7.0, 7.0, 3.0, None),
         ("SOL", None, 5.0, 9.0, 4.0, 5.0, 0.0, None)],
        [("ETH", None, 1.5, 2.0, 2.0, 2.0, 0.0, 20), ("BTC", "1h", 8.0, 8.0, 8.0, 8.0, 4.0, None),
         ("SOL", None, 6.0, 9.5, 4.5, 6.0, 0.0, None)],
    ]
    assert ta.Snapshot.from_frames({}) == [] and ta.Snapshot.from_frames({"X": {"close": []}}) == []


def framed(times):
    return pd.DataFrame({"close": [1.0, 2.0], "time": times})


D5, D6 = 1_704_412_800_000, 1_704_499_200_000


@pytest.mark.parametrize("frame, ms", [
    (framed([T0, T0 + 1]), [T0, T0 + 1]),                                     # numbers are milliseconds
    (framed([-1.5, 1.9]), [-2, 1]),                                            # rounded down
    (framed(np.array([-1, T0 * 1_000_000 + 999_999], dtype="datetime64[ns]")), [-1, T0]),
    (framed(np.array(["2024-01-05", "2024-01-06"], dtype="datetime64[D]")), [D5, D6]),
    ({"close": [1.0, 2.0], "time": np.array([3, 4], dtype="datetime64[2s]")}, [6_000, 8_000]),
    (framed(["2024-01-05 00:00:01.5+01:00", "2024-01-05T00:00:00Z"]), [D5 - 3_600_000 + 1_500, D5]),
    (framed([dt.datetime(2024, 1, 5, tzinfo=dt.timezone.utc), dt.date(2024, 1, 6)]), [D5, D6]),
    (pd.DataFrame({"close": [1.0, 2.0]}, index=pd.to_datetime(["2024-01-05", "2024-01-06"])), [D5, D6]),
    (pl.DataFrame({"close": [1.0, 2.0], "time": [dt.datetime(2024, 1, 5), dt.datetime(2024, 1, 6)]}), [D5, D6]),
    (pl.DataFrame({"close": [1.0, 2.0], "time": ["2024-01-05T00:00:00Z", "2024-01-06T00:00:00Z"]}), [D5, D6]),
])
def test_times_in_milliseconds(frame, ms):
    assert [b["A"].time for b in ta.Snapshot.from_frames({"A": frame})] == ms


@pytest.mark.parametrize("frames, exc, message, note", [
    ([], TypeError, "Snapshot.from_frames: expected a dict of symbol to frame (a DataFrame or a dict of OHLCV columns)",
     None),
    ({"A": {"close": [1.0, 2.0]}, "B": {"close": [1.0]}}, ValueError,
     "the frame of 'B' has 1 rows but the frame of 'A' has 2", None),
    ({"A": {"open": [1.0]}}, ValueError, "a DataFrame/dict passed to feed() must have a 'close' column", "A"),
    ({("A", "1h"): [1.0]}, TypeError, "this indicator consumes candles: pass a DataFrame or dict with OHLCV columns. "
     "To compute over a bare numeric series, root the indicator at identity().", 'Selector(symbol="A", stream="1h")'),
    ({5: {"close": [1.0]}}, TypeError, "Snapshot keys must be a Selector, a str (symbol), a Frequency, or a (symbol, "
     "stream) tuple", None),
    ({"A": {"close": [1.0, 2.0], "time": [1, "soon"]}}, ValueError,
     "bar 1 has the time \"soon\", which is not a time (give times as numbers, date-times or texts such as "
     "\"2024-01-05T00:00:00Z\")", "A"),
    ({"A": {"close": [1.0], "time": np.array(["NaT"], dtype="datetime64[ns]")}}, ValueError,
     "bar 0 has the time \"NaT\", which is not a time", "A"),
    ({"A": {"close": [1.0], "time": np.array([1], dtype="datetime64[M]")}}, ValueError,
     "times in the unit \"<M8[M]\" cannot be read as milliseconds", "A"),
    ({"A": {"close": [1.0], "time": [1, 2]}}, ValueError, "'time' has length 2 but 'close' has length 1", "A"),
    ({"A": {"close": [1.0, 2.0], "time": [5, 6]}, "B": {"close": [1.0, 2.0, 3.0], "time": [5, 7, 6]}}, ValueError,
     "bars out of time order in 'B': bar 2 (time 6) comes after bar 1 (time 7); sort the bars by time before running "
     "them", "B"),
    ({"A": pd.DataFrame({"close": [1.0, 2.0]}, index=pd.to_datetime(["2024-01-05", "2024-01-05"]))}, ValueError,
     f"bar 1 repeats the time {D5} of bar 0 in 'A'; a frame gives one row per time, so that the frames line up by "
     "their times", "A"),
    ({"A": {"close": [1.0, 2.0], "time": [5, 6]}, "B": {"close": [1.0, 2.0], "time": [5, 7]},
      "C": {"close": [1.0, 2.0]}}, ValueError,
     "the frames of 'A' and 'B' have different times, and the frame of 'C' has none to line it up by: give every "
     "frame a time column (or a DatetimeIndex) to align the frames by time, or none to pair them by row", None),
    ({"A": pl.LazyFrame({"close": [1.0]})}, TypeError,
     "a polars LazyFrame holds no rows until it is collected: call .collect() on it and pass the DataFrame", "A"),
    ({"A": {"close": pl.Series([1.0, None])}}, TypeError,
     "'close' must be a 1-D sequence of numbers (list, NumPy array, or pandas Series): row 1 holds a missing value "
     "(null)", "A"),
])
def test_refusals(frames, exc, message, note):
    with pytest.raises(exc) as e:
        ta.Snapshot.from_frames(frames)
    assert str(e.value).startswith(message)
    assert noted(e.value, note) if note else not getattr(e.value, "__notes__", None)


HOUR = 3_600_000
JAN1 = 1_704_067_200_000          # 2024-01-01 00:00 UTC; row 150 is 2024-01-07 06:00
PAIRS = """
left: BTCUSDT
right: ETHUSDT
long_spread: {enter: !lt {lhs: !zscore {source: !div {lhs: !close {source: !pick {symbol: BTCUSDT}},
    rhs: !close {source: !pick {symbol: ETHUSDT}}}, period: 20}, rhs: -1}, exit: !gt {lhs: !zscore {source: !div {
    lhs: !close {source: !pick {symbol: BTCUSDT}}, rhs: !close {source: !pick {symbol: ETHUSDT}}}, period: 20},
    rhs: 0}}
"""


def hourly(times, seed):
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, len(times))))
    return pd.DataFrame({"time": times, "open": close, "high": close * 1.002, "low": close * 0.998, "close": close,
                         "volume": 1.0})


def test_frames_with_times_line_up_on_them():
    # Equal lengths; ETH lacks 06:00 on the 7th and has one more hour at the end.
    btc_times = JAN1 + HOUR * np.arange(300)
    eth_times = np.concatenate([btc_times[:150], btc_times[151:], [btc_times[-1] + HOUR]])
    btc, eth = hourly(btc_times, 1), hourly(eth_times, 2)
    bars = ta.Snapshot.from_frames({"BTCUSDT": btc, "ETHUSDT": eth})
    assert len(bars) == 301 and sum(len(b) == 2 for b in bars) == 299
    assert all(len({a.time for _, a in b.items()}) == 1 for b in bars)
    assert [k.symbol for k in bars[150].keys()] == ["BTCUSDT"] and bars[150]["BTCUSDT"].time == 1_704_607_200_000
    assert [k.symbol for k in bars[-1].keys()] == ["ETHUSDT"]
    assert [b.keys()[0].symbol for b in bars] == ["BTCUSDT"] * 300 + ["ETHUSDT"]   # the frames' order
    # The same bars by hand: one per distinct time, each symbol where it has a row.
    rows = {}
    for sym, frame in (("BTCUSDT", btc), ("ETHUSDT", eth)):
        for r in frame.itertuples():
            rows.setdefault(int(r.time), {})[sym] = ta.Atom(ta.Candle(r.open, r.high, r.low, r.close, r.volume),
                                                           time=int(r.time))
    by_hand = [ta.Snapshot(rows[t]) for t in sorted(rows)]
    assert [entries(b) for b in bars] == [entries(b) for b in by_hand]
    spec = ta.load_spec(PAIRS)
    ours, theirs = spec.run(ta.PaperWallet(1e4), bars), spec.run(ta.PaperWallet(1e4), by_hand)
    assert len(ours.fills) > 4 and ours.equity_curve == theirs.equity_curve
    assert [repr(f) for f in ours.fills] == [repr(f) for f in theirs.fills]
    # Frames of one set of times still pair by row, and times of any form align.
    assert len(ta.Snapshot.from_frames({"A": btc, "B": hourly(btc_times, 3)})) == 300
    dated = {"A": eth.set_index(pd.to_datetime(eth.time, unit="ms")).drop(columns="time"), "B": btc}
    assert [entries(b) for b in ta.Snapshot.from_frames(dated)] == [
        entries(b) for b in ta.Snapshot.from_frames({"A": eth, "B": btc})]


def test_signature_and_keyword():
    assert ta.Snapshot.from_frames.__text_signature__ == "($type, frames)"
    assert str(inspect.signature(ta.Snapshot.from_frames)) == "(frames)"
    assert len(ta.Snapshot.from_frames(frames={"A": {"close": [1.0]}})) == 1


def test_constructors_called_and_through_new_agree():
    # A call reads its arguments in place; Class.__new__ goes the generic way.
    c = ta.Candle(1, 2.5, 0.5, 2, volume=3)
    assert repr(ta.Candle.__new__(ta.Candle, 1, 2.5, 0.5, 2, 3)) == repr(c)
    atom = ta.Atom(c, time=7)
    assert repr(ta.Atom.__new__(ta.Atom, c, None, 7)) == repr(atom)
    assert ta.Snapshot.__new__(ta.Snapshot, {"A": atom}).keys() == ta.Snapshot({"A": atom}).keys() == ["A"]
    for call in (ta.Candle, lambda *a: ta.Candle.__new__(ta.Candle, *a)):
        with pytest.raises(TypeError, match=r"Candle\(\) missing 1 required positional argument: 'volume'"):
            call(1, 2, 3, 4)
        with pytest.raises(TypeError) as e:
            call(1, 2, "x", 4, 5)
        assert noted(e.value, "low")


def test_str_keys_met_again_name_their_own_symbol():
    c = ta.Candle(1, 1, 1, 1, 1)

    class Key(str):
        pass

    keys = ["BTC", "".join(["BT", "C"]), "ETH", Key("ETH"), "BTC"]
    bars = [{k: c} for k in keys]
    assert [list(b)[0].symbol for b in map(ta.Snapshot, bars)] == keys
    report = ta.load_spec("long: {enter: !gt {lhs: !close {source: !pick {symbol: ETH}}, rhs: 0}}").run(
        ta.PaperWallet(100.0), bars)
    assert len(report.equity_curve) == 5

    class Finalised(str):
        def __del__(self):
            ta.Snapshot({"OTHER": c})      # makes symbols while the key before it is let go

    ta.Snapshot({Finalised("A"): c})
    assert list(ta.Snapshot({"B": c}))[0].symbol == "B"
    assert [list(b)[0].symbol for b in map(ta.Snapshot, [{Finalised("A"): c}, {"B": c}])] == ["A", "B"]


def test_bars_kept_from_a_long_list_outlive_it_and_stay_their_own():
    # Enough rows that the bars' bodies fill several of the blocks they are
    # laid out in, and bars of several entries beside them.
    frame = walk(30_000)
    bars = ta.Snapshot.from_frames({"BTC": frame})
    wide = ta.Snapshot.from_frames({f"S{k}": frame.iloc[:50] for k in range(40)})
    picks = [0, 11_111, 29_999]
    want = [entries(bars[i]) for i in picks]
    kept = [bars[i] for i in picks] + [wide[7]]
    want_wide = entries(wide[7])
    del bars, wide
    gc.collect()
    ta.Snapshot.from_frames({"BTC": walk(30_000, seed=4)})  # blocks freed and made again
    assert [entries(b) for b in kept[:3]] == want
    assert entries(kept[3]) == want_wide and kept[3]["S39"].candle.close == frame.close[7]
    # Copy-on-write as for any snapshot: a push onto one handle is its own.
    other = ta.Snapshot(kept[0])
    other.push("ETH", ta.Atom(ta.Candle(1.0, 1.0, 1.0, 1.0, 1.0)))
    kept[3]["S0"] = ta.Atom(ta.Candle(2.0, 2.0, 2.0, 2.0, 2.0))
    assert len(other) == 2 and entries(kept[0]) == want[0]
    assert len(kept[3]) == 40 and kept[3].keys()[-1].symbol == "S0" and kept[3]["S0"].candle.close == 2.0
