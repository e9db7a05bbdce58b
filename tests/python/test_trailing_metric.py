"""Trailing metrics of an embedded strategy document, fed bar by bar."""
import pytest

import kavora as ta
import kavora._testing as kt

HELD = "{root: BTC, long: {enter: !gt {lhs: !close, rhs: 0}, exit: !lt {lhs: !close, rhs: 0}}}"


def bars(closes):
    # Unnamed one-entry bars: the embedded run reads them as its root's symbol.
    return [ta.Atom(ta.Candle(x, x, x, x, 1.0)) for x in closes]


def test_drawdown_and_calmar_of_a_held_position():
    # Bought at the second bar's open (10), so the curve is 1000, 1000, 1200, 900, 1100.
    b = bars([10.0, 10.0, 12.0, 9.0, 11.0])
    dd = kt.feed_expression(f"!max_drawdown {{strategy: {HELD}, period: 3}}", b)
    assert dd[:2] == [None, None]
    assert dd[4] == pytest.approx(0.25)
    cal = kt.feed_expression(f"!calmar {{strategy: {HELD}, period: 3, bars_per_year: 3}}", b)
    assert cal[4] == pytest.approx(((1100 / 1000) - 1) / 0.25)


def test_flat_run_and_document_errors():
    flat = bars([10.0] * 6)
    waits = "{root: BTC, long: {enter: !gt {lhs: !close, rhs: 100}, exit: !lt {lhs: !close, rhs: 0}}}"
    assert kt.feed_expression(f"!volatility {{strategy: {waits}, period: 3, bars_per_year: 252}}", flat)[2:] == [0.0] * 4
    assert kt.feed_expression(f"!sharpe {{strategy: {waits}, period: 3, bars_per_year: 252}}", flat) == [None] * 6
    with pytest.raises(ValueError, match="bars_per_year"):
        kt.feed_expression(f"!max_drawdown {{strategy: {HELD}, period: 3, bars_per_year: 1}}", flat)
    with pytest.raises(ValueError, match="names no symbol"):
        kt.feed_expression("!calmar {strategy: {root: !pick {}}, period: 3, bars_per_year: 1}", flat)


@pytest.mark.parametrize("tag", ["sharpe", "sortino", "volatility", "max_drawdown", "calmar"])
def test_a_window_no_machine_holds_is_refused_before_the_run(tag):
    per_year = "" if tag == "max_drawdown" else ", bars_per_year: 252"
    with pytest.raises(ValueError, match=f"!{tag} > window period 100000000000000 is too large"):
        kt.feed_expression(f"!{tag} {{strategy: {HELD}, period: 100000000000000{per_year}}}", bars([10.0]))
