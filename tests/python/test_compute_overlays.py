"""compute_overlays: derived columns over atoms and snapshots, in both forms."""
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kavora as ta

backtesting_test = pytest.importorskip("backtesting.test")
GOOG = backtesting_test.GOOG


def goog_atoms(n=None, overlays=None):
    rows = GOOG.itertuples() if n is None else GOOG.head(n).itertuples()
    out = []
    for i, r in enumerate(rows):
        c = ta.Candle(r.Open, r.High, r.Low, r.Close, r.Volume)
        out.append(ta.Atom(c, overlays(i) if overlays else None))
    return out


ATOMS = goog_atoms()


def column(atoms, key):
    return [a.overlays.get_by_key(key) if a.overlays is not None else None for a in atoms]


def as_floats(values):
    return np.array([math.nan if v is None else v for v in values], dtype=float)


def schema_of(*cols):
    b = ta.SchemaBuilder()
    for key, kind in cols:
        getattr(b, f"add_{kind}")(key)
    return b.finish()


def test_signature_and_docstring():
    doc = ta.compute_overlays.__doc__
    assert ta.compute_overlays.__text_signature__ == "(series, overlays, *, params=None)"
    assert doc.startswith("Compute derived overlay columns from indicator specs and attach them onto a\n")
    assert doc.endswith("**Use the returned schema for downstream `get(...)`** \u2014 the\naugmented atoms are bound to it by identity.")
    names = [n for n in dir(ta) if callable(getattr(ta, n))]
    assert "compute_overlays" in names


# Each YAML column against the Python indicator of the same node, fed the same bars.
FEED_CASES = [
    ("!sma { period: 20 }", lambda: ta.sma(ta.close(), 20)),
    ("!zscore { period: 20 }", lambda: ta.zscore(ta.close(), 20)),
    ("!rsi { period: 14 }", lambda: ta.rsi(ta.close(), 14)),
    ("!atr {}", lambda: ta.atr()),
]


@pytest.mark.parametrize("text,make", FEED_CASES, ids=[c[0].split()[0] for c in FEED_CASES])
def test_a_yaml_column_equals_feed_bit_for_bit(text, make):
    schema, out = ta.compute_overlays(ATOMS, f"x: {text}")
    assert schema.keys() == ["x"]
    got = as_floats(column(out, "x"))
    want = np.asarray(make().feed(GOOG), dtype=float)
    assert np.array_equal(got, want, equal_nan=True)


def test_yaml_and_dict_forms_agree():
    yaml = "avg: !sma { period: 20 }\nfast: !gt { lhs: !ema { period: 10 }, rhs: !sma { period: 30 } }\n"
    py = {"avg": ta.sma(ta.close(), 20), "fast": ta.ema(ta.close(), 10) > ta.sma(ta.close(), 30)}
    s1, a1 = ta.compute_overlays(ATOMS, yaml)
    s2, a2 = ta.compute_overlays(ATOMS, py)
    assert s1.keys() == s2.keys() == ["avg", "fast"]
    for key in ["avg", "fast"]:
        assert column(a1, key) == column(a2, key)
    # The Python objects handed in are not advanced.
    assert not py["avg"].is_ready()


def test_results_keep_the_bars_and_the_schema_is_new():
    schema, out = ta.compute_overlays(ATOMS[:30], "avg: !sma { period: 20 }")
    assert len(out) == 30
    assert [(a.candle.open, a.candle.close, a.time) for a in out] == [(a.candle.open, a.candle.close, a.time) for a in ATOMS[:30]]
    assert ATOMS[0].overlays is None  # inputs untouched
    got = column(out, "avg")
    assert got[:19] == [None] * 19 and got[19] is not None


def test_getters_read_through_the_returned_schema_only():
    base = schema_of(("funding", "real"))
    atoms = goog_atoms(40, lambda i: ta.OverlayInfo(base, [0.01 * i]))
    schema, out = ta.compute_overlays(atoms, "f2: !mul { lhs: !get { key: funding }, rhs: 2 }")
    assert schema.keys() == ["funding", "f2"]
    fresh = ta.get_real(schema, "f2")
    assert [fresh.update(a) for a in out][5] == pytest.approx(0.1)
    fund_new = ta.get_real(schema, "funding")
    assert [fund_new.update(a) for a in out][3] == pytest.approx(0.03)
    stale = ta.get_real(base, "funding")
    assert all(stale.update(a) is None for a in out)


def test_empty_series():
    schema, out = ta.compute_overlays([], "b: !close\na: !value 'x'")
    assert out == [] and schema.keys() == ["a", "b"]
    with pytest.raises(ValueError, match=r'^overlay "a" in \(overlays\): !nope > '):
        ta.compute_overlays([], "a: !nope {}")


def test_input_columns_keep_their_indexes_and_collisions_fail():
    base = schema_of(("a", "real"), ("b", "bool"))
    atoms = goog_atoms(5, lambda i: ta.OverlayInfo(base, [float(i), i % 2 == 0]))
    with pytest.raises(ValueError, match=r'^overlay column "a" collides with an existing overlay column already on the input series$'):
        ta.compute_overlays(atoms, "c: !close\na: !open")
    schema, out = ta.compute_overlays(atoms, "d: !open\nc: !close")
    assert schema.keys() == ["a", "b", "c", "d"]
    assert out[3].overlays.get_by_key("a") == 3.0 and out[3].overlays.get_by_key("b") is False
    assert out[3].overlays.get_by_key("c") == atoms[3].candle.close
    # Atoms without overlays mixed in: their input slots are absent.
    mixed = atoms[:2] + goog_atoms(1)
    schema, out = ta.compute_overlays(mixed, "c: !close")
    assert out[2].overlays.get_by_key("a") is None and out[2].overlays.get_by_key("c") == mixed[2].candle.close


def test_column_order_yaml_sorted_dict_as_given():
    s, _ = ta.compute_overlays(ATOMS[:3], "zeta: !close\nalpha: !open")
    assert s.keys() == ["alpha", "zeta"]
    s, _ = ta.compute_overlays(ATOMS[:3], {"zeta": ta.close(), "alpha": ta.open()})
    assert s.keys() == ["zeta", "alpha"]


def test_atoms_of_two_equal_schemas_are_refused():
    s1, s2 = schema_of(("a", "real")), schema_of(("a", "real"))
    atoms = [ta.Atom(ta.Candle(1, 1, 1, 1, 1), ta.OverlayInfo(s, [1.0])) for s in (s1, s2)]
    with pytest.raises(ValueError, match="^input atoms carry overlays bound to different schemas; compute_overlays needs one shared input schema$"):
        ta.compute_overlays(atoms, "c: !close")


def test_nan_is_kept_and_str_and_constant_columns():
    _, out = ta.compute_overlays(ATOMS[:3], {"n": ta.value(math.nan), "s": ta.value_str("hi"), "k": ta.value(2.5)})
    assert math.isnan(out[0].overlays.get_by_key("n"))
    assert out[2].overlays.get_by_key("s") == "hi" and out[2].overlays.get_by_key("k") == 2.5


def test_params_substitute_and_are_ignored_for_a_dict():
    _, out = ta.compute_overlays(ATOMS[:10], "x: !sma { period: !param P }", params={"P": 3})
    assert column(out, "x")[1] is None and column(out, "x")[2] is not None
    with pytest.raises(ValueError) as e:
        ta.compute_overlays(ATOMS[:10], "x: !sma { period: !param P }", params={"p": 3})
    assert str(e.value) == "`params` key `p` is no placeholder of the document (its placeholders: `P`); did you mean `P`?"
    _, out = ta.compute_overlays(ATOMS[:3], {"x": ta.close()}, params=[1, 2])
    assert out[0].overlays.get_by_key("x") == ATOMS[0].candle.close


def test_imports_resolve_below_the_current_directory(tmp_path, monkeypatch):
    (tmp_path / "avg.yaml").write_text("!sma { period: 3 }\n")
    monkeypatch.chdir(tmp_path)
    s, out = ta.compute_overlays(ATOMS[:5], "avg: !import avg.yaml")
    assert out[4].overlays.get_by_key("avg") == pytest.approx(sum(a.candle.close for a in ATOMS[2:5]) / 3)
    with pytest.raises(ValueError, match="outside the import root"):
        ta.compute_overlays(ATOMS[:5], "avg: !import /etc/hostname")


def test_arguments_by_keyword_and_params_keyword_only():
    class Params(dict):
        pass
    s, out = ta.compute_overlays(overlays="x: !sma { period: !param P }", series=ATOMS[:3], params=Params(P=2))
    assert out[1].overlays.get_by_key("x") == pytest.approx((ATOMS[0].candle.close + ATOMS[1].candle.close) / 2)
    with pytest.raises(TypeError):
        ta.compute_overlays(ATOMS[:3], "x: !close", {})


def test_a_generator_series_keeps_its_first_bar():
    s, out = ta.compute_overlays((a for a in ATOMS[:4]), "c: !close")
    assert len(out) == 4 and out[0].overlays.get_by_key("c") == ATOMS[0].candle.close


def test_candles_in_a_single_series():
    s, out = ta.compute_overlays([ATOMS[0], ta.Candle(1, 2, 0.5, 1.5, 3)], "c: !close")
    assert out[1].overlays.get_by_key("c") == 1.5 and out[1].time is None


# ---- snapshots ----

def two_assets(n=12, eth_from=0, eth_stream=None):
    bars = []
    for i in range(n):
        snap = ta.Snapshot()
        snap.push("BTC", ATOMS[i])
        if i >= eth_from:
            key = "ETH" if eth_stream is None else ("ETH", eth_stream)
            snap.push(key, ATOMS[100 + i])
        bars.append(snap)
    return bars


def entry(snap, key):
    return snap[key].overlays.get_by_key


def test_btc_and_eth_each_get_their_own_chains_dict_form():
    bars = two_assets(8, eth_from=3)
    avg = ta.sma(ta.close(), 2)
    schema, out = ta.compute_overlays(bars, {"avg": avg, "other": ta.close(source=ta.pick("ETH"))})
    assert schema.keys() == ["avg", "other"]
    assert entry(out[0], "BTC")("avg") is None
    assert entry(out[1], "BTC")("avg") == pytest.approx((ATOMS[0].candle.close + ATOMS[1].candle.close) / 2)
    assert entry(out[3], "ETH")("avg") is None
    assert entry(out[4], "ETH")("avg") == pytest.approx((ATOMS[103].candle.close + ATOMS[104].candle.close) / 2)
    # Each series is fed one-entry bars of its own: a pick of another symbol reads nothing.
    assert entry(out[5], "BTC")("other") is None
    assert entry(out[5], "ETH")("other") == ATOMS[105].candle.close
    assert list(out[5].keys()) == list(bars[5].keys())


def test_btc_and_eth_each_get_their_own_chains_yaml_form():
    bars = two_assets(8, eth_from=3)
    schema, out = ta.compute_overlays(bars, "avg: !sma { period: 2 }\nbtc: !close { source: !pick { symbol: BTC } }")
    assert entry(out[3], "ETH")("avg") is None
    assert entry(out[4], "ETH")("avg") == pytest.approx((ATOMS[103].candle.close + ATOMS[104].candle.close) / 2)
    assert entry(out[1], "BTC")("avg") == pytest.approx((ATOMS[0].candle.close + ATOMS[1].candle.close) / 2)
    # An explicit pick reads the other symbol from the full bar.
    assert entry(out[5], "ETH")("btc") == ATOMS[5].candle.close


def test_streams_dicts_and_repeated_series():
    bars = two_assets(4, eth_stream="dollar-1e6")
    schema, out = ta.compute_overlays(bars, "c: !close")
    assert out[2][("ETH", "dollar-1e6")].overlays.get_by_key("c") == ATOMS[102].candle.close
    dict_bars = [{"BTC": ATOMS[i], "ETH": ATOMS[50 + i]} for i in range(3)]
    _, out = ta.compute_overlays(dict_bars, {"c": ta.close()})
    assert out[2]["ETH"].overlays.get_by_key("c") == ATOMS[52].candle.close
    twice = two_assets(3)
    twice[1].push("BTC", ATOMS[7])
    msg = r'^snapshot 1 holds more than one entry for Selector\(symbol="BTC"\); compute_overlays takes at most one bar per series and snapshot$'
    for form in ("c: !close", {"c": ta.close()}):
        with pytest.raises(ValueError, match=msg):
            ta.compute_overlays(twice, form)


# ---- the error table, in its order ----

def raising_iter():
    yield ATOMS[0]
    raise KeyError("boom")


ERRORS = [
    (ATOMS[:2], 5, {}, TypeError, r"^`overlays` must be a YAML string or a dict of \{name: Indicator\|Signal\|StrSource\}$"),
    (ATOMS[:2], {1: ta.close()}, {}, TypeError, r"^overlay column names \(dict keys\) must be strings$"),
    (ATOMS[:2], {"x": 3.0}, {}, TypeError, r'^overlay column "x" must be an Indicator, Signal, or StrSource \(or pass the whole overlay set as a YAML string\)$'),
    (ATOMS[:2], {"x": ta.sma(ta.identity(), 3)}, {}, TypeError, r'^overlay column "x" is rooted on plain numbers \(identity\(\)\); an overlay column is fed bars \u2014 root it on candles, atoms or snapshots$'),
    (ATOMS[:2], {"x": ta.identity() > 1.0}, {}, TypeError, r'^overlay column "x" is rooted on plain numbers'),
    (ATOMS[:2], "x: !close", {"params": 3}, TypeError, r"^`params` must be a dict\[str, Any\] \(or None\)$"),
    (ATOMS[:2], "x: !close", {"params": {1: 2}}, TypeError, r"^`params` keys must be strings$"),
    (ATOMS[:2], "x: !close", {"params": {"P": object()}}, TypeError, r"^cannot convert Python value to JSON: object$"),
    (ATOMS[:2], "x: [", {}, ValueError, r"^\(overlays\):2:1: did not find expected node content"),
    (ATOMS[:2], "x: !param P", {}, ValueError, r"^parameter `P` is not set"),
    (ATOMS[:2], "x: !import nothere.yaml", {}, ValueError, r"^!import nothere.yaml: reading"),
    (ATOMS[:2], "[1, 2]", {}, ValueError, r"^overlay \(overlays\) must be a mapping of column names to source expressions$"),
    (ATOMS[:2], "'': !close", {}, ValueError, r"^overlay \(overlays\): empty column name$"),
    (ATOMS[:2], "x: !nope {}", {}, ValueError, r'^overlay "x" in \(overlays\): !nope > unknown variant'),
    (5, "x: !close", {}, TypeError, r"^`series` must be a sequence of Atom or Snapshot$"),
    ([1.0], "x: !close", {}, TypeError, r"^`series` must be a sequence of Atom or Snapshot$"),
    ([ATOMS[0], 1.0], "x: !close", {}, TypeError, r"^this indicator consumes candles; pass a Candle\."),
    ([{"BTC": ATOMS[0]}, 1.0], "x: !close", {}, TypeError, r"^this indicator consumes a Snapshot"),
    (ATOMS[:2], "x: !sma { period: 2, source: !get { key: q } }", {}, ValueError, r'^overlay "x" in \(overlays\): !sma > !get > '),
    (ATOMS[:2], "x: !pick { symbol: BTC }", {}, ValueError, r'^overlay column "x" produces Atom, not a scalar \(Real / Bool / Str\) column$'),
    (ATOMS[:2], {"x": ta.pick("BTC")}, {}, TypeError, r'^overlay column "x" must be an Indicator'),
]


@pytest.mark.parametrize("series,overlays,kw,exc,pattern", ERRORS)
def test_error_table(series, overlays, kw, exc, pattern):
    with pytest.raises(exc, match=pattern):
        ta.compute_overlays(series, overlays, **kw)


def test_errors_come_in_order_and_iteration_errors_pass_through():
    # overlays before params before series before building.
    with pytest.raises(TypeError, match="^`overlays`"):
        ta.compute_overlays(5, 5, params=3)
    with pytest.raises(TypeError, match="^`params`"):
        ta.compute_overlays(5, "x: [", params=3)
    with pytest.raises(ValueError, match="did not find expected"):
        ta.compute_overlays(5, "x: [")
    with pytest.raises(TypeError, match="^`series`"):
        ta.compute_overlays(5, "x: !get { key: q }")
    with pytest.raises(KeyError, match="boom"):
        ta.compute_overlays(raising_iter(), "x: !close")


def test_any_iterable_is_a_series_and_the_objects_stay_fresh():
    class Feeding:
        def __iter__(self):
            return iter([ATOMS[0]])
    ind = ta.sma(ta.close(), 2)
    _, out = ta.compute_overlays(Feeding(), {"x": ind})
    assert out[0].overlays.get_by_key("x") is None
    assert ind.value() is None and not ind.is_ready()


# ---- hostile input: an exception, never a crash ----

yaml_texts = st.one_of(
    st.text(max_size=60),
    st.lists(st.sampled_from(["x:", " !sma", " { period:", " 3", " }", "\n", "!close", "[", "]", " !param P",
                              " !import a", "-", "&a", "*a", "{", "}", ":", "''", "y:", " !get { key: k }"]),
             max_size=14).map("".join),
)
overlay_values = st.one_of(
    yaml_texts,
    st.dictionaries(st.one_of(st.text(max_size=4), st.integers()),
                    st.sampled_from([ta.close(), 1, None, "x", ta.close() > 1.0, ta.value_str("s")]), max_size=3),
    st.integers(), st.none(), st.lists(st.integers(), max_size=3),
)
series_values = st.one_of(
    st.lists(st.sampled_from([ATOMS[0], ATOMS[1], ta.Candle(1, 1, 1, 1, 1), 1.0, None, "s", {"BTC": ATOMS[2]},
                              {1: ATOMS[2]}, {"ETH": 3}]), max_size=5),
    st.integers(), st.none(), st.text(max_size=3),
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(series=series_values, overlays=overlay_values,
       params=st.one_of(st.none(), st.dictionaries(st.text(max_size=2), st.integers() | st.floats() | st.text(max_size=3), max_size=2), st.integers()))
def test_malformed_input_raises_and_never_crashes(series, overlays, params):
    try:
        schema, out = ta.compute_overlays(series, overlays, params=params)
    except (TypeError, ValueError, KeyError, RuntimeError):
        return
    assert isinstance(schema, ta.Schema) and isinstance(out, list)
