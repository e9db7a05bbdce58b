"""The rolling strategy scores (sharpe_of ... calmar_of): equal bar by bar to
the trailing-metric tags over the same strategy written as a document, their
copies, batches and states, and their edge cases."""
import inspect
import math

import pytest

import kavora as ta
import kavora._testing as hooks
from _notes import noted

CLOSES = [100.0 + 10.0 * math.sin(i / 4.0) + 0.3 * i for i in range(80)]
BARS = [{"BTC": ta.Candle(x, x + 1.0, x - 1.0, x, 1.0)} for x in CLOSES]
C = ta.close(ta.pick("BTC"))
SMA5 = "!sma {source: !close, period: 5}"

# (the Python strategy, the same strategy as a document)
STRATEGIES = [
    (lambda: ta.ma_crossover("BTC", 3, 7), "{ma_crossover: {root: BTC, fast: 3, slow: 7}}"),
    (lambda: ta.donchian_breakout("BTC", 4), "{donchian_breakout: {root: BTC, period: 4}}"),
    (
        lambda: ta.Strategy("BTC").long_on(C > ta.sma(C, 5), C < ta.sma(C, 5)),
        f"{{root: BTC, long: {{enter: !gt {{lhs: !close, rhs: {SMA5}}}, exit: !lt {{lhs: !close, rhs: {SMA5}}}}}}}",
    ),
    (
        # Candle-rooted chains read the bar's sole priced entry.
        lambda: ta.Strategy("BTC").long_on(ta.close() > ta.sma(ta.close(), 5), ta.close() < ta.sma(ta.close(), 5)),
        f"{{root: BTC, long: {{enter: !gt {{lhs: !close, rhs: {SMA5}}}, exit: !lt {{lhs: !close, rhs: {SMA5}}}}}}}",
    ),
    (
        lambda: ta.Strategy("BTC").short_on(C < ta.sma(C, 5)).long_on(C > ta.sma(C, 5)).position_sizing(ta.value(0.5)),
        f"{{root: BTC, long: {{enter: !gt {{lhs: !close, rhs: {SMA5}}}}}, short: {{enter: !lt {{lhs: !close, rhs: {SMA5}}}}},"
        " sizing: 0.5}",
    ),
]
# (the Python function and its arguments after the strategy, the tag and its fields)
SCORES = [
    (ta.sharpe_of, (10, 252.0), "sharpe", "period: 10, bars_per_year: 252"),
    (ta.sharpe_of, (10, 252.0, 0.05), "sharpe", "period: 10, bars_per_year: 252, risk_free_rate: 0.05"),
    (ta.sortino_of, (12, 365.0), "sortino", "period: 12, bars_per_year: 365"),
    (ta.volatility_of, (6, 52.0), "volatility", "period: 6, bars_per_year: 52"),
    (ta.max_drawdown_of, (9,), "max_drawdown", "period: 9"),
    (ta.calmar_of, (15, 252.0), "calmar", "period: 15, bars_per_year: 252"),
]


def fed(indicator, bars):
    return [indicator.update(b) for b in bars]


@pytest.mark.parametrize("make, doc", STRATEGIES)
@pytest.mark.parametrize("fn, args, tag, fields", SCORES)
def test_scores_equal_the_document_tags_bar_by_bar(make, doc, fn, args, tag, fields):
    py = fed(fn(make(), *args), BARS)
    expected = hooks.feed_expression(f"!{tag} {{strategy: {doc}, {fields}}}", BARS)
    assert py == expected
    assert any(v not in (None, 0.0) for v in py)


def test_surface():
    sigs = {
        "sharpe_of": "(strategy, period, bars_per_year, risk_free_rate=0.0)",
        "sortino_of": "(strategy, period, bars_per_year, risk_free_rate=0.0)",
        "volatility_of": "(strategy, period, bars_per_year)",
        "max_drawdown_of": "(strategy, period)",
        "calmar_of": "(strategy, period, bars_per_year)",
    }
    for name, sig in sigs.items():
        assert str(inspect.signature(getattr(ta, name))) == sig
    assert ta.sharpe_of.__doc__.startswith(
        "Rolling annualized Sharpe over the equity curve of an embedded\n`Strategy`."
    )
    assert ta.calmar_of.__doc__.startswith(
        "Rolling Calmar ratio (annualized return / max drawdown) over the equity\ncurve of an embedded `Strategy`."
    )
    s = ta.sharpe_of(ta.buy_and_hold("BTC"), 3, 252.0)
    assert type(s) is ta.Indicator and s.warm_up_bars() == 3


@pytest.mark.parametrize(
    "call, exc, check",
    [
        (lambda: ta.sharpe_of(ta.buy_and_hold("BTC"), 0, 252.0), ValueError, "window period must be greater than zero"),
        (lambda: ta.sortino_of(ta.buy_and_hold("BTC"), 0, 252.0), ValueError, "window period must be greater than zero"),
        (lambda: ta.volatility_of(ta.Strategy("BTC"), 0, 252.0), ValueError, "window period must be greater than zero"),
        (lambda: ta.max_drawdown_of(ta.buy_and_hold("BTC"), 0), ValueError, "period must be > 0"),
        (lambda: ta.calmar_of(ta.buy_and_hold("BTC"), 0, 1.0), ValueError, "period must be > 0"),
        (lambda: ta.sharpe_of(ta.PairsStrategy("A", "B"), 3, 1.0), TypeError, "strategy"),
        (lambda: ta.sharpe_of(ta.buy_and_hold("BTC"), -1, 1.0), OverflowError, "period"),
        (lambda: ta.sharpe_of(ta.buy_and_hold("BTC"), 2.0, 1.0), TypeError, "period"),
        (lambda: ta.calmar_of(ta.buy_and_hold("BTC"), 3, "x"), TypeError, "bars_per_year"),
        (lambda: ta.sortino_of(ta.buy_and_hold("BTC"), 3, 1.0, None), TypeError, "risk_free_rate"),
    ],
)
def test_refusals_at_the_call(call, exc, check):
    with pytest.raises(exc) as info:
        call()
    if " " in check:
        assert str(info.value) == check
    else:
        assert noted(info.value, check)


def test_an_unwired_builder_never_trades_and_period_three_edges():
    idle = ta.Strategy("BTC")
    assert fed(ta.sharpe_of(idle, 3, 252.0), BARS[:6]) == [None] * 6
    assert fed(ta.volatility_of(idle, 3, 252.0), BARS[:6]) == [None, None] + [0.0] * 4
    assert fed(ta.max_drawdown_of(idle, 3), BARS[:6]) == [None, None] + [0.0] * 4
    held = fed(ta.sharpe_of(ta.buy_and_hold("BTC"), 3, 252.0), BARS[:6])
    assert held[:2] == [None, None] and held[2] is not None
    # An empty snapshot neither steps the run nor counts towards the window.
    dd = ta.max_drawdown_of(ta.buy_and_hold("BTC"), 3)
    readings = [dd.update(BARS[0]), dd.update(ta.Snapshot()), dd.update(BARS[1]), dd.update(BARS[2])]
    assert readings[:3] == [None, None, None] and readings[3] is not None
    again = fed(ta.max_drawdown_of(ta.buy_and_hold("BTC"), 3), BARS[:3])
    assert readings[3] == again[2]
    assert dd.update(ta.Snapshot()) == readings[3]


@pytest.mark.parametrize("make", [STRATEGIES[0][0], STRATEGIES[3][0]])
def test_copies_and_batches_continue_from_the_current_state(make):
    whole = fed(ta.sharpe_of(make(), 10, 252.0), BARS)
    s = ta.sharpe_of(make(), 10, 252.0)
    fed(s, BARS[:30])
    # A combination copies the chain: the copy goes on from bar 30.
    shifted = s + 0.0
    assert fed(shifted, BARS[30:50]) == whole[30:50]
    # A batch runs on a copy of the current state and keeps it.
    batch = [None if math.isnan(v) else float(v) for v in s.feed(BARS[30:50])]
    assert batch == whole[30:50]
    assert fed(s, BARS[50:]) == whole[50:]
    # A score used as a strategy input is copied the same way.
    sizing = ta.Strategy("BTC").long_on(C > 0.0).position_sizing(ta.max_drawdown_of(ta.buy_and_hold("BTC"), 3) + 0.5)
    r = sizing.run(ta.PaperWallet(1000.0), {"close": CLOSES, "open": CLOSES})
    assert len(r.fills) == 1


def test_the_state_saves_and_loads_with_the_embedded_run():
    whole = fed(ta.calmar_of(ta.ma_crossover("BTC", 3, 7), 15, 252.0), BARS)
    s = ta.calmar_of(ta.ma_crossover("BTC", 3, 7), 15, 252.0)
    fed(s, BARS[:40])
    state = hooks.indicator_state(s)
    fresh = ta.calmar_of(ta.ma_crossover("BTC", 3, 7), 15, 252.0)
    hooks.load_indicator_state(fresh, state)
    assert fed(fresh, BARS[40:]) == whole[40:]
    # A null state loads as a fresh score.
    hooks.load_indicator_state(s, "null")
    assert fed(s, BARS) == whole
    with pytest.raises(ValueError):
        hooks.load_indicator_state(s, "[1, 2]")


def test_a_preset_rebalance_gate_trades_in_the_score():
    base = ta.ma_crossover("BTC", 3, 7)
    gated = base.rebalance_on(C > 0.0)
    a = fed(ta.volatility_of(base, 10, 252.0), BARS)
    b = fed(ta.volatility_of(gated, 10, 252.0), BARS)
    assert a != b
