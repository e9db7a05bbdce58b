"""The check pass over documents whose placeholders are still open, the
template check, and the hole-tolerant expression reader."""
import json
import re
import sys

import pytest

import kavora  # noqa: F401  (loads kavora._testing)

T = sys.modules["kavora._testing"]

CONTRADICTION_TAIL = (
    ". No single placeholder value can satisfy the document as written \u2014 correct the declaration, "
    "or use a separate placeholder name per position."
)


def check(text, params=None):
    return json.loads(T.check_value(text, None if params is None else json.dumps(params)))


def test_holes_in_order_and_no_trial_build():
    out = check(
        "root: !param SYM\n"
        "enter: !gt {lhs: !close, rhs: !sma {period: !param {key: FAST, type: integer}}}"
    )
    # The root hole is read as the root expression and recorded as the symbol it stands for.
    assert out["holes"] == [
        ["param", "FAST", "integer", ["number"], ["number"]],
        ["param", "SYM", None, ["symbol", "expression"], ["symbol"]],
    ]
    assert out["built"] is False


def test_concrete_document_is_trial_built():
    out = check(
        "root: BTC\nenter: !crosses_above {lhs: !sma {period: !param FAST}, rhs: !close {source: !pick {symbol: ETH}}}",
        {"FAST": 5},
    )
    assert out == {"holes": [], "reads": ["ETH"], "built": True}


def test_period_and_column_name_contradict():
    with pytest.raises(ValueError) as e:
        check(
            "root: BTC\n"
            "enter: !and {lhs: !has_column {name: !param P}, rhs: !gt {lhs: !close, rhs: !sma {period: !param P}}}"
        )
    assert str(e.value) == "contradictory placeholder types: `P` is used as number and as string" + CONTRADICTION_TAIL


def test_declared_type_contradiction():
    with pytest.raises(ValueError) as e:
        check("root: BTC\nenter: !has_column {name: !param {key: p, type: integer}}")
    assert str(e.value) == (
        "contradictory placeholder types: `p` is declared `integer` but used where a string is required"
        + CONTRADICTION_TAIL
    )


def test_undefined_is_reported_and_skips_the_build():
    out = check("root: BTC\nenter: !gt {lhs: !close, rhs: !undefined }")
    assert out["holes"] == [["undefined", "enter.gt.rhs", None, ["expression"], []]]
    assert out["built"] is False


def test_failing_trial_build_reports_its_trail():
    with pytest.raises(ValueError) as e:
        check("root: BTC\nenter: !gt {lhs: !linreg_slope {period: 1}, rhs: 0}")
    assert "\n  at: !gt > !linreg_slope" in str(e.value)


@pytest.mark.parametrize(
    "text, message",
    [
        ("!sma {period: !slot N}", None),
        ("!sma {period: !slot 3}", None),
        ("!smaa {period: 3}", "unknown variant `smaa`"),
        ("!gt {lhs: !close, rhs: !has_column {name: x}}", "expects a Real source"),
    ],
)
def test_template_check(text, message):
    got = T.check_template(text)
    if message is None:
        assert got is None
    else:
        assert message in got


def test_check_expression_reports_holes():
    holes = T.check_expression("!pick {symbol: !param S, freq: !param F}")
    assert holes == [("param", "F", None, ["frequency"]), ("param", "S", None, ["symbol"])]
    assert T.check_expression("!sma {period: !param N}", json.dumps({"N": 4})) == []


@pytest.mark.parametrize("params, built", [({"SYMBOL": "BTC"}, True), (None, False)])
def test_default_root(params, built):
    # Without `root:` the document trades the SYMBOL placeholder's pick; unset,
    # the pick names no symbol and the trial build is skipped.
    out = check("enter: !gt {lhs: !close, rhs: 1}", params)
    assert out["holes"] == []
    assert out["built"] is built


# What check_spec and load_spec make of one document: None when it is
# accepted, else the message behind the caller's prefix.
def outcome(run, text, **kw):
    try:
        run(text, **kw)
    except kavora.SpecError as e:
        return re.sub(r"^(parsing \w+ strategy|checking strategy|loading strategy): ", "", str(e))
    return None


BASKET = "selection: !everything\nuniverse: {all_of: [A, B]}\nsizing: 1\n"
CROSS = "{lhs: !close, rhs: !sma {period: 3}}"


@pytest.mark.parametrize(
    "text, message",
    [
        ("root: X\nlong: {enter: !never { x: 1 }}", "!never > invalid type: map, expected unit"),
        ("root: X\nlong: {enter: !is_weekday 5}", "!is_weekday > invalid type: integer `5`, expected unit"),
        ("root: X\nlong: {enter: !gt {lhs: !entry [1, 2], rhs: 0}}",
         "!gt > !entry > invalid type: sequence, expected unit"),
        (BASKET + "score: !never {x: 1}", "!never > invalid type: map, expected unit"),
        (BASKET + "score: !close\nlong: {stop_loss: !peak 5}", "!peak > invalid type: integer `5`, expected unit"),
        ("root: X\nlong: {enter: !any [!never]}", None),
        ("{ root: X, long: { enter: !never}}", None),
        (f"root: X\nlong: {{enter: !not {{ crosses_above: {CROSS} }}}}", None),
        ("root: X\nlong: {enter: !never {}, stop_loss: !entry}", None),
        ("", None),
        ("null", None),
        ("universe: null", None),
        ("root: !pick { symbol: null }", None),
        ("!ma_crossover {root: X, fast: 3, slow: 5}", None),
        ("buy_and_hold: {root: X}", None),
        ("children: [{strategy: !buy_and_hold {root: X}}, {strategy: {root: Y}}]\nweights: !fixed [0.6, 0.4]", None),
    ],
)
def test_check_and_load_agree(text, message):
    assert outcome(kavora.load_spec, text) == message
    assert outcome(kavora.check_spec, text) == message


def test_the_negation_of_a_tagged_expression_loads_and_checks():
    text = f"root: X\nlong: {{enter: !not {{ crosses_above: {CROSS} }}, exit: !not {{ crosses_below: {CROSS} }}}}"
    assert kavora.load_spec(text).kind == "single"
    c = kavora.check_spec(text)
    assert (c.built, c.holes) == (True, [])


@pytest.mark.parametrize(
    "meta, params, hole, required, loaded",
    [
        ("!param FAST", {"FAST": 5}, ("FAST", "param", None, [], []), None, 5),
        ("!param {key: FAST, type: integer}", {"FAST": "7"}, ("FAST", "param", "integer", [], []), "integer", 7),
        ("[!param A, {b: !param {key: A, type: symbol}}]", {"A": "BTC"},
         ("A", "param", "symbol", [], []), "symbol", ["BTC", {"b": "BTC"}]),
        ("!undefined", None, ("meta.note", "undefined", None, [], []), None, None),
    ],
)
def test_placeholders_in_meta_are_holes_of_the_check(meta, params, hole, required, loaded):
    text = f"root: X\nlong: {{enter: !never}}\nmeta: {{note: {meta}}}"
    c = kavora.check_spec(text)
    assert [(h.name, h.origin, h.declared, h.demanded, h.used) for h in c.holes] == [hole]
    assert c.param_types == ({hole[0]: required} if hole[1] == "param" else {})
    # an open !undefined, as anywhere, leaves nothing to build
    assert c.built is (hole[1] == "param")
    if params is None:
        assert outcome(kavora.load_spec, text).startswith("`!undefined` is a check-time placeholder")
    else:
        assert kavora.load_spec(text, params=params).meta == {"note": loaded}


@pytest.mark.parametrize(
    "text, value, message",
    [
        ("root: X\nlong: {enter: !never, exit: !param { key: P, type: integer }}", 3,
         "`exit` takes a Bool-valued expression, but parameter `P` is declared `integer`, which gives a Real value"),
        ("left: A\nright: B\nenter: !param {key: P, type: numeric}", 1.5,
         "`enter` takes a Bool-valued expression, but parameter `P` is declared `numeric`, which gives a Real value"),
        ("root: X\nsizing: !param {key: P, type: frequency}", "4h",
         "`sizing` takes a Real-valued expression, but parameter `P` is declared `frequency`, which gives a Str value"),
        ("root: X\nlong: {enter: !and {lhs: !param {key: P, type: integer}, rhs: !never}}", 2,
         "!and's `lhs` expects a Bool source, but parameter `P` is declared `integer`, which gives a Real value"),
        ("root: X\nlong: {enter: !gt {lhs: !sma {period: 3, source: !param {key: P, type: bool}}, rhs: 1}}", True,
         "!gt > !sma's `source` expects a Real source, but parameter `P` is declared `bool`, which gives a Bool value"),
    ],
)
def test_a_declared_type_the_slot_never_takes_is_refused(text, value, message):
    assert outcome(kavora.check_spec, text) == message
    # and no value of that type loads there
    assert outcome(kavora.load_spec, text, params={"P": value}) is not None


@pytest.mark.parametrize(
    "text, value",
    [
        ("root: X\nlong: {enter: !and {lhs: !param {key: P, type: bool}, rhs: !never}}", True),
        # a text may name a tag
        ("root: X\nlong: {enter: !param {key: P, type: string}}", "never"),
        ("root: X\nlong: {enter: !eq {lhs: !get {key: regime}, rhs: !param {key: P, type: symbol}}}", "bull"),
        ("root: X\nlong: {enter: !never, exit: !param {key: P, type: bool}}", False),
    ],
)
def test_a_declared_type_the_slot_takes_checks_and_loads(text, value):
    assert kavora.check_spec(text).param_types == {"P": kavora.check_spec(text).holes[0].declared}
    assert outcome(kavora.load_spec, text, params={"P": value}) is None


def test_a_placeholder_as_a_unit_tags_body_is_an_open_hole():
    text = "root: X\nlong: {enter: {never: !param X}}"
    c = kavora.check_spec(text)
    assert [(h.name, h.used) for h in c.holes] == [("X", [])] and c.param_types == {"X": None}
    assert kavora.load_spec(text, params={"X": None}).kind == "single"
    assert outcome(kavora.load_spec, text, params={"X": 3}) == "!never > invalid type: integer `3`, expected unit"
