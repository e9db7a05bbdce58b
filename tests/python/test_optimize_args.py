"""optimize: the order of its argument checks, their exceptions and texts,
and the grid argument."""
import math
import pathlib

import pytest

import kavora as ta

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC = (ROOT / "examples" / "ma_cross.yaml").read_text()


def bar(price, t):
    return ta.Snapshot({"SAMPLE": ta.Atom(ta.Candle(price, price + 1, price - 1, price, 1.0), time=t)})


BARS = [bar(100.0 + (i % 7) - (i % 3), i) for i in range(60)]
GRID = [{"FAST": 3, "SLOW": 5}]
PANEL = {"A": BARS, "B": BARS}
DASH = "\u2014"


def call(**overrides):
    kw = {"snapshots": BARS, "grid": GRID}
    kw.update(overrides)
    text = kw.pop("text", DOC)
    kw = {k: v for k, v in kw.items() if v is not Ellipsis}
    return ta.optimize(text, **kw)


# One row per failure of the check table, in the order the checks run.
CHECKS = [
    ("cash of a wrong type", dict(cash="x"), TypeError, "must be real number, not str"),
    ("shrink not a bool", dict(shrink="yes"), TypeError, None),
    ("walkforward not iterable", dict(walkforward=5), TypeError, "'int' object is not iterable"),
    ("walkforward item negative", dict(walkforward=(100, -1)), ValueError,
     "`walkforward` must be a 2- or 3-tuple of positive ints: (is, oos) or (is, oos, embargo)"),
    ("walkforward item a string", dict(walkforward=(100, "20")), ValueError,
     "`walkforward` must be a 2- or 3-tuple of positive ints: (is, oos) or (is, oos, embargo)"),
    ("walkforward item a float", dict(walkforward=(100, 20.0)), ValueError,
     "`walkforward` must be a 2- or 3-tuple of positive ints: (is, oos) or (is, oos, embargo)"),
    ("walkforward with no in-sample bar", dict(walkforward=(0, 50)), ValueError,
     "`walkforward` must be a 2- or 3-tuple of positive ints: (is, oos) or (is, oos, embargo)"),
    ("walkforward of zeros", dict(walkforward=(0, 0)), ValueError,
     "`walkforward` must be a 2- or 3-tuple of positive ints: (is, oos) or (is, oos, embargo)"),
    ("walkforward of four", dict(walkforward=[1, 2, 3, 4]), ValueError, "`walkforward` expects 2 or 3 ints (got 4)"),
    ("walkforward with windowed", dict(walkforward=(100, 20), windowed=5), ValueError,
     "`walkforward=` and `windowed=` are mutually exclusive"),
    ("shrink without panel", dict(shrink=True), ValueError,
     f"`shrink=True` needs `panel=` {DASH} partial pooling lets each panel member depart from the pooled answer, "
     "and without a panel there is nothing to pool"),
    ("shrink without best_by", dict(shrink=True, panel=PANEL, snapshots=...), ValueError,
     f"`shrink=True` needs `best_by=` {DASH} partial pooling shrinks a ranking key toward the panel's consensus, and "
     "without one there is no surface to select off"),
    ("shrink with risk aversion", dict(shrink=True, panel=PANEL, best_by="sharpe", risk_aversion=0.5), ValueError,
     "`shrink=` and `risk_aversion=` are rival answers to the same question. `risk_aversion=` charges a parameter "
     "set for the spread between panel members; `shrink=` models that spread and lets each member move by however "
     "much of it is real. Applying both pays for the same disagreement twice. Pick one"),
    ("panel key NaN", dict(panel={math.nan: BARS}, snapshots=...), TypeError,
     f"`panel=` mapping keys must be str, int, float or bool {DASH} the key labels the member *and* is what "
     "`panel_axis=` substitutes for its `!param`, so it has to be a value a document can hold"),
    ("panel member stream", dict(panel={"A": 5}, snapshots=...), TypeError,
     "snapshot-rooted feed(): expected an iterable of Snapshot (or dict) values"),
    ("panel not iterable", dict(panel=5, snapshots=...), TypeError,
     "`panel=` expected a mapping of name -> snapshots, or a sequence of snapshot streams"),
    ("panel empty", dict(panel=[], snapshots=...), ValueError,
     f"`panel=` is empty {DASH} pooling needs at least one member"),
    ("panel names repeat", dict(panel={1: BARS, "1": BARS}, snapshots=...), ValueError,
     f"`panel=` has two members named `1` {DASH} member names label the pooled support counts, so they have to be "
     "distinct"),
    ("panel_axis without panel", dict(panel_axis="SYM"), ValueError,
     f"`panel_axis=` needs `panel=` {DASH} there is no member name to substitute without one"),
    ("no stream at all", dict(snapshots=...), ValueError,
     "pass either `snapshots` (one stream) or `panel=` (several, pooled)"),
    ("both streams", dict(panel=PANEL), ValueError,
     f"pass either `snapshots` or `panel=`, not both {DASH} a pooled sweep reduces across the panel's members and "
     "has no separate single stream to rank against"),
    ("smooth_scale refused", dict(smooth_scale="fast", smooth="box:1"), ValueError,
     f"`smooth_scale`: unknown smoothing scale `fast` {DASH} expected `linear`, `log` or `index`"),
    ("smooth_scale without smooth", dict(smooth_scale="log"), ValueError,
     f"`smooth_scale=` needs `smooth=` {DASH} there is no neighbourhood to measure without a kernel"),
    ("smooth refused", dict(smooth="boxy"), ValueError,
     f"`smooth`: unknown smoothing kernel `boxy` {DASH} expected `box:R`, `triangle:R` or `gaussian:S` (R a radius "
     "in grid steps, S a bandwidth in grid steps)"),
    ("smooth_min_support", dict(smooth="box:1", smooth_min_support=-0.1), ValueError,
     "`smooth_min_support`: --smooth-min-support must be in 0..=1 (got -0.1)"),
    ("snapshots do not convert", dict(snapshots=5), TypeError,
     "snapshot-rooted feed(): expected an iterable of Snapshot (or dict) values"),
    ("params not a dict", dict(params=[("FAST", 1)]), TypeError, "`params` must be a dict[str, Any] (or None)"),
    ("params axis-shaped", dict(params={"SLOW": "10..20", "FAST": [1, 2]}), ValueError,
     "`params`: --params only accepts scalar values; move axis-shaped values to `--grid`: FAST, SLOW"),
    ("YAML does not parse", dict(text="a: [1, 2"), ta.SpecError, "parsing strategy YAML: "),
    ("import missing", dict(text="root: !import no_such_file.yaml\n"), ta.SpecError, "resolving imports: "),
    ("grid absent", dict(grid=...), ValueError, "`grid` is required (list of dicts, one per subgrid)"),
    ("grid not a list", dict(grid=({"FAST": 1},)), TypeError,
     "`grid` must be a list of dicts (each dict maps NAME -> value)"),
    ("costs refused", dict(costs={"commission": {"percentage": {"rate": "x"}}}), ta.SpecError, "invalid `costs=` dict: "),
    ("walkforward fold too long", dict(walkforward=(100, 20)), ta.SpecError,
     f"walkforward: one IS+OOS fold (100+20 = 120 bars) doesn't fit into the usable range (54 bars, after skipping "
     f"6 for readiness) {DASH} shrink the windows or extend the input"),
    ("worker failure", dict(grid=[{"FAST": 3}]), ta.SpecError, "optimize: "),
]


@pytest.mark.parametrize("what, overrides, exc, text", CHECKS, ids=[c[0] for c in CHECKS])
def test_check_table(what, overrides, exc, text):
    with pytest.raises(exc) as e:
        call(**overrides)
    if text is None:
        return
    message = str(e.value)
    if text.endswith(" "):  # a prefix: the rest is another layer's text
        assert message.startswith(text), message
    elif what == "cash of a wrong type":
        assert text in message, message
    else:
        assert message == text


def test_missing_text_and_positional_limit():
    with pytest.raises(TypeError):
        ta.optimize()
    with pytest.raises(TypeError):
        ta.optimize(DOC, BARS, 1.0)  # cash is keyword-only
    with pytest.raises(TypeError):
        call(metric_names="sharpe")  # a bare str is no list of names


def test_precedences(tmp_path):
    # A broken document is reported before the missing grid.
    with pytest.raises(ta.SpecError, match="^parsing strategy YAML: "):
        call(text="a: [1, 2", grid=...)
    # shrink: no panel reported before no best_by; a negative risk aversion
    # passes the shrink checks and is refused by the sweep itself.
    with pytest.raises(ValueError, match="^`shrink=True` needs `panel=`"):
        call(shrink=True)
    with pytest.raises(ta.SpecError) as e:
        call(shrink=True, panel=PANEL, snapshots=..., best_by="sharpe", risk_aversion=-1.0)
    assert str(e.value) == "optimize: --risk-aversion must be >= 0 (got -1)"
    # panel_axis before the stream check.
    with pytest.raises(ValueError, match="^`panel_axis=` needs `panel=`"):
        call(panel_axis="SYM", snapshots=...)
    # The scale is parsed before the missing kernel is noticed.
    with pytest.raises(ValueError, match="^`smooth_scale`: "):
        call(smooth_scale="fast")
    # The minimum support, judged only with a kernel.
    for value, shown in [(1.5, "1.5"), (2.0, "2"), (math.nan, "NaN")]:
        with pytest.raises(ValueError) as e:
            call(smooth="box:1", smooth_min_support=value)
        assert str(e.value) == f"`smooth_min_support`: --smooth-min-support must be in 0..=1 (got {shown})"
    assert len(call(smooth_min_support=1.5)) == 1
    # "Auto" is not detection.
    with pytest.raises(ta.SpecError) as e:
        call(kind="Auto")
    assert str(e.value) == "optimize: unknown strategy kind `Auto`"
    # imports=False refuses the import before any path is looked at.
    (tmp_path / "part.yaml").write_text("SAMPLE\n")
    text = DOC.replace("root: SAMPLE", "root: !import missing_part.yaml")
    with pytest.raises(ta.SpecError) as e:
        call(text=text, imports=False, base_dir=str(tmp_path))
    assert str(e.value) == ("resolving imports: !import is disabled for this caller "
                            "(no `base_dir`/filesystem access was granted)")
    ok = call(text=DOC.replace("root: SAMPLE", "root: !import part.yaml"), base_dir=str(tmp_path))
    assert len(ok) == 1


def test_walkforward_shapes_that_pass():
    import numpy as np

    # Each shape is converted; what the layout then makes of it is the engine's.
    for wf in ((30, 10), [30, 10, 5], (np.int64(30), np.int64(10)), iter([30, 10])):
        assert len(call(walkforward=wf)) == 2
    # One in-sample bar is enough to pick on.
    assert len(call(walkforward=(1, 10))) >= 1
    with pytest.raises(ta.SpecError, match="^walkforward: embargo \\(0 bars\\) >= OS \\(0 bars\\)"):
        call(walkforward=(30, 0))


def test_rulings():
    for k, shown in [(-1.0, "-1"), (math.nan, "NaN")]:
        with pytest.raises(ta.SpecError) as e:
            call(risk_aversion=k)
        assert str(e.value) == f"optimize: --risk-aversion must be >= 0 (got {shown})"
    # A zero window length is refused before the document is even read.
    with pytest.raises(ValueError) as e:
        call(windowed=0, text="a: [1, 2", grid=...)
    assert str(e.value) == "`windowed` must be positive"


GRIDS = [
    ("a tuple", ({"FAST": 1},), TypeError, "`grid` must be a list of dicts (each dict maps NAME -> value)"),
    ("a list holding a list", [{"FAST": 3, "SLOW": 5}, [1]], TypeError, "`grid[1]` must be a dict"),
    ("a non-string key", [{"FAST": 3, 5: 1}], TypeError, "`grid[0]` keys must be strings"),
    ("an empty list", [], ValueError, "`grid` must contain at least one subgrid"),
    ("an empty axis", [{"FAST": 3, "SLOW": 5}, {"FAST": []}], ValueError,
     "--grid #2: --params axis `FAST` has an empty list"),
    ("a repeated value", [{"FAST": [3, 3.0]}], ValueError,
     f"--grid #1: --params axis `FAST` repeats one value under two spellings, `3` and `3.0` {DASH} grid values must "
     "be distinct"),
    ("a refused range", [{"fast": "1..2000000", "SLOW": 5}], ValueError,
     "--grid #1: --grid axis `fast`: `1..2000000` expands to 2000000 grid points, over the 1000000 an axis may hold. "
     "Widen the step or narrow the range."),
    ("a range running backwards", [{"FAST": "3..1:0.5", "SLOW": 5}], ValueError,
     "--grid #1: --grid axis `FAST`: range `3..1:0.5` runs backwards: its upper bound is below its lower one (write "
     "LO..HI[:STEP] with LO <= HI)"),
    ("a range stepping by zero", [{"FAST": "1.0..3.0:0", "SLOW": 5}], ValueError,
     "--grid #1: --grid axis `FAST`: range `1.0..3.0:0`: step must be > 0 (got `0`)"),
    ("a value that is no JSON", [{"FAST": object()}], TypeError, None),
    ("one subgrid over the cap", [{"A": "1..1000", "B": "1..1001"}], ValueError,
     "--grid #1: the axes combine to 1001000 grid points, over the 1000000 a search may hold."),
    ("subgrids over the cap together", [{"A": "1..1000", "B": "1..600"}, {"A": "1..1000", "B": "1..500"}],
     ValueError, "`grid` holds 1100000 grid points in all, over the 1000000 a search may hold"),
]


@pytest.mark.parametrize("what, grid, exc, text", GRIDS, ids=[g[0] for g in GRIDS])
def test_grid_table(what, grid, exc, text):
    with pytest.raises(exc) as e:
        call(grid=grid)
    if text is not None:
        assert str(e.value).startswith(text), str(e.value)


def test_grid_merge_and_axis_order():
    # params= fixes SLOW; the first subgrid overrides it with an axis, the
    # second keeps it. Axes come out ordered by name, the last fastest.
    s = call(params={"SLOW": 8}, grid=[{"SLOW": [6, 7], "FAST": [2, 3]}, {"FAST": 4}])
    assert s.columns == ["FAST", "SLOW"]
    assert [r.values for r in s] == [
        {"FAST": 2, "SLOW": 6}, {"FAST": 2, "SLOW": 7}, {"FAST": 3, "SLOW": 6}, {"FAST": 3, "SLOW": 7},
        {"FAST": 4, "SLOW": 8},
    ]


def test_grid_changed_while_read():
    # A conversion hook that empties the list while its items are read: the
    # walk stops at the shorter length, nothing breaks.
    grid = []

    class Shrinks:
        def __iter__(self):
            grid.clear()
            return iter([3])

    grid.extend([{"FAST": 3, "SLOW": 5, "X": Shrinks()}, {"FAST": 4, "SLOW": 6}])
    s = call(grid=grid, text=DOC + "  note: !param { key: X, default: 0 }\n")
    assert len(s) == 1 and s.columns == ["X"]


def test_bars_out_of_time_order_are_refused_before_any_point_runs():
    shuffled = BARS[:10] + [BARS[5]] + BARS[10:]
    with pytest.raises(ValueError, match=r"bar 10 \(time 5\) comes after bar 9 \(time 9\)"):
        call(snapshots=shuffled)
    repeated = BARS[:10] + [BARS[9]] + BARS[10:]
    with pytest.warns(RuntimeWarning):
        call(snapshots=repeated)


@pytest.mark.parametrize("overrides, message", [
    ({"grid": [{"FASt": [3, 4], "SLOW": 5}]},
     "`grid[0]` key `FASt` is no placeholder of the document (its placeholders: `FAST`, `SLOW`); did you mean `FAST`?"),
    ({"grid": [{"FAST": 3, "SLOW": 5}, {"FAST": 3, "SLOW": 5, "WINDOW": "1..3"}]},
     "`grid[1]` key `WINDOW` is no placeholder of the document (its placeholders: `FAST`, `SLOW`)"),
    ({"params": {"SLOWW": 5}, "grid": [{"FAST": [3, 4]}]},
     "`params` key `SLOWW` is no placeholder of the document (its placeholders: `FAST`, `SLOW`); did you mean `SLOW`?"),
    ({"params": {"FAST": 0, "SLOW": 5}, "grid": [{"fast": [3, 4]}], "walkforward": (20, 10)},
     "`grid[0]` key `fast` is no placeholder of the document (its placeholders: `FAST`, `SLOW`); did you mean `FAST`?"),
    ({"snapshots": None, "panel": PANEL, "panel_axis": "SLO"},
     "`panel_axis` key `SLO` is no placeholder of the document (its placeholders: `FAST`, `SLOW`); did you mean "
     "`SLOW`?"),
])
def test_a_key_that_names_no_placeholder_is_refused_before_any_point_runs(overrides, message):
    # FAST=0 would fail in the worker ("optimize: ..."): the key is refused first.
    overrides.setdefault("params", {"FAST": 0})
    with pytest.raises(ValueError) as e:
        call(**overrides)
    assert type(e.value) is ValueError and str(e.value) == message


def test_a_float_range_gives_the_values_as_written():
    doc = "root: SAMPLE\nlong:\n  enter: !gt { lhs: !close, rhs: !mul { lhs: !param { key: X, type: numeric }, rhs: 0 } }\n"
    bars = [{"SAMPLE": ta.Candle(100.0, 101.0, 99.0, 100.0, 1.0)} for _ in range(5)]
    sweep = ta.optimize(doc, bars, grid=[{"X": "0.1..0.7:0.1"}])
    assert [row.values["X"] for row in sweep] == [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7]
