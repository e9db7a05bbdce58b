"""The spec language's text front: text to tree form, the tag table and the
trail splitter, through kavora._testing."""
import json

import pytest
from hypothesis import given, settings, strategies as st

import kavora._testing as hooks


def tree(text, **kw):
    return json.loads(hooks.spec_tree(text, **kw))


def test_numbers_keep_their_kind_and_keys_come_out_sorted():
    out = hooks.spec_tree("b: [3, 3.0, -3]\na: 0x1F\n")
    assert out == '{"a":31,"b":[3,3.0,-3]}'
    got = json.loads(out)
    assert type(got["b"][0]) is int and type(got["b"][1]) is float
    assert list(got) == ["a", "b"]


@pytest.mark.parametrize(
    "text, want",
    [
        ("!close", {"close": None}),
        ("!sma {period: 10, source: !ema {period: 3}}", {"sma": {"period": 10, "source": {"ema": {"period": 3}}}}),
        ("!every 3", {"every": 3}),
        ("{true: 1, 'true': 2}", {"true": 2}),
        ("[yes, ~, 0o7, 1_000, .5, -0, '1']", ["yes", None, 7, "1_000", 0.5, 0, "1"]),
        ("", None),
        ("{.inf: a}", {".inf": "a"}),
    ],
)
def test_tree_form(text, want):
    assert tree(text) == want


@pytest.mark.parametrize(
    "text, message",
    [
        ("a: .inf", "normalising YAML tags in (inline): non-finite number `inf` is not representable in JSON"),
        ("{~: 1}", "normalising YAML tags in (inline): unsupported non-scalar mapping key: Null"),
        ("{a: 1, a: 2}", '(inline):1:8: duplicate mapping key "a"'),
        ("a: *x", "(inline):1:4: unknown anchor `x`"),
        ("[" * 300, "(inline):1:257: nesting deeper than 256 levels"),
        ("a: 1\n---\nb: 2", "(inline):2:1: more than one document in the text"),
    ],
)
def test_refusals_are_value_errors_with_the_full_message(text, message):
    with pytest.raises(ValueError) as e:
        hooks.spec_tree(text)
    assert str(e.value) == message


def test_label_names_the_document():
    with pytest.raises(ValueError) as e:
        hooks.spec_tree("a: [1, }", label="doc.yaml")
    assert str(e.value).startswith("doc.yaml:1:")


def test_alias_bomb_is_refused():
    lines = ["a0: &a0 [x, x, x, x, x, x, x, x, x, x]"]
    for i in range(1, 10):
        lines.append(f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * 20) + "]")
    text = "\n".join(lines)
    assert 900 < len(text) < 1100
    with pytest.raises(ValueError, match="more than 1000000 values after alias expansion"):
        hooks.spec_tree(text)


def test_tag_table_rows():
    rows = json.loads(hooks.tag_table())
    assert len(rows) == 157
    assert [r["name"] for r in rows[:3]] == ["close", "high", "low"]
    assert rows[-1]["name"] == "has_column"
    by_name = {r["name"]: r for r in rows}
    assert by_name["stddev"]["variant"] == "StdDev" and by_name["zscore"]["variant"] == "ZScore"
    assert by_name["every"] == {"name": "every", "variant": "Every", "shape": "newtype", "fields": [], "payload": "count"}
    assert by_name["entry"]["shape"] == "unit"
    assert by_name["log"]["fields"] == [
        {"name": "source", "kind": "child", "need": "default", "default": "!close"},
        {"name": "base", "kind": "number", "need": "default", "default": 2.718281828459045},
    ]
    sar = by_name["sar"]["fields"]
    assert [(f["name"], f.get("default")) for f in sar] == [("step", 0.02), ("max", 0.2), ("source", "!current")]
    assert by_name["rsi"]["fields"][0]["default"] == 14 and type(by_name["rsi"]["fields"][0]["default"]) is int
    assert sum(len(r["fields"]) for r in rows) == 296
    assert sum(f["need"] == "required" for r in rows for f in r["fields"]) == 127


@pytest.mark.parametrize(
    "text, segments, rest",
    [
        ("!sma > !ema > period must be > 0", ["!sma", "!ema"], "period must be > 0"),
        ("!a b > x", [], "!a b > x"),
        ("!a > ", ["!a"], ""),
        ("! > x", [], "! > x"),
        ("plain", [], "plain"),
    ],
)
def test_split_trail(text, segments, rest):
    assert hooks.split_trail(text) == (segments, rest)


yamlish = st.text(alphabet=st.sampled_from(list("[]{}:,-!&*?|>'\"#%@`\n\t abc01.~+eE_x\\")), max_size=200)


@settings(max_examples=400, deadline=None)
@given(st.one_of(st.text(max_size=200), yamlish))
def test_no_text_crashes_spec_tree(text):
    try:
        out = hooks.spec_tree(text)
    except ValueError:
        return
    json.loads(out)


@pytest.mark.parametrize(
    "text, want",
    [
        ("!any [!never]", {"any": [{"never": None}]}),
        ("{ a: !never}", {"a": {"never": None}}),
        ("[!a,!b]", [{"a": None}, {"b": None}]),
        ("{a: !x, b: [!y, {c: !z}]}", {"a": {"x": None}, "b": [{"y": None}, {"c": {"z": None}}]}),
        # a tag's text stops at the bracket, quoted text keeps its brackets
        ("[!a, 'b !c]', \"d !e}\"]", [{"a": None}, "b !c]", "d !e}"]),
        ("\ufeff[!a]", [{"a": None}]),
    ],
)
def test_a_tag_ends_at_a_closing_bracket(text, want):
    assert tree(text) == want


@pytest.mark.parametrize(
    "text, message",
    [
        # places after the amended brackets are those of the text as written
        ("a: [!x]]", "(inline):1:8: did not find expected key (while parsing a block mapping at line 1 column 1)"),
        ("{a: !x, a: !y}", '(inline):1:9: duplicate mapping key "a"'),
        ("[!x, é, !y] x", "(inline):1:13: did not find expected <document start>"),
        # outside a flow collection a tag still needs a blank after it
        ("a: !x}", "(inline):1:6: did not find expected whitespace or line break (while scanning a tag at line 1 column 4)"),
    ],
)
def test_errors_after_a_bracket_keep_their_places(text, message):
    with pytest.raises(ValueError) as e:
        hooks.spec_tree(text)
    assert str(e.value) == message
