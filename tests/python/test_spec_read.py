"""Reading expressions through kavora._testing: real signals in both forms,
the reader's messages text for text, output types and the known tags."""
import json

import pytest
from hypothesis import given, settings, strategies as st

import kavora._testing as hooks

SIGNALS = [
    (
        "!crosses_above { lhs: !sma { period: 10 }, rhs: !sma { period: 50 } }",
        "CrossesAbove { lhs: Sma { period: 10, source: Close { source: None } }, "
        "rhs: Sma { period: 50, source: Close { source: None } } }",
    ),
    (
        "crosses_above: {lhs: {ema: {period: 12}}, rhs: {ema: {period: 26}}}",
        "CrossesAbove { lhs: Ema { period: 12, source: Close { source: None } }, "
        "rhs: Ema { period: 26, source: Close { source: None } } }",
    ),
    (
        "!and {lhs: !lt {lhs: !rsi {}, rhs: 30}, rhs: !gt {lhs: close, rhs: !bb_lower {period: 20}}}",
        "And { lhs: Lt { lhs: Rsi { period: 14, source: Close { source: None } }, rhs: Value(Real(30.0)), "
        "epsilon: None }, rhs: Gt { lhs: Close { source: None }, rhs: BbLower { period: 20, k: 2.0, "
        "source: Close { source: None } }, epsilon: None } }",
    ),
    ("!above {source: !adx {}, level: 25}", None),
    ("daily", "Changed(Day { source: None })"),
    ("bull", 'Value(Str("bull"))'),
    ("!equal_weight 4", "Value(Real(0.25))"),
    (
        "!eq {lhs: !get {key: regime}, rhs: bull}",
        'Eq { lhs: Get { key: "regime", source: None }, rhs: Value(Str("bull")), epsilon: None }',
    ),
]


@pytest.mark.parametrize("text, want", SIGNALS)
def test_real_signals_read_alike_in_both_forms(text, want):
    tree = hooks.read_node(text)
    assert hooks.read_node(text, form="yaml") == tree
    if want is not None:
        assert tree == want


@pytest.mark.parametrize(
    "text, message",
    [
        ("!gt {lhs: !ema {period: 0}, rhs: 1}", "!gt > !ema > invalid value: integer `0`, expected a nonzero usize"),
        ("!ema {period: 2.0}", "!ema > invalid type: floating point `2.0`, expected a nonzero usize"),
        ("!ema {period: '14'}", '!ema > invalid type: string "14", expected a nonzero usize'),
        ("!ema {perod: 3}", "!ema > unknown field `perod`, expected `period` or `source`"),
        ("!ema {period: 3, !k period: 4}", "!ema > duplicate field `period`"),
        ("!stddev {period: -3}", "!stddev > invalid value: integer `-3`, expected a nonzero usize"),
        ("!and {lhs: !stddev {period: 3}, rhs: never}",
         "!and's `lhs` expects a Bool source, but !std_dev produces Real"),
        ("!and {lhs: bulll, rhs: never}",
         "!and's `lhs` expects a Bool source, but !value produces Str \u2014 `bulll` names no tag, "
         "so it was read as a string constant"),
        ("!if_else {cond: never, then: 1}", "!if_else > missing field `otherwise`"),
        ("null", "invalid type: unit value, expected a Value::Tagged enum"),
        ("''", "empty YAML tag is not allowed"),
    ],
)
def test_messages_text_for_text(text, message):
    with pytest.raises(ValueError) as e:
        hooks.read_node(text, form="yaml")
    assert str(e.value) == message


def test_expect_demands_an_output_type():
    assert hooks.read_node("!get {key: k}", expect="Real").startswith("Get")
    with pytest.raises(ValueError, match=r"^!gt produces Bool, but a Real-valued expression is required here$"):
        hooks.read_node("!gt {lhs: close, rhs: 1}", expect="Real")
    with pytest.raises(ValueError, match=r"^!sma produces Real, but a Bool-valued expression is required here$"):
        hooks.read_node("!sma {period: 3}", expect="Bool")
    with pytest.raises(ValueError):
        hooks.read_node("close", expect="Str")
    with pytest.raises(ValueError):
        hooks.read_node("close", form="json")


def test_unknown_tag_lists_every_known_tag():
    tags = hooks.known_node_tags()
    assert len(tags) == 157 and tags[0] == "close" and tags[-1] == "has_column"
    with pytest.raises(ValueError) as e:
        hooks.read_node("!smaa {period: 3}", form="yaml")
    head, listed = str(e.value).split("expected one of ")
    assert head == "!smaa > unknown variant `smaa`, "
    assert listed.split("`")[1::2] == tags


@pytest.mark.parametrize(
    "text, want",
    [
        ("!gt {lhs: close, rhs: 1}", "Bool"),
        ("!resample {every: 4, inner: !sma {period: 3}}", "Real"),
        ("current", "Candle"),
        ("!pick {symbol: ETH}", "Atom"),
        ("!get {key: k}", None),
        ("[0.5, 0.5]", None),
    ],
)
def test_node_type(text, want):
    assert hooks.node_type(text) == want


def test_deep_nesting_is_an_error_not_a_crash():
    text = "{abs: {source: " * 400 + "close" + "}}" * 400
    with pytest.raises(ValueError):
        hooks.read_node(text)


_TAGS = hooks.known_node_tags()
_KEYS = ["source", "period", "lhs", "rhs", "cases", "when", "value", "inner", "every", "key", "pct", "epsilon"]
_scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-5, 2**64 - 1), st.floats(allow_nan=False, allow_infinity=False),
    st.sampled_from(_TAGS + ["daily", "equal_weight", "bull", "", "!", "!!changed"]),
)
_values = st.recursive(
    _scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.dictionaries(st.sampled_from(_TAGS + _KEYS + ["changed", "unstable", "weekly"]), inner, max_size=3),
    ),
    max_leaves=25,
)


@settings(max_examples=400, deadline=None)
@given(_values)
def test_any_tree_reads_to_a_node_or_a_message(value):
    text = json.dumps(value)
    for form in ("tree", "yaml"):
        try:
            out = hooks.read_node(text, form=form)
        except ValueError as e:
            assert str(e)
        else:
            assert isinstance(out, str) and out
