"""The check pass over documents whose placeholders are still open, the
template check, and the hole-tolerant expression reader."""
import json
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
