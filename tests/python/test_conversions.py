"""Frames, dicts, lists and arrays into columns; batch outputs; Python bars
into snapshots."""
import math

import numpy as np
import pandas as pd
import polars as pl
import pytest

import kavora as ta
import kavora._testing as hooks

CANDLES_TE = (
    "this indicator consumes candles: pass a DataFrame or dict with OHLCV columns. To compute over a bare numeric "
    "series, root the indicator at identity()."
)
IDENTITY_TE = (
    "an identity-rooted indicator consumes a 1-D numeric series (list, NumPy array, or pandas/polars Series), not "
    "a DataFrame or dict."
)
NO_CLOSE = "a DataFrame/dict passed to feed() must have a 'close' column"
SNAPSHOT_TE = "this indicator consumes a Snapshot; pass a Snapshot or a dict[str, Atom|Candle]"
ITERABLE_TE = "snapshot-rooted feed(): expected an iterable of Snapshot (or dict) values"
LAZY_TE = "a polars LazyFrame holds no rows until it is collected: call .collect() on it and pass the DataFrame"
ATOM_TE = (
    "this indicator consumes candles; pass a Candle. (For a value-series indicator, root it at identity() and pass "
    "a float.)"
)


def seq_error(name):
    return f"'{name}' must be a 1-D sequence of numbers (list, NumPy array, or pandas Series)"


def missing_error(name, row, marker):
    return (f"{seq_error(name)}: row {row} holds a missing value ({marker}); drop or fill the missing rows first (a "
            "NaN is read as NaN)")


def complex_error(name, why):
    return f"{seq_error(name)}: {why}; pass the real parts (.real) if those are meant"


def ohlcv(candles):
    return [(c.open, c.high, c.low, c.close, c.volume) for c in candles]


# ---- candle columns ----


def test_pandas_frame_with_capitalised_names():
    df = pd.DataFrame({"Close": [1.0, 2.0], "High": [3.0, 4.0], "time": [10, 20]})
    candles, chunks, storage = hooks.candle_columns(df)
    assert ohlcv(candles) == [(1.0, 3.0, 1.0, 1.0, 0.0), (2.0, 4.0, 2.0, 2.0, 0.0)]
    assert storage == {"close": "buffer", "open": None, "high": "buffer", "low": None, "volume": None}


def test_only_upper_case_close():
    candles, _, storage = hooks.candle_columns(pd.DataFrame({"CLOSE": [5.0]}))
    assert ohlcv(candles) == [(5.0, 5.0, 5.0, 5.0, 0.0)]
    assert storage["close"] == "buffer"


def test_full_polars_frame():
    df = pl.DataFrame({"open": [1.0, 2.0], "high": [2.0, 3.0], "low": [0.5, 1.5], "close": [1.5, 2.5], "volume": [10, 20]})
    candles, _, storage = hooks.candle_columns(df)
    assert ohlcv(candles) == [(1.0, 2.0, 0.5, 1.5, 10.0), (2.0, 3.0, 1.5, 2.5, 20.0)]
    assert storage["close"] == "buffer" and storage["volume"] == "owned"


def test_dict_of_lists_and_arrays():
    d = {"close": [1, 2, 3], "open": np.array([1.0, 2.0, 3.0]), "low": np.arange(6.0)[::2], "high": (4, 5, 6)}
    candles, _, storage = hooks.candle_columns(d)
    assert ohlcv(candles) == [(1.0, 4.0, 0.0, 1.0, 0.0), (2.0, 5.0, 2.0, 2.0, 0.0), (3.0, 6.0, 4.0, 3.0, 0.0)]
    assert storage == {"close": "owned", "open": "buffer", "high": "owned", "low": "owned", "volume": None}


def test_nan_passes_through():
    candles, _, _ = hooks.candle_columns({"close": [1.0, math.nan]})
    assert math.isnan(candles[1].close) and candles[1].volume == 0.0


def test_zero_rows():
    assert hooks.candle_columns(pd.DataFrame({"close": pd.Series([], dtype=float)})) == (
        [], [], {"close": "buffer", "open": None, "high": None, "low": None, "volume": None}
    )


@pytest.mark.parametrize("rows, chunks", [(0, []), (1, [1]), (1024, [1024]), (1025, [1024, 1]), (2100, [1024, 1024, 52])])
def test_candle_chunks(rows, chunks):
    candles, got, _ = hooks.candle_columns({"close": np.arange(float(rows))})
    assert got == chunks
    assert [c.close for c in candles] == list(np.arange(float(rows)))


@pytest.mark.parametrize(
    "frame, exc, message",
    [
        ([1.0, 2.0], TypeError, CANDLES_TE),
        (np.array([1.0]), TypeError, CANDLES_TE),
        ({"open": [1.0]}, ValueError, NO_CLOSE),
        (pd.DataFrame({"price": [1.0]}), ValueError, NO_CLOSE),
        (pl.DataFrame({"price": [1.0]}), ValueError, NO_CLOSE),
        ({"close": [1.0, 2.0], "open": [1.0]}, ValueError, "'open' has length 1 but 'close' has length 2"),
        ({"close": [1.0], "volume": [1.0, 2.0]}, ValueError, "'volume' has length 2 but 'close' has length 1"),
        ({"close": [1.0, None]}, TypeError, missing_error("close", 1, "None")),
        ({"Close": ["a", "b"]}, TypeError, seq_error("close")),
        ({"close": [1.0], "high": "x"}, TypeError, seq_error("high")),
        ({"close": 5}, TypeError, seq_error("close")),
        (pd.DataFrame({"close": [1.0, None, "x"]}), TypeError, missing_error("close", 1, "None")),
        (pd.DataFrame({"close": [1.0, "x", None]}), TypeError, seq_error("close")),
        (pl.LazyFrame({"close": [1.0]}), TypeError, LAZY_TE),
    ],
)
def test_candle_column_refusals(frame, exc, message):
    with pytest.raises(exc) as e:
        hooks.candle_columns(frame)
    assert str(e.value) == message


class Boom(Exception):
    pass


class BadColumns:
    @property
    def columns(self):
        raise Boom("columns lookup failed")


def failing_iter():
    yield 1.0
    raise Boom("iterator failed")


def test_caller_exceptions_pass_unchanged():
    with pytest.raises(Boom, match="columns lookup failed"):
        hooks.candle_columns(BadColumns())
    with pytest.raises(Boom, match="columns lookup failed"):
        hooks.series(BadColumns())
    with pytest.raises(Boom, match="iterator failed"):
        hooks.candle_columns({"close": failing_iter()})


class FrameLike:
    """Anything with `columns` is taken for a frame."""

    columns = ["close"]

    def __getitem__(self, key):
        if key == "close":
            return [1.0, 2.0]
        raise KeyError(key)


def test_any_object_with_columns_is_a_frame():
    candles, _, _ = hooks.candle_columns(FrameLike())
    assert [c.close for c in candles] == [1.0, 2.0]


# ---- bare series ----


@pytest.mark.parametrize(
    "values, storage",
    [
        (np.array([1.0, 2.0, 3.0]), "buffer"),
        (np.arange(6.0)[::2], "owned"),
        (np.array([1, 2, 3], dtype=np.int64), "owned"),
        (np.array([1.5, 2.5], dtype=np.float32), "owned"),
        ([1, 2.5, True], "owned"),
        ((1.0, 2.0), "owned"),
        (range(3), "owned"),
        (pd.Series([1.0, 2.0]), "buffer"),
        (pd.Series([1, 2]), "owned"),
        (pl.Series([1.0, 2.0]), "buffer"),
        (pl.Series([1, 2]), "owned"),
        (np.asfortranarray(np.arange(4.0)), "buffer"),
    ],
)
def test_series_storage(values, storage):
    out, _, got = hooks.series(values)
    assert got == storage
    assert list(np.asarray(out, dtype=float)) == [float(v) for v in values]


def test_buffer_series_reads_the_callers_memory():
    # A float64 series is read in place: the chain reads the caller's memory.
    arr = np.linspace(0.0, 1.0, 2100)
    out, chunks, storage = hooks.series(arr)
    assert storage == "buffer" and chunks == [1024, 1024, 52]
    assert np.array_equal(out, arr) and out is not arr


@pytest.mark.parametrize(
    "values, exc, message",
    [
        ({"close": [1.0]}, TypeError, IDENTITY_TE),
        (pd.DataFrame({"close": [1.0]}), TypeError, IDENTITY_TE),
        (pl.DataFrame({"close": [1.0]}), TypeError, IDENTITY_TE),
        (np.ones((2, 2)), TypeError, seq_error("input")),
        ([1.0, "x"], TypeError, seq_error("input")),
        (5.0, TypeError, seq_error("input")),
        ([10**400], TypeError, seq_error("input")),
        (pl.LazyFrame({"close": [1.0]}), TypeError, LAZY_TE),
    ],
)
def test_series_refusals(values, exc, message):
    with pytest.raises(exc) as e:
        hooks.series(values)
    assert str(e.value) == message


def arrow(make, row, marker):
    """A case that needs pyarrow, built only where it is installed."""
    return pytest.param(make, row, marker, marks=pytest.mark.skipif(not _has_pyarrow(), reason="needs pyarrow"))


def _has_pyarrow():
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.mark.parametrize(
    "make, row, marker",
    [
        (lambda: pd.Series([1.0, pd.NA, 3.0], dtype="Float64"), 1, "<NA>"),
        (lambda: pd.Series([1, 2, None], dtype="Int64"), 2, "<NA>"),
        (lambda: pd.Series([1.0, 2.0, pd.NA], dtype=object), 2, "<NA>"),
        (lambda: pl.Series([1.0, 2.0, None]), 2, "null"),
        (lambda: pl.Series([None, 1], dtype=pl.Int64), 0, "null"),
        (lambda: [1.0, 2.0, 3.0, None], 3, "None"),
        arrow(lambda: __import__("pyarrow").array([1.0, None, 2.0]), 1, "null"),
        arrow(lambda: __import__("pyarrow").chunked_array([[1.0], [2.0, None]]), 2, "null"),
        arrow(lambda: pd.Series([1.0, None], dtype="double[pyarrow]"), 1, "<NA>"),
    ],
)
def test_missing_values_are_refused_naming_the_column_and_row(make, row, marker):
    values = make()
    with pytest.raises(TypeError) as e:
        hooks.series(values)
    assert str(e.value) == missing_error("input", row, marker)
    with pytest.raises(TypeError) as e:
        hooks.candle_columns({"close": [1.0] * len(values), "high": values})
    assert str(e.value) == missing_error("high", row, marker)


@pytest.mark.parametrize(
    "values, why",
    [
        (np.array([1 + 2j, 3.0]), "its values are complex numbers (complex128)"),
        (pd.Series(np.array([1.0, 2.0], dtype=np.complex64)), "its values are complex numbers (complex64)"),
        ([1.0, np.complex128(1 + 1j)], "row 1 is the complex number np.complex128(1+1j)"),
    ],
)
def test_complex_columns_are_refused(values, why):
    with pytest.raises(TypeError) as e:
        hooks.series(values)
    assert str(e.value) == complex_error("input", why)


@pytest.mark.parametrize("read", [
    lambda f: ta.sma(ta.close(), 3).feed(f),
    lambda f: ta.buy_and_hold("X").run(ta.PaperWallet(100.0), f),
    lambda f: ta.Snapshot.from_frames({"X": f}),
], ids=["feed", "Strategy.run", "from_frames"])
def test_every_reader_of_frames_refuses_nulls_and_lazy_frames(read):
    frame = pl.DataFrame({"close": [1.0, 2.0, 3.0], "volume": [1.0, None, 2.0]})
    with pytest.raises(TypeError) as e:
        read(frame)
    assert str(e.value) == missing_error("volume", 1, "null")
    with pytest.raises(TypeError) as e:
        read(frame.lazy())
    assert str(e.value) == LAZY_TE


def test_nan_of_a_frame_library_passes_as_nan():
    # NaN is a value to polars and Arrow, apart from their nulls.
    assert math.isnan(hooks.series(pl.Series([1.0, math.nan]))[0][1])
    assert math.isnan(ohlcv(hooks.candle_columns(pl.DataFrame({"close": [1.0, math.nan]}))[0])[1][3])


# ---- output family ----


class PandasLookalike:
    pass


PandasLookalike.__module__ = "pandasx.core"


class CapitalPandas:
    pass


CapitalPandas.__module__ = "Pandas"


class NoModule:
    pass


NoModule.__module__ = 5


@pytest.mark.parametrize(
    "obj, family",
    [
        ([1.0], "numpy"),
        ((1.0,), "numpy"),
        ({"close": [1.0]}, "numpy"),
        (np.array([1.0]), "numpy"),
        (pd.Series([1.0]), "pandas"),
        (pd.DataFrame({"close": [1.0]}), "pandas"),
        (pl.Series([1.0]), "polars"),
        (pl.DataFrame({"close": [1.0]}), "polars"),
        (PandasLookalike(), "numpy"),
        (CapitalPandas(), "numpy"),
        (NoModule(), "numpy"),
    ],
)
def test_output_kind(obj, family):
    kind, index = hooks.output_kind(obj)
    assert kind == family
    if family == "pandas":
        assert index.equals(obj.index)
    else:
        assert index is None


@pytest.mark.parametrize(
    "values, check",
    [
        ([1.0, 2.0], lambda out: isinstance(out, np.ndarray) and out.dtype == np.float64),
        (np.array([1.0, 2.0]), lambda out: isinstance(out, np.ndarray)),
        (pd.Series([1.0, 2.0], index=[10, 20]), lambda out: isinstance(out, pd.Series) and list(out.index) == [10, 20]),
        (pl.Series([1.0, 2.0]), lambda out: isinstance(out, pl.Series)),
    ],
)
def test_outputs_match_the_input_family(values, check):
    out, _, _ = hooks.series(values)
    assert check(out)
    assert list(np.asarray(out)) == [1.0, 2.0]


def test_ndarray_from_values():
    out = hooks.ndarray([1.5, None, 2.0])
    assert out.dtype == np.float64 and out.shape == (3,)
    assert out[0] == 1.5 and math.isnan(out[1]) and out[2] == 2.0
    assert np.asarray(out[1:2]).view(np.uint64)[0] == 0x7FF8000000000000
    assert hooks.ndarray([]).shape == (0,)


@pytest.mark.parametrize(
    "names, values, expected",
    [
        (["upper", "middle", "lower"], [1.0, math.nan, 0.5], ["upper", "middle", "lower"]),
        (["a", "b", "c"], [1.0], ["a"]),
        (["a"], [1.0, 2.0], ["a"]),
    ],
)
def test_values_to_dict(names, values, expected):
    d = hooks.values_dict(names, values)
    assert list(d) == expected
    assert all(type(v) is float for v in d.values())
    if "middle" in d:
        assert math.isnan(d["middle"])


def test_numpy_is_imported_only_for_outputs():
    import subprocess
    import sys

    code = (
        "import sys, kavora, kavora._testing as t\n"
        "t.candle_columns({'close': [1.0]})\n"
        "t.snapshots([{'A': kavora.Candle(1, 1, 1, 1, 1)}])\n"
        "before = 'numpy' in sys.modules\n"
        "t.ndarray([1.0])\n"
        "print(before, 'numpy' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False True"


# ---- atoms and snapshots ----


def test_extract_atom():
    c = ta.Candle(1, 2, 0.5, 1.5, 10)
    a = hooks.extract_atom(c)
    assert a.candle.close == 1.5 and a.time is None and a.overlays is None
    b = hooks.extract_atom(ta.Atom(c, time=9))
    assert b.time == 9
    for bad in (1.5, None, {"close": 1.0}):
        with pytest.raises(TypeError) as e:
            hooks.extract_atom(bad)
        assert str(e.value) == ATOM_TE


def test_snapshots_from_a_generator_of_dicts_and_snapshots():
    c = ta.Candle(1, 1, 1, 1, 1)
    base = ta.Snapshot({"ETH": c})
    snaps = hooks.snapshots(b for b in [{"BTC": c, ("BTC", "1h"): c}, base])
    assert [len(s) for s in snaps] == [2, 1]
    assert snaps[0].keys() == [ta.Selector("BTC"), ta.Selector("BTC", "1h")]
    # the Snapshot given is shared, yet later writes stay apart
    snaps[1].push("X", ta.Atom(c))
    assert len(base) == 1


@pytest.mark.parametrize(
    "bars, exc, message",
    [
        (5, TypeError, ITERABLE_TE),
        ([5], TypeError, SNAPSHOT_TE),
        ([{"BTC": 1.5}], TypeError, ATOM_TE),
        ([{5: ta.Candle(1, 1, 1, 1, 1)}], TypeError, "Snapshot keys must be a Selector, a str (symbol), a Frequency, or a (symbol, stream) tuple"),
        ([{5: 1.5}], TypeError, ATOM_TE),
    ],
)
def test_snapshot_sequence_refusals(bars, exc, message):
    with pytest.raises(exc) as e:
        hooks.snapshots(bars)
    assert str(e.value) == message


def test_snapshot_iterator_exception_passes_unchanged():
    def bars():
        yield {"A": ta.Candle(1, 1, 1, 1, 1)}
        raise Boom("feed failed")

    with pytest.raises(Boom, match="feed failed"):
        hooks.snapshots(bars())


def test_series_interns_symbols():
    c = ta.Candle(1, 1, 1, 1, 1)
    snaps = hooks.snapshots([{"BTC": c, "ETH": c}, {"BTC": c}])
    first, second = hooks.symbol_ids(snaps[0]), hooks.symbol_ids(snaps[1])
    assert second[0] == first[0] and first[0] != first[1]
    # Equal symbols share one text wherever they were made.
    singles = [ta.Snapshot({"BTC": c}), ta.Snapshot({"BTC": c})]
    assert hooks.symbol_ids(singles[0])[0] == hooks.symbol_ids(singles[1])[0] == first[0]
    assert hooks.symbol_ids(ta.Snapshot({ta.Frequency("1h"): c})) == [None]


def test_frame_into_one_asset_snapshots():
    df = pd.DataFrame({"close": [1.0, 2.0, 3.0], "volume": [5.0, 6.0, 7.0]})
    snaps = hooks.frame_snapshots(df, "BTC")
    assert len(snaps) == 3
    assert all(s.keys() == [ta.Selector("BTC")] for s in snaps)
    assert [(s["BTC"].candle.close, s["BTC"].candle.volume, s["BTC"].time) for s in snaps] == [
        (1.0, 5.0, None), (2.0, 6.0, None), (3.0, 7.0, None)
    ]
    ids = {hooks.symbol_ids(s)[0] for s in snaps}
    assert len(ids) == 1
    with pytest.raises(ValueError) as e:
        hooks.frame_snapshots({"open": [1.0]}, "BTC")
    assert str(e.value) == NO_CLOSE


@pytest.mark.parametrize("rows", [0, 1, 1024, 2100])
@pytest.mark.parametrize("values", [np.arange, lambda n: list(map(float, range(n)))])
def test_multi_line_writer(rows, values):
    lines = hooks.multi_lines(values(rows), 3)
    assert len(lines) == 3
    for k, out in enumerate(lines):
        assert out.dtype == np.float64 and out.shape == (rows,)
        assert list(out) == [float(i * (k + 1)) for i in range(rows)]


def test_read_only_output_array_is_refused(monkeypatch):
    real_empty = np.empty

    def read_only_empty(*args, **kwargs):
        out = real_empty(*args, **kwargs)
        out.flags.writeable = False
        return out

    monkeypatch.setattr(np, "empty", read_only_empty)
    with pytest.raises(TypeError) as e:
        hooks.ndarray([1.0])
    assert str(e.value) == "numpy array is not writable"


def test_numpy_failures_pass_unchanged(monkeypatch):
    monkeypatch.delattr(np, "float64")
    with pytest.raises(AttributeError):
        hooks.ndarray([1.0])
