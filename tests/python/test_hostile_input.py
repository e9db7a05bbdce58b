"""Input that tries to break the bindings: every buffer exporter, argument
errors that keep their exception, conversions that must not swallow what
they did not cause, and absurd length hints."""
import array
import ctypes
import struct
import subprocess
import sys

import numpy as np
import pytest

import kavora as ta

VALUES = [1.0, 2.5, -3.0, 4.0, 0.5, 8.0, -1.25, 6.0, 2.0, 3.5, 7.0, -2.0, 5.5]


# ---- buffer exporters: the same data gives the same result as a contiguous float64 array ----


def _misaligned(values):
    raw = bytearray(8 * len(values) + 1)
    raw[1:] = struct.pack(f"{len(values)}d", *values)
    return np.frombuffer(bytes(raw), dtype=np.float64, offset=1)


def _strided_memoryview(values):
    a = array.array("d", [x for v in values for x in (v, 99.0)])
    return memoryview(a)[::2]


def _readonly(values):
    a = np.array(values)
    a.flags.writeable = False
    return a


EXPORTERS = {
    "array.array d": lambda v: array.array("d", v),
    "array.array f": lambda v: array.array("f", v),
    "array.array q (ints)": lambda v: array.array("q", [int(x * 4) for x in v]),
    "memoryview": lambda v: memoryview(array.array("d", v)),
    "memoryview strided": _strided_memoryview,
    "memoryview cast B->d": lambda v: memoryview(struct.pack(f"{len(v)}d", *v)).cast("d"),
    "memoryview misaligned cast": lambda v: memoryview(bytearray(b"\0" + struct.pack(f"{len(v)}d", *v)))[1:].cast("d"),
    "ctypes c_double": lambda v: (ctypes.c_double * len(v))(*v),
    "ctypes c_float": lambda v: (ctypes.c_float * len(v))(*v),
    "bytes (ints)": lambda v: bytes(int(abs(x) * 4) for x in v),
    "bytearray (ints)": lambda v: bytearray(int(abs(x) * 4) for x in v),
    "numpy C": lambda v: np.array(v),
    "numpy strided": lambda v: np.repeat(np.array(v), 3)[::3],
    "numpy reversed": lambda v: np.array(v[::-1])[::-1],
    "numpy column of 2-D": lambda v: np.array([v, v]).T[:, 1],
    "numpy Fortran row": lambda v: np.asfortranarray(np.array([v, v]))[0],
    "numpy big-endian": lambda v: np.array(v, dtype=">f8"),
    "numpy float32": lambda v: np.array(v, dtype=np.float32),
    "numpy int64": lambda v: (np.array(v) * 4).astype(np.int64),
    "numpy misaligned": _misaligned,
    "numpy read-only": _readonly,
}


def _as_floats(obj):
    """The values the exporter stands for, as a contiguous float64 array."""
    return np.ascontiguousarray(np.array(list(obj), dtype=np.float64))


@pytest.mark.parametrize("name", list(EXPORTERS))
def test_every_buffer_exporter_reads_as_its_values(name):
    data = EXPORTERS[name](VALUES)
    reference = _as_floats(data)
    for build in (lambda: ta.sma(ta.identity(), 3), lambda: ta.ema(ta.identity(), 4) - ta.identity()):
        got = build().feed(data)
        want = build().feed(reference)
        assert len(got) == len(reference)
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("name", list(EXPORTERS))
def test_a_dict_of_exporters_reads_as_candles(name):
    close = EXPORTERS[name](VALUES)
    high = EXPORTERS[name]([v + 1 for v in VALUES])
    reference = {"close": _as_floats(close), "high": _as_floats(high)}
    got = ta.sma(ta.high() - ta.close(), 2).feed({"close": close, "high": high})
    want = ta.sma(ta.high() - ta.close(), 2).feed(reference)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize(
    "data",
    [np.zeros((3, 2)), memoryview(array.array("d", range(6))).cast("B").cast("d", [3, 2]), np.float64(2.0)],
    ids=["numpy 2-D", "memoryview 2-D", "numpy scalar"],
)
def test_an_exporter_of_another_shape_is_refused(data):
    with pytest.raises((TypeError, NotImplementedError)):
        ta.sma(ta.identity(), 2).feed(data)


def test_an_array_view_outlives_a_resized_exporter():
    a = array.array("d", VALUES * 100)
    ind = ta.sma(ta.identity(), 5)
    got = ind.feed(a)
    a.append(1.0)  # the view was released: the array may be resized again
    np.testing.assert_array_equal(got, ta.sma(ta.identity(), 5).feed(np.array(VALUES * 100)))


# ---- argument errors: the exact texts, the note, the original exception object ----


class TwoArgs(Exception):
    def __init__(self, code, detail):
        super().__init__(code, detail)
        self.code = code


RAISED = {}


def _raiser(exc_factory):
    class Bad:
        def __float__(self):
            exc = exc_factory()
            RAISED["last"] = exc
            raise exc

        __index__ = None

    return Bad()


@pytest.mark.parametrize(
    "call, cls, text, param",
    [
        (lambda: ta.kurtosis(3.0, 20), TypeError, "'float' object is not an instance of 'Indicator'", "source"),
        (lambda: ta.kurtosis(None, 20), TypeError, "'None' is not an instance of 'Indicator'", "source"),
        (lambda: ta.bars_since(ta.close()), TypeError, "'Indicator' object is not an instance of 'Signal'", "source"),
        (lambda: ta.day_of_week(ta.close()), TypeError, "'Indicator' object is not an instance of 'AtomSource'",
         "source"),
        (lambda: ta.volume_bars(5000.0, 1.0), TypeError, "'float' object is not an instance of 'Indicator'", "inner"),
        (lambda: ta.covariance(ta.close(), 2, 5), TypeError, "'int' object is not an instance of 'Indicator'", "rhs"),
        (lambda: ta.garman_klass(-1), OverflowError, None, "period"),
        (lambda: ta.garman_klass(2.5), TypeError, "'float' object cannot be interpreted as an integer", "period"),
        (lambda: ta.percentile(ta.close(), 10, None), TypeError, None, "pct"),
        (lambda: ta.dollar_bars("1", ta.close()), TypeError, "must be real number, not str", "threshold"),
    ],
)
def test_argument_errors_keep_their_text_and_carry_a_note(call, cls, text, param):
    with pytest.raises(cls) as e:
        call()
    if text is not None:
        assert str(e.value) == text
    assert e.value.__notes__ == [f"while processing '{param}'"]


def test_a_custom_exception_from_a_conversion_is_the_same_object():
    with pytest.raises(TwoArgs) as e:
        ta.percentile(ta.close(), 10, _raiser(lambda: TwoArgs(7, "no float here")))
    assert e.value is RAISED["last"]
    assert e.value.args == (7, "no float here") and e.value.code == 7
    assert e.value.__notes__ == ["while processing 'pct'"]


def test_a_lone_surrogate_keeps_its_unicode_error():
    with pytest.raises(UnicodeEncodeError) as e:
        ta.Frequency("\ud800")
    assert e.value.object == "\ud800" and e.value.reason == "surrogates not allowed"
    assert e.value.__notes__[-1].startswith("while processing '")


def test_a_borrowed_operand_is_refused_with_the_note():
    ind = ta.sma(ta.identity(), 2)

    class Reenter:
        def __float__(self):
            ta.ema(ind, 3)  # ind is being updated: exclusively borrowed
            return 1.0

    with pytest.raises(RuntimeError) as e:
        ind.update(Reenter())
    assert str(e.value) == "Already mutably borrowed"
    assert e.value.__notes__ == ["while processing 'source'"]


# ---- conversions never swallow what they did not cause ----

FATAL = [
    (KeyboardInterrupt, lambda: KeyboardInterrupt()),
    (MemoryError, lambda: MemoryError()),
    (RecursionError, lambda: RecursionError("too deep")),
    (RuntimeError, lambda: RuntimeError("Already borrowed")),
]


@pytest.mark.parametrize("cls, make", FATAL, ids=[c.__name__ for c, _ in FATAL])
def test_float_conversion_errors_pass_through_feed_and_update(cls, make):
    with pytest.raises(cls) as e:
        ta.sma(ta.identity(), 2).feed([1.0, _raiser(make), 3.0])
    assert e.value is RAISED["last"]
    with pytest.raises(cls) as e:
        ta.sma(ta.identity(), 2).update(_raiser(make))
    assert e.value is RAISED["last"]
    with pytest.raises(cls):
        ta.sma(ta.close(), 2).feed({"close": [1.0, _raiser(make)]})
    with pytest.raises(cls):
        ta.sma(ta.identity(), 2) + _raiser(make)


@pytest.mark.parametrize("cls, make", FATAL, ids=[c.__name__ for c, _ in FATAL])
@pytest.mark.parametrize("method", ["to_numpy", "__array__"])
def test_array_conversion_errors_pass_through(cls, make, method):
    def fail(self):
        raise make()

    holder = type("Holder", (), {method: fail, "__iter__": lambda self: iter([1.0, 2.0])})()
    with pytest.raises(cls):
        ta.sma(ta.identity(), 2).feed(holder)


def test_an_ordinary_failure_of_to_numpy_falls_back_to_iteration():
    class Series:
        def to_numpy(self):
            raise ValueError("not today")

        def __iter__(self):
            return iter([1.0, 2.0, 3.0])

    np.testing.assert_array_equal(ta.sma(ta.identity(), 2).feed(Series()), [np.nan, 1.5, 2.5])


def test_an_ordinary_float_failure_is_still_the_sequence_error():
    with pytest.raises(TypeError) as e:
        ta.sma(ta.identity(), 2).feed([1.0, _raiser(lambda: ValueError("x"))])
    assert str(e.value) == "'input' must be a 1-D sequence of numbers (list, NumPy array, or pandas Series)"


# ---- length hints ----


@pytest.mark.parametrize("n", [2**62, 2**61])
def test_an_impossible_length_is_a_memory_error(n):
    with pytest.raises(MemoryError):
        ta.sma(ta.identity(), 2).feed(range(n))


def test_a_lying_length_hint_gives_the_rows_as_read():
    class Liar:
        def __iter__(self):
            return iter([1.0, 2.0, 3.0])

        def __length_hint__(self):
            return 2**50

    np.testing.assert_array_equal(ta.sma(ta.identity(), 2).feed(Liar()), [np.nan, 1.5, 2.5])


# ---- nesting that the thread's stack cannot carry ----

SMALL_STACK = r"""
import sys, threading
import kavora as ta
sys.setrecursionlimit(1_000_000)  # only the bound of the walk itself and the stack are left
value = 1
for _ in range(20_000):
    value = [value]
said = []
def convert():
    try:
        ta.load_spec("root: X\nlong: {enter: !gt {lhs: !close, rhs: 0}}", params={"P": value})
        said.append("loaded")
    except RecursionError as e:
        said.append(str(e))
threading.stack_size(256 * 1024)
t = threading.Thread(target=convert)
t.start()
t.join()
print(said[0])
"""


def test_a_deep_value_on_a_small_stack_is_a_recursion_error():
    # In a child process: running out of stack would end the interpreter.
    proc = subprocess.run([sys.executable, "-c", SMALL_STACK], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "maximum recursion depth exceeded while converting to JSON"
