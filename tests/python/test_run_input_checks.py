"""What a run checks of its input before it trades, and tells after it: the
times of frames and dicts of columns, candles that do not hold together,
columns left out, and protective levels armed on the wrong side of the fill
that opened their position."""
import pathlib
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import kavora as ta

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = pd.read_csv(ROOT / "examples" / "data" / "sample_daily.csv")
SYM = "SAMPLE"
FUNDS = 10_000.0
# ma_crossover(SAMPLE, 10, 20) over the sample, in order, as it ran before the checks.
IN_ORDER_FILLS, IN_ORDER_EQUITY = 30, 11908.05807986509
SHUFFLE = np.random.default_rng(7).permutation(len(SAMPLE))
WRONG_SIDE_TAIL = (": a long's stop lies below its fill and its take-profit above, a short's the other way round; "
                   "the level acts as given. Levels are prices, not fractions of the fill.")


def report_key(r):
    fills = [(f.bar, f.order.symbol, f.order.side, f.order.units, f.order.price, f.order.kind) for f in r.fills]
    return fills, r.equity_array.tobytes(), r.initial_equity, r.ruin_bar, len(r.rejections)


def text_times(ms):
    return [t.strftime("%Y-%m-%dT%H:%M:%SZ") for t in pd.to_datetime(ms, unit="ms")]


# The forms a frame of the sample takes: (frame of the rows in `order`, how row i's time shows).
def pandas_frame(order):
    f = SAMPLE.iloc[order].reset_index(drop=True)
    return f, lambda i: str(f["time"][i])


def polars_frame(order):
    pl = pytest.importorskip("polars")
    f = pl.from_pandas(SAMPLE.iloc[order].reset_index(drop=True))
    return f, lambda i: str(f["time"][i])


def dict_of_lists(order):
    f = {k: SAMPLE[k].to_numpy()[order].tolist() for k in SAMPLE.columns}
    return f, lambda i: str(f["time"][i])


def fetched_texts(order):
    # As kavora.fetch lays a series out with output="dict": the times as text.
    f = {k: SAMPLE[k].to_numpy()[order].tolist() for k in SAMPLE.columns}
    f["time"] = text_times(f["time"])
    return f, lambda i: f["time"][i]


def datetime_index(order):
    f = SAMPLE.iloc[order].reset_index(drop=True)
    f = f.set_index(pd.to_datetime(f.pop("time"), unit="ms"))
    return f, lambda i: str(f.index.to_numpy()[i])


FRAMES = {"pandas": pandas_frame, "polars": polars_frame, "dict": dict_of_lists, "fetched texts": fetched_texts,
          "DatetimeIndex": datetime_index}
ORDERS = {"reversed": np.arange(len(SAMPLE))[::-1], "shuffled": SHUFFLE}


def first_backwards(order):
    t = SAMPLE["time"].to_numpy()[order]
    return next(i for i in range(1, len(t)) if t[i] < t[i - 1])


def sample_bars(order=None, times=True):
    rows = SAMPLE if order is None else SAMPLE.iloc[order]
    return [ta.Snapshot({SYM: ta.Atom(ta.Candle(r.open, r.high, r.low, r.close, r.volume), time=int(r.time))
                         if times else ta.Candle(r.open, r.high, r.low, r.close, r.volume)})
            for r in rows.itertuples()]


def fast_slow(s=None):
    close = ta.close(ta.pick(s)) if s is not None else ta.close()
    return ta.sma(close, 10), ta.sma(close, 20)


def multi_asset():
    def enter(s):
        fast, slow = fast_slow(s)
        return fast.crosses_above(slow)

    def leave(s):
        fast, slow = fast_slow(s)
        return fast.crosses_below(slow)

    return ta.MultiAssetStrategy().long_on(enter, leave)


BUILDERS = {
    "PairsStrategy": lambda: ta.PairsStrategy(SYM, SYM),
    "MultiAssetStrategy": multi_asset,
    "BasketStrategy": lambda: ta.BasketStrategy().scored_by(lambda s: ta.close(ta.pick(s)))
    .sized_by(lambda s: ta.value(0.5)).selection(ta.top_bottom(1, 0)),
    "Portfolio": lambda: ta.Portfolio().add("mac", ta.ma_crossover(SYM, 10, 20)),
}


@pytest.mark.parametrize("order", ORDERS.values(), ids=ORDERS.keys())
@pytest.mark.parametrize("form", FRAMES.values(), ids=FRAMES.keys())
def test_frames_whose_times_go_backwards_are_refused_with_the_wallet_untouched(form, order):
    frame, shown = form(order)
    i = first_backwards(order)
    w = ta.PaperWallet(FUNDS)
    before = w.snapshot_state()
    with pytest.raises(ValueError) as info:
        ta.ma_crossover(SYM, 10, 20).run(w, frame)
    assert str(info.value) == (f"bars out of time order: bar {i} (time {shown(i)}) comes after bar {i - 1} "
                               f"(time {shown(i - 1)}); sort the bars by time before running them")
    assert w.snapshot_state() == before


@pytest.mark.parametrize("form", FRAMES.values(), ids=FRAMES.keys())
def test_frames_in_order_run_as_before_and_a_repeat_warns_once(form):
    order = np.arange(len(SAMPLE))
    frame, _ = form(order)
    plain = {k: SAMPLE[k].tolist() for k in ("open", "high", "low", "close", "volume")}
    builder = ta.ma_crossover(SYM, 10, 20)
    before = builder.run(ta.PaperWallet(FUNDS), plain)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = builder.run(ta.PaperWallet(FUNDS), frame)
    assert report_key(r) == report_key(before)
    assert (len(r.fills), r.equity_curve[-1]) == (IN_ORDER_FILLS, IN_ORDER_EQUITY)
    # One repeated time: row 5 takes row 4's.
    repeated = order.copy()
    repeated[5] = 4
    frame, shown = form(repeated)
    with pytest.warns(RuntimeWarning) as seen:
        builder.run(ta.PaperWallet(FUNDS), frame)
    assert [str(w.message) for w in seen] == [
        f"bar 5 repeats the time {shown(5)} of bar 4 (1 repeated time in all); the bars run in the order given"]


@pytest.mark.parametrize("make", BUILDERS.values(), ids=BUILDERS.keys())
def test_snapshot_builders_check_the_same_times(make):
    builder = make()
    for order in ORDERS.values():
        i = first_backwards(order)
        t = SAMPLE["time"].to_numpy()[order]
        w = ta.PaperWallet(FUNDS)
        before = w.snapshot_state()
        with pytest.raises(ValueError) as info:
            builder.run(w, sample_bars(order))
        assert str(info.value) == (f'bars out of time order in "{SYM}": bar {i} (time {t[i]}) comes after bar '
                                   f"{i - 1} (time {t[i - 1]}); sort the bars by time before running them")
        assert w.snapshot_state() == before
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        timed = builder.run(ta.PaperWallet(FUNDS), sample_bars())
    assert report_key(timed) == report_key(builder.run(ta.PaperWallet(FUNDS), sample_bars(times=False)))
    repeated = np.arange(len(SAMPLE))
    repeated[5] = 4
    with pytest.warns(RuntimeWarning) as seen:
        builder.run(ta.PaperWallet(FUNDS), sample_bars(repeated))
    assert [str(w.message) for w in seen] == [
        f'bar 5 repeats the time {SAMPLE["time"][4]} of bar 4 in "{SYM}" (1 repeated time in all); the bars run in '
        f"the order given"]


@pytest.mark.parametrize(
    "times",
    [
        # Fractions and offsets order as instants, not as texts.
        ["2023-11-14T22:13:20Z", "2023-11-14T22:13:20.1Z", "2023-11-14T22:13:20.12Z", "2023-11-14T22:13:21Z"],
        ["2024-01-05T10:00:00+02:00", "2024-01-05T09:00:00Z", "2024-01-05 10:30:00", "2024-01-06"],
        # The bare millisecond count the data API writes outside years 0 to 9999.
        ["-1", "0", "1970-01-01T00:00:00.002Z", "253402300800000"],
    ],
    ids=["fractions", "offsets", "counts"],
)
def test_time_texts_order_as_instants(times):
    frame = {"time": times, "close": [10.0, 11.0, 12.0, 13.0]}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ta.buy_and_hold("X").run(ta.PaperWallet(FUNDS), frame)
    with pytest.raises(ValueError, match=re.escape(f"bar 1 (time {times[0]}) comes after bar 0 (time {times[1]})")):
        ta.buy_and_hold("X").run(ta.PaperWallet(FUNDS), dict(frame, time=[times[1], times[0]] + times[2:]))


def test_times_that_are_no_times_warn_and_a_short_time_column_is_refused():
    w = ta.PaperWallet(FUNDS)
    with pytest.warns(RuntimeWarning) as seen:
        r = ta.buy_and_hold("X").run(w, {"time": ["09:30", "09:31", None], "close": [10.0, 11.0, 12.0]})
    assert [str(x.message) for x in seen] == [
        'bar 0 has the time "09:30", which is not a time: the bars run in row order, their times unchecked (give '
        'times as numbers, date-times or texts such as "2024-01-05T00:00:00Z")']
    assert len(r.equity_curve) == 3
    w = ta.PaperWallet(FUNDS)
    before = w.snapshot_state()
    with pytest.raises(ValueError, match=r"^'time' has length 2 but 'close' has length 3$"):
        ta.buy_and_hold("X").run(w, {"time": [1, 2], "close": [10.0, 11.0, 12.0]})
    assert w.snapshot_state() == before


def test_a_warning_made_an_error_leaves_the_wallet_untouched():
    frame = {"time": [1, 2, 2], "close": [10.0, 11.0, 12.0]}
    w = ta.PaperWallet(FUNDS)
    before = w.snapshot_state()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="bar 2 repeats the time 2 of bar 1"):
            ta.buy_and_hold("X").run(w, frame)
    assert w.snapshot_state() == before
    assert ta.buy_and_hold("X").run(w, {"close": [10.0, 11.0]}).fills


# Candles that do not hold together, on bar 3 of five flat bars at 10.
BROKEN = {
    "high below low": ((10.0, 9.0, 11.0, 10.0), "has a high of 9.0 below its low of 11.0"),
    "open above high": ((12.0, 11.0, 9.0, 10.0), "has an open of 12.0 above its high of 11.0"),
    "close below low": ((10.0, 11.0, 9.0, 8.5), "has a close of 8.5 below its low of 9.0"),
}
ALWAYS_LONG = "root: X\nlong: {enter: !gt {lhs: !close, rhs: 0}}"


def five_candles(broken):
    rows = [(10.0, 10.5, 9.5, 10.0)] * 5
    rows[3] = broken
    return [ta.Candle(o, h, l, c, 1.0) for o, h, l, c in rows]


ROUTES = {
    "frame": lambda cs: ta.buy_and_hold("X").run(
        ta.PaperWallet(FUNDS), {k: [getattr(c, k) for c in cs] for k in ("open", "high", "low", "close", "volume")}),
    "Snapshot list": lambda cs: ta.MultiAssetStrategy().run(
        ta.PaperWallet(FUNDS), [ta.Snapshot({"X": ta.Atom(c, time=i)}) for i, c in enumerate(cs)]),
    "Candle objects": lambda cs: ta.PairsStrategy("X", "X").run(ta.PaperWallet(FUNDS), [{"X": c} for c in cs]),
    "document run": lambda cs: ta.load_spec(ALWAYS_LONG).run(ta.PaperWallet(FUNDS), [{"X": c} for c in cs]),
    "evaluate": lambda cs: ta.load_spec(ALWAYS_LONG).evaluate(ta.PaperWallet(FUNDS), [{"X": c} for c in cs]),
}


@pytest.mark.parametrize("route", ROUTES.values(), ids=ROUTES.keys())
@pytest.mark.parametrize("broken, what", BROKEN.values(), ids=BROKEN.keys())
def test_a_broken_candle_warns_once_naming_its_bar(route, broken, what):
    named = "" if route is ROUTES["frame"] else '("X") '
    with pytest.warns(RuntimeWarning) as seen:
        route(five_candles(broken))
    assert [str(w.message) for w in seen] == [
        f"bar 3 {named}{what} (1 bar has a high below its low, or an open or close outside [low, high]); the bars "
        f"run as given, and an order that would fill outside its bar's range is rejected"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        route(five_candles((10.0, 10.5, 9.5, 10.0)))
        # A candle at the edges of its range holds together.
        route(five_candles((9.5, 10.5, 9.5, 10.5)))


def test_frames_that_leave_out_high_or_low_say_what_they_stand_for():
    no_high = SAMPLE.drop(columns=["high"])
    with pytest.warns(RuntimeWarning) as seen:
        r = ta.ma_crossover(SYM, 10, 20).run(ta.PaperWallet(FUNDS), no_high)
    assert [str(w.message) for w in seen] == [
        "the candles have open and low but no high: each bar's high is taken as its close; so 233 bars have a high "
        "below its low, or an open or close outside [low, high] (the first, bar 2, has an open of 103.24 above its "
        "high of 102.78), and an order that would fill outside its bar's range is rejected"]
    # The run is the one the columns make, as before.
    assert (len(r.fills), round(r.equity_curve[-1], 2), len(r.rejections)) == (15, 6948.0, 8)
    with pytest.warns(RuntimeWarning, match=r"^the candles have open but no high or low: each bar's high and low are "
                                            r"taken as its close; so "):
        ta.buy_and_hold("X").run(ta.PaperWallet(FUNDS), {"open": [10.0, 11.0], "close": [10.5, 10.5]})
    with pytest.warns(RuntimeWarning) as seen:
        ta.buy_and_hold("X").run(ta.PaperWallet(FUNDS), {"high": [11.0, 11.0], "close": [10.5, 10.5]})
    assert [str(w.message) for w in seen] == [
        "the candles have high but no open or low: each bar's open and low are taken as its close"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ta.buy_and_hold("X").run(ta.PaperWallet(FUNDS), {"close": [10.0, 11.0], "volume": [1.0, 1.0]})


def level_document(side, key, factor):
    enter, leave = ("crosses_above", "crosses_below") if side == "long" else ("crosses_below", "crosses_above")
    return (f"root: {SYM}\n{side}:\n"
            f"  enter: !{enter} {{lhs: !sma {{period: 10}}, rhs: !sma {{period: 20}}}}\n"
            f"  exit: !{leave} {{lhs: !sma {{period: 10}}, rhs: !sma {{period: 20}}}}\n"
            f"  {key}: !mul {{lhs: !entry, rhs: {factor}}}\n")


WRONG_SIDE = [("long", "stop_loss", 1.02), ("long", "take_profit", 0.98), ("short", "stop_loss", 0.98),
              ("short", "take_profit", 1.02)]
RIGHT_SIDE = [("long", "stop_loss", 0.98), ("long", "take_profit", 1.02), ("short", "stop_loss", 1.02),
              ("short", "take_profit", 0.98)]


@pytest.mark.parametrize("side, key, factor", WRONG_SIDE)
def test_a_level_on_the_wrong_side_of_its_entry_fill_warns_once(side, key, factor):
    spec = ta.load_spec(level_document(side, key, factor))
    with pytest.warns(RuntimeWarning) as seen:
        r = spec.run(ta.PaperWallet(FUNDS), sample_bars())
    entry = r.fills[0]
    kind = "stop-loss" if key == "stop_loss" else "take-profit"
    assert len(seen) == 1
    message = str(seen[0].message)
    assert message.startswith(f'bar {entry.bar} armed the {side} {kind} of "SAMPLE" at {entry.order.price * factor}, '
                              f"on the wrong side of its entry fill at {entry.order.price} (")
    assert message.endswith(WRONG_SIDE_TAIL)
    # The level acts as given: it fills on the next bar.
    assert (r.fills[1].bar, r.fills[1].order.kind) == (entry.bar + 1, key.replace("_loss", ""))


def test_a_long_stop_above_its_entry_fill_names_the_bar_and_both_prices():
    spec = ta.load_spec(level_document("long", "stop_loss", 1.02))
    bars = sample_bars()
    warned = ('bar 40 armed the long stop-loss of "SAMPLE" at 106.3044, on the wrong side of its entry fill at '
              "104.22 (13 positions with such a level in all)")
    with pytest.warns(RuntimeWarning) as seen:
        r = spec.run(ta.PaperWallet(FUNDS), bars)
    assert [str(w.message) for w in seen] == [warned + WRONG_SIDE_TAIL]
    assert [(f.bar, f.order.price, f.order.kind) for f in r.fills[:2]] == [(40, 104.22, "market"),
                                                                          (41, 106.3044, "stop")]
    beside = ta.PaperWallet(FUNDS)
    beside.update("OTHER", ta.Candle(1.0, 1.0, 1.0, 1.0, 1.0))
    beside.set_position("OTHER", 1.0)
    beside.update("OTHER", ta.Candle(1.0, 1.0, 1.0, 1.0, 1.0))
    # Beside a holding of the user's own the run trades a sleeve: judged the same.
    for again in (lambda: spec.evaluate(ta.PaperWallet(FUNDS), bars),
                  lambda: spec.run_resumable(ta.PaperWallet(FUNDS), bars), lambda: spec.run(beside, bars)):
        with pytest.warns(RuntimeWarning, match=re.escape(warned)):
            again()
    # Made an error, it is raised after the run; the wallet holds the run and is free again.
    w = ta.PaperWallet(FUNDS)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=re.escape(warned)):
            spec.run(w, bars)
    assert w.equity == r.equity_curve[-1]
    assert w.snapshot_state() and w.positions() == ({SYM: r.fills[-1].order.units} if len(r.fills) % 2 else {})


@pytest.mark.parametrize("side, key, factor", RIGHT_SIDE)
def test_a_level_on_the_right_side_runs_without_a_word(side, key, factor):
    spec = ta.load_spec(level_document(side, key, factor))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = spec.run(ta.PaperWallet(FUNDS), sample_bars())
        spec.evaluate(ta.PaperWallet(FUNDS), sample_bars())
    assert any(f.order.kind != "market" for f in r.fills)


# Daily GOOG bars as a yfinance CSV, ccxt or polars lays them out: the time
# column goes by `Date`, `timestamp`, `date` or `DATE`.
def goog():
    return pytest.importorskip("backtesting.test").GOOG.reset_index(names="Date")


def goog_ms(g):
    return ((g["Date"] - pd.Timestamp("1970-01-01")) // pd.Timedelta("1ms")).astype("int64")


def goog_forms(g):
    """(frame, its time column) per form; rows picked with `take`."""
    pl = pytest.importorskip("polars")
    ohlcv = g.drop(columns="Date")
    as_dict = {**{k: ohlcv[k].tolist() for k in ohlcv.columns}, "DateTime": g["Date"].tolist()}
    return {
        "Date datetime64": (g, "Date"),
        "Date text": (g.assign(Date=g["Date"].dt.strftime("%Y-%m-%d")), "Date"),
        "timestamp": (ohlcv.assign(timestamp=goog_ms(g)), "timestamp"),
        "polars date": (pl.from_pandas(g.rename(columns={"Date": "date"})).with_columns(pl.col("date").cast(pl.Date)),
                        "date"),
        "polars DATE": (pl.from_pandas(g.rename(columns={"Date": "DATE"})), "DATE"),
        "dict DateTime": (as_dict, "DateTime"),
    }


def take(frame, rows):
    if isinstance(frame, dict):
        return {k: [v[j] for j in rows] for k, v in frame.items()}
    if isinstance(frame, pd.DataFrame):
        return frame.iloc[rows].reset_index(drop=True)
    return frame[rows]


def test_time_columns_under_other_names_are_checked_as_time_is():
    g = goog()
    order = np.random.default_rng(11).permutation(len(g))
    i = next(k for k in range(1, len(order)) if order[k] < order[k - 1])
    plain = {k: g[k].tolist() for k in ("Open", "High", "Low", "Close", "Volume")}
    expected = report_key(ta.ma_crossover("GOOG", 10, 20).run(ta.PaperWallet(FUNDS), plain))
    for name, (frame, column) in goog_forms(g).items():
        shuffled = take(frame, order)
        shown = [str(x) for x in (shuffled[column] if isinstance(shuffled, dict) else shuffled[column].to_numpy())]
        w = ta.PaperWallet(FUNDS)
        before = w.snapshot_state()
        with pytest.raises(ValueError) as info:
            ta.ma_crossover("GOOG", 10, 20).run(w, shuffled)
        assert str(info.value) == (f"bars out of time order: bar {i} (time {shown[i]}) comes after bar {i - 1} "
                                   f"(time {shown[i - 1]}); sort the bars by time before running them"), name
        assert w.snapshot_state() == before
        # In order, the run is the one the bare columns make.
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert report_key(ta.ma_crossover("GOOG", 10, 20).run(ta.PaperWallet(FUNDS), frame)) == expected, name


@pytest.mark.parametrize("scale, unit, where, note", [
    (1e-3, "seconds", "before 1971", "seconds \u00d7 1000"),
    (1e3, "microseconds", "after 2200", "microseconds \u00f7 1000"),
    (1e6, "nanoseconds", "after 2200", "nanoseconds \u00f7 1000000"),
])
def test_integer_times_in_another_unit_warn_once_naming_it(scale, unit, where, note):
    g = goog()
    ms = goog_ms(g)
    times = (ms // 1000 if scale < 1 else ms * int(scale)).astype("int64")
    for frame in (g.drop(columns="Date").assign(timestamp=times),
                  {"timestamp": times.tolist(), "close": g["Close"].tolist()}):
        with pytest.warns(RuntimeWarning) as seen:
            ta.ma_crossover("GOOG", 10, 20).run(ta.PaperWallet(FUNDS), frame)
        assert [str(w.message) for w in seen] == [
            f"the integer times of 'timestamp' fall {where} read as milliseconds (bar 0: {times[0]}); they look like "
            f"{unit}: give times as milliseconds since 1970 ({note}), as date-times or as texts"]
    # Milliseconds, bar counts and date-times say nothing.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for quiet in (ms, np.arange(len(g)), g["Date"]):
            ta.ma_crossover("GOOG", 10, 20).run(ta.PaperWallet(FUNDS), g.drop(columns="Date").assign(timestamp=quiet))


def test_bars_of_several_symbols_checked_once_are_judged_again_after_a_push():
    # A list of wide bars runs twice without a word; a broken candle pushed
    # onto one of its bars afterwards is found by the next run, and a bar
    # whose candles were fine is not taken for broken.
    bars = [ta.Snapshot({"X": ta.Candle(10.0, 10.5, 9.5, 10.0, 1.0), "Y": ta.Candle(5.0, 5.5, 4.5, 5.0, 1.0)})
            for _ in range(5)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for _ in range(2):
            ta.MultiAssetStrategy().run(ta.PaperWallet(FUNDS), bars)
    bars[3].push("Z", ta.Atom(ta.Candle(10.0, 9.0, 9.5, 10.0, 1.0)))
    with pytest.warns(RuntimeWarning) as seen:
        ta.MultiAssetStrategy().run(ta.PaperWallet(FUNDS), bars)
    assert [str(w.message) for w in seen] == [
        'bar 3 ("Z") has a high of 9.0 below its low of 9.5 (1 bar has a high below its low, or an open or close '
        "outside [low, high]); the bars run as given, and an order that would fill outside its bar's range is rejected"]
    bars[3] = ta.Snapshot({"X": ta.Candle(10.0, 10.5, 9.5, 10.0, 1.0), "Y": ta.Candle(5.0, 5.5, 4.5, 5.0, 1.0)})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ta.MultiAssetStrategy().run(ta.PaperWallet(FUNDS), bars)
