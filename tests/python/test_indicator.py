"""The Indicator class: sample updates, queries, repr and hash, operators and
comparisons between indicators and numbers, and the derived-chain methods."""
import math

import pytest

import kavora as ta
from _notes import noted
import kavora._testing as hooks

CANDLE_TYPE_ERROR = (
    "this indicator consumes candles; pass a Candle. (For a value-series indicator, root it at identity() and "
    "pass a float.)"
)
VALUE_TYPE_ERROR = "this indicator consumes a value stream; pass a float"
DOMAIN_ERROR = (
    "cannot combine indicators rooted in different domains \u2014 both operands must be rooted in the same domain "
    "(candle / identity / snapshot)"
)
OPERAND_ERROR = "expected a kavora Indicator or a number"


def bar(close, high=None, low=None, open_=None, volume=0.0):
    return ta.Candle(close if open_ is None else open_, close if high is None else high,
                     close if low is None else low, close, volume)


def run(ind, closes):
    return [ind.update(bar(c)) for c in closes]


def no_candle_atom():
    b = ta.SchemaBuilder()
    b.add_real("x")
    return ta.Atom(overlays=ta.OverlayInfo(b.finish(), [1.0]))


# ---- update and the queries ----


def test_close_leaf_update_and_repr():
    x = ta.close()
    assert repr(x) == "Indicator(value=None)"
    assert x.value() is None and not x.is_ready()
    assert x.update(bar(101.5)) == 101.5
    assert repr(x) == "Indicator(value=101.5)"
    assert x.update(sample=bar(3.0)) == 3.0
    assert repr(x) == "Indicator(value=3)"
    assert (x.warm_up_bars(), x.unstable_bars(), x.stable_bars()) == (1, 0, 1)


@pytest.mark.parametrize(
    "value, shown",
    [(float("nan"), "NaN"), (float("inf"), "inf"), (-float("inf"), "-inf"), (-0.0, "-0"), (1e-7, "0.0000001"),
     (1e16, "10000000000000000"), (0.1 + 0.2, "0.30000000000000004")],
)
def test_repr_float_display(value, shown):
    assert repr(ta.value(value)) == f"Indicator(value={shown})"


@pytest.mark.parametrize(
    "method, sig",
    [("update", "($self, sample)"), ("gt", "($self, other, epsilon=None)"), ("clamp", "($self, lower, upper)"),
     ("lag", "($self, period=1)"), ("rolling_max", "($self, period)"), ("log", "($self, base=...)"),
     ("exp", "($self, base=...)"), ("feed", "($self, data)"), ("unstable", "($self)")],
)
def test_text_signatures(method, sig):
    assert getattr(ta.Indicator, method).__text_signature__ == sig


def test_method_order():
    names = [n for n in vars(ta.Indicator) if not n.startswith("__")]
    assert names[:8] == ["update", "value", "is_ready", "warm_up_bars", "unstable_bars", "stable_bars", "reset",
                         "feed"]
    assert names.index("abs") < names.index("sign") < names.index("exp") < names.index("unstable")


def test_candle_root_skips_an_atom_without_candle():
    lag = ta.close().lag()
    assert lag.update(no_candle_atom()) is None
    # The atom did not advance the chain: the next two candles behave as the first two.
    assert lag.update(bar(1.0)) is None
    assert lag.update(ta.Atom(bar(2.0))) == 1.0


@pytest.mark.parametrize(
    "make, sample, exc, message",
    [
        (ta.close, 1.0, TypeError, CANDLE_TYPE_ERROR),
        (ta.close, "x", TypeError, CANDLE_TYPE_ERROR),
        (lambda: ta.value(2.5), 1.0, TypeError, CANDLE_TYPE_ERROR),
        (ta.identity, "x", TypeError, VALUE_TYPE_ERROR),
        (ta.identity, bar(1.0), TypeError, VALUE_TYPE_ERROR),
        (lambda: ta.close(source=ta.pick("BTC")), bar(1.0), TypeError,
         "this indicator consumes a Snapshot; pass a Snapshot or a dict[str, Atom|Candle]"),
    ],
)
def test_update_refuses_the_wrong_sample(make, sample, exc, message):
    ind = make()
    with pytest.raises(exc) as e:
        ind.update(sample)
    assert str(e.value) == message


def test_update_argument_errors():
    with pytest.raises(TypeError):
        ta.close().update()
    with pytest.raises(TypeError):
        ta.close().update(bar(1.0), bar(2.0))
    with pytest.raises(TypeError):
        ta.close().update(candle=bar(1.0))


def test_update_results_keep_their_bits():
    # A reading equal to the last one may come back as the same float; one
    # that differs in any bit (the sign of zero, a NaN) is always new.
    i = ta.identity()
    got = [i.update(x) for x in (-0.0, 0.0, 0.0, float("nan"), 1.5, 1.5, -0.0)]
    assert [math.copysign(1.0, g) for g in got[:3]] == [-1.0, 1.0, 1.0]
    assert math.isnan(got[3]) and got[4:6] == [1.5, 1.5]
    assert math.copysign(1.0, got[6]) == -1.0
    s = ta.sma(ta.identity(), 2)
    assert [s.update(x) for x in (1.0, 3.0, 1.0, 5.0)] == [None, 2.0, 2.0, 3.0]


def test_identity_takes_anything_float_like():
    i = ta.identity()
    assert [i.update(2), i.update(True), i.update(-1.0)] == [2.0, 1.0, -1.0]
    assert type(i.update(2)) is float


def test_constant_indicator():
    k = ta.value(2.5)
    assert k.value() == 2.5 and k.is_ready()
    assert (k.warm_up_bars(), k.unstable_bars(), k.stable_bars()) == (0, 0, 0)
    assert k.update(bar(9.0)) == 2.5
    assert k.update(no_candle_atom()) == 2.5
    assert k.reset() is None and k.value() == 2.5
    assert ta.value(True).value() == 1.0
    with pytest.raises(TypeError, match="value"):
        ta.value("70")


def test_readiness_follows_the_last_output():
    x = ta.close().rolling_max(3)
    seen = []
    for c in [1.0, 2.0, 3.0, 2.0]:
        x.update(bar(c))
        seen.append(x.is_ready())
    assert seen == [False, False, True, True]
    assert x.warm_up_bars() == 3
    x.reset()
    assert x.value() is None and not x.is_ready()
    # Past warm-up, a bar without a value is not ready (division by zero).
    d = ta.close() / ta.value(0)
    d.update(bar(1.0))
    assert d.value() is None and not d.is_ready()


@pytest.mark.parametrize(
    "make",
    [
        ta.close,
        lambda: ta.close().lag(3),
        lambda: ta.close().rolling_min(4) - ta.close().lag(2),
        lambda: ta.identity().cum_sum(),
        lambda: ta.value(1.0),
        lambda: hooks.macd(ta.close(), 3, 6, 2).shared().signal(),
    ],
)
def test_stable_bars_is_warm_up_plus_unstable(make):
    ind = make()
    assert ind.stable_bars() == ind.warm_up_bars() + ind.unstable_bars()


def test_warm_up_and_unstable_of_a_recursive_source():
    # The MACD line through a shared projection carries the MACD's settling tail.
    line = hooks.macd(ta.close(), 12, 26, 9).shared().line()
    assert line.unstable_bars() > 0
    u = line.unstable()
    assert u.unstable_bars() == 0 and u.warm_up_bars() == line.warm_up_bars()


def test_hash_and_equality_are_identity():
    a, b = ta.close(), ta.close()
    assert hash(a) == hash(a) and hash(a) != hash(b)
    assert len({a, b}) == 2
    assert a == a and a != b and not (a != a)
    assert (a == 3) is False and (a != 3) is True
    assert a in [b, a] and {a: 1}[a] == 1


def test_no_constructor_no_subclass_no_dict():
    with pytest.raises(TypeError):
        ta.Indicator()
    with pytest.raises(TypeError):
        type("Sub", (ta.Indicator,), {})
    with pytest.raises(AttributeError):
        ta.close().extra = 1
    assert bool(ta.close()) is True


def test_snapshot_root_reads_a_dict_like_a_snapshot():
    a = ta.close(source=ta.pick("BTC"))
    b = ta.close(source=ta.pick("BTC"))
    snap = ta.Snapshot({"ETH": ta.Atom(bar(5.0)), "BTC": ta.Atom(bar(7.0))})
    assert a.update({"ETH": bar(5.0), "BTC": bar(7.0)}) == b.update(snap) == 7.0
    assert a.update({"ETH": bar(5.0)}) is None


# ---- operators ----


def test_arithmetic_with_numbers_on_either_side():
    x = ta.close()
    cases = [
        (x + 1, lambda c: c + 1), (1 + x, lambda c: 1 + c), (3 - x, lambda c: 3 - c), (x - 3, lambda c: c - 3),
        (2 / x, lambda c: 2 / c), (x * x, lambda c: c * c), (x ** 2, lambda c: c ** 2), (2 ** x, lambda c: 2 ** c),
        (pow(x, 2, None), lambda c: c ** 2), (x.max(4.0), lambda c: max(c, 4.0)), (x.min(4.0), lambda c: min(c, 4.0)),
    ]
    for ind, f in cases:
        assert [ind.update(bar(c)) for c in (2.0, 5.0)] == [f(2.0), f(5.0)]


def test_operands_are_copies():
    x = ta.close().lag()
    x.update(bar(1.0))
    y = x + 0
    assert x.update(bar(5.0)) == 1.0
    # The copy kept the state it was taken with and advances on its own.
    assert y.update(bar(2.0)) == 1.0
    assert y.update(bar(3.0)) == 2.0 and x.value() == 1.0


def test_in_place_operator_rebinds():
    x = ta.close()
    y = x
    y += 1
    assert y is not x and y.update(bar(1.0)) == 2.0 and x.value() is None


@pytest.mark.parametrize(
    "left, right, root",
    [
        (ta.close, lambda: ta.value(1), "candle"),
        (lambda: ta.value(2), ta.identity, "identity"),
        (lambda: ta.value(2), lambda: ta.value(3), "atom"),
        (ta.close, lambda: ta.close(source=None).abs(), "candle"),
    ],
)
def test_domain_of_a_sum(left, right, root):
    s = left() + right()
    if root == "identity":
        assert s.update(1.0) is not None
        with pytest.raises(TypeError, match="value stream"):
            s.update(bar(1.0))
    else:
        assert s.update(bar(1.0)) is not None
        with pytest.raises(TypeError) as e:
            s.update(1.0)
        assert str(e.value) == CANDLE_TYPE_ERROR


def test_candle_plus_atom_rooted_is_atom_rooted():
    atom_rooted = ta.value(2.0).abs()  # a constant as a source is atom-rooted
    s = ta.close() + atom_rooted
    assert s.update(ta.Atom(bar(1.0))) == 3.0
    # The candle side yields nothing on an atom without candle, and so does the sum.
    assert s.update(no_candle_atom()) is None
    assert s.update(bar(4.0)) == 6.0


@pytest.mark.parametrize(
    "make",
    [
        lambda: ta.identity() + ta.close(),
        lambda: ta.close() - ta.identity(),
        lambda: ta.close(source=ta.pick("BTC")) * ta.close(),
        lambda: ta.identity().gt(ta.close(source=ta.pick("BTC"))),
        lambda: ta.close().crosses_above(ta.identity()),
    ],
)
def test_refused_domains(make):
    with pytest.raises(TypeError) as e:
        make()
    assert str(e.value) == DOMAIN_ERROR


@pytest.mark.parametrize(
    "make",
    [
        lambda: ta.close() + "1",
        lambda: "1" + ta.close(),
        lambda: ta.close() > "a",
        lambda: ta.close() + (ta.close() > 1),
        lambda: ta.close().add(ta.value_str("x")),
        lambda: ta.close().clamp(0, "x"),
    ],
)
def test_operand_refused(make):
    with pytest.raises(TypeError) as e:
        make()
    assert str(e.value) == OPERAND_ERROR


def test_undefined_operators_raise_the_interpreters_type_error():
    x = ta.close()
    for f in (lambda: -x, lambda: +x, lambda: x // 2, lambda: x % 2, lambda: x & x, lambda: x << 1):
        with pytest.raises(TypeError) as e:
            f()
        assert str(e.value) != OPERAND_ERROR


def test_three_argument_pow():
    x = ta.close()
    for f in (lambda: pow(x, 2, 5), lambda: pow(2, x, 5)):
        with pytest.raises(ValueError) as e:
            f()
        assert str(e.value) == "three-argument pow() is not supported on an Indicator"


@pytest.mark.parametrize(
    "divisor, expected",
    [(ta.value(0), None), (0.0, None), (-0.0, None), (float("nan"), "nan")],
)
def test_division_by_zero_and_nan(divisor, expected):
    q = ta.close() / divisor
    v = q.update(bar(3.0))
    if expected is None:
        assert v is None
    else:
        assert math.isnan(v)


def test_pow_without_a_finite_result_is_none():
    assert (ta.value(-8) ** (1 / 3)).update(bar(1.0)) is None
    assert (ta.value(0) ** -1).update(bar(1.0)) is None


def test_max_min_with_nan_take_the_right_side():
    x = ta.close()
    assert math.isnan(x.max(float("nan")).update(bar(1.0)))
    assert math.isnan(x.min(float("nan")).update(bar(1.0)))


def test_clamp():
    x = ta.close()
    assert run(x.clamp(10, 5), [1.0, 7.0, 20.0]) == [5.0, 5.0, 5.0]
    assert run(x.clamp(0, 100), [150.0, -1.0, 50.0]) == [100.0, 0.0, 50.0]
    assert run(x.clamp(ta.value(0), ta.close().lag()), [5.0, 3.0]) == [None, 3.0]


@pytest.mark.parametrize(
    "method, eps, expected",
    [("eq", None, True), ("eq", 1e-12, False), ("eq", 1e-9, True), ("ne", None, False), ("ne", 1e-12, True)],
)
def test_equality_within_tolerance(method, eps, expected):
    a, b = ta.identity(), ta.value(1.0 + 5e-10)
    s = getattr(a, method)(b, epsilon=eps) if eps is not None else getattr(a, method)(b)
    assert s.update(1.0) is expected


def test_comparison_tolerance_edges():
    assert ta.identity().ge(1.0).update(1.0 - 5e-13) is True
    assert ta.identity().gt(1.0).update(1.0 + 5e-13) is False
    assert ta.identity().gt(1.0, epsilon=0.0).update(1.0 + 5e-13) is True
    # A NaN epsilon acts as 0 for finite operands; epsilon 0 makes eq exact.
    assert ta.identity().eq(1.0, epsilon=float("nan")).update(1.0 + 5e-13) is False
    assert ta.identity().eq(1.0, epsilon=0).update(1.0) is True
    assert ta.identity().eq(float("nan")).update(1.0) is False


def test_comparison_operators():
    x = ta.close()
    cases = [(x > 2, [False, True]), (x >= 2, [True, True]), (x < 3, [True, False]), (x <= 2, [True, False]),
             (3 > x, [True, False]), (2 <= x, [True, True])]
    for s, expected in cases:
        assert isinstance(s, ta.Signal)
        assert [s.update(bar(c)) for c in (2.0, 3.0)] == expected


def test_epsilon_is_converted_before_other():
    x = ta.close()
    with pytest.raises(TypeError) as e:
        x.gt("x", epsilon="e")
    assert noted(e.value, "epsilon")
    with pytest.raises(TypeError) as e:
        x.gt("x", epsilon=1.0)
    assert str(e.value) == OPERAND_ERROR


def test_above_and_below():
    x = ta.close()
    s = x.above(100)
    assert [s.update(bar(c)) for c in (99.0, 101.0)] == [False, True]
    assert [x.below(level=100).update(bar(c)) for c in (99.0,)] == [True]
    with pytest.raises(TypeError) as e:
        x.above(ta.value(1))
    assert noted(e.value, "level")
    k = ta.value(5).above(3)
    assert k.update(no_candle_atom()) is True
    with pytest.raises(TypeError):
        k.update(1.0)


def test_crossings():
    x = ta.close()
    up, down = x.crosses_above(2.0), x.crosses_below(2.0)
    closes = [1.0, 3.0, 3.0, 1.0, 1.0, 3.0]
    assert run(up, closes) == [False, True, False, False, False, True]
    assert run(down, closes) == [False, False, False, True, False, False]
    assert up.warm_up_bars() == 2


def test_abs_and_unstable_over_leaves():
    x = ta.close()
    for a in (abs(x), x.abs()):
        assert a.update(bar(-2.0)) == 2.0
        with pytest.raises(TypeError):
            a.update(1.0)
    assert abs(ta.value(-2)).update(no_candle_atom()) == 2.0
    assert abs(ta.identity()).update(-3) == 3.0
    u = x.unstable()
    assert (u.unstable_bars(), u.warm_up_bars(), u.update(bar(4.0))) == (0, 1, 4.0)


# ---- derived-chain methods ----


def test_lag_of_a_bare_close():
    lag = ta.close().lag()
    assert run(lag, [1.0, 2.0, 3.0]) == [None, 1.0, 2.0]
    assert lag.warm_up_bars() == 2


def test_fused_and_boxed_forms_agree():
    closes = [10.0, 11.0, 0.0, 12.0, 9.0, 9.5, 30.0, 1.0]
    pairs = [
        (lambda s: s.roc(3), None), (lambda s: s.diff(2), None), (lambda s: s.ratio(), None),
        (lambda s: s.rolling_max(3), None), (lambda s: s.rolling_min(2), None), (lambda s: s.cum_max(), None),
        (lambda s: s.cum_min(), None), (lambda s: s.cum_sum(), None), (lambda s: s.sign(), None),
        (lambda s: s.sqrt(), None), (lambda s: s.tanh(), None), (lambda s: s.sigmoid(), None),
        (lambda s: s.log(), None), (lambda s: s.exp(base=1.1), None),
    ]
    for derive, _ in pairs:
        fused, boxed = derive(ta.close()), derive(ta.close() + 0)
        assert run(fused, closes) == run(boxed, closes)
        assert fused.warm_up_bars() == boxed.warm_up_bars()


def test_derived_values():
    i = ta.identity()
    assert [i.sqrt().update(v) for v in (-4.0,)] == [None]
    s = i.sqrt()
    assert [s.update(v) for v in (-4.0, 9.0)] == [None, 3.0]
    assert ta.value(2.0).sign().update(bar(1.0)) == 1.0
    # A bar without a source value yields nothing and keeps the running value.
    c = ta.identity().sqrt().cum_sum()
    assert [c.update(v) for v in (1.0, -1.0, 4.0)] == [1.0, None, 3.0]
    assert ta.identity().log(10).update(1000.0) == pytest.approx(3.0)
    assert ta.identity().exp(2).update(10) == 1024.0


@pytest.mark.parametrize("method", ["lag", "diff", "roc", "ratio", "rolling_max", "rolling_min"])
def test_period_checks(method):
    x = ta.close()
    with pytest.raises(ValueError) as e:
        getattr(x, method)(0)
    assert str(e.value) == "period must be greater than 0"
    for bad in (-1, 1.5, None, "3"):
        with pytest.raises((TypeError, OverflowError)):
            getattr(x, method)(bad)
    assert getattr(x, method)(True).warm_up_bars() >= 1
    with pytest.raises(ValueError, match="too large"):
        getattr(x, method)(2**62)


def test_rolling_needs_a_period_and_lag_defaults_to_one():
    with pytest.raises(TypeError):
        ta.close().rolling_max()
    assert ta.close().lag().warm_up_bars() == ta.close().lag(1).warm_up_bars() == 2
    with pytest.raises(TypeError):
        ta.close().sign(1)


@pytest.mark.parametrize(
    "method, base, shown",
    [("exp", 1.0, "1"), ("log", -2, "-2"), ("log", float("inf"), "inf"), ("exp", 0.0, "0"),
     ("log", float("nan"), "NaN")],
)
def test_base_checks(method, base, shown):
    with pytest.raises(ValueError) as e:
        getattr(ta.identity(), method)(base)
    assert str(e.value) == f"{method} base must be a finite positive number distinct from 1.0, got {shown}"


def test_base_conversion():
    assert ta.identity().log(10).warm_up_bars() == 1
    assert ta.identity().exp(2).update(3) == 8.0
    for f in (lambda: ta.identity().exp(None), lambda: ta.identity().log(base=None)):
        with pytest.raises(TypeError):
            f()


def test_derived_copies_the_receiver_state():
    ma = ta.close().rolling_max(3)
    run(ma, [1.0, 2.0])
    d = ma.diff()
    assert d.update(bar(3.0)) is None  # the copy completes its window: 3.0, but diff needs one earlier
    assert ma.value() is None  # the receiver did not advance
    assert ma.update(bar(0.5)) == 2.0
    assert d.update(bar(1.0)) == 0.0


def test_deriving_twice():
    ll = ta.close().lag().lag()
    assert run(ll, [1.0, 2.0, 3.0]) == [None, None, 1.0]
    assert ll.warm_up_bars() == 3


def test_methods_refuse_reentrant_use():
    x = ta.close()
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        hooks.hold_borrow(x, True, lambda: x.value())
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        hooks.hold_borrow(x, True, lambda: x.lag())
    with pytest.raises(RuntimeError, match="Already borrowed"):
        hooks.hold_borrow(x, False, lambda: x.update(bar(1.0)))
    with pytest.raises(RuntimeError, match="Already borrowed"):
        hooks.hold_borrow(x, False, lambda: x.reset())
    # Shared uses nest: the object may be both operands while it is read.
    assert hooks.hold_borrow(x, False, lambda: (x + x).update(bar(2.0))) == 4.0
    # An exclusively held left operand is passed over to the right one.
    y = ta.close()
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        hooks.hold_borrow(x, True, lambda: x + y)
