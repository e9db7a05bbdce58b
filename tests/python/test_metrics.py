"""kavora.metrics: the submodule, the Trade and DrawdownSegment records, and
the worked examples of every statistic."""
import copy
import inspect
import math
import pickle
import sys

import numpy as np
import pandas as pd
import polars as pl
import pytest

import kavora as ta
from _notes import noted

m = ta.metrics
NaN = float("nan")


def trade(pnl, side="buy", entry=0, exit=2, ratio=None):
    return m._rebuild_trade(entry, exit, side, 1.0, 100.0, 100.0 + pnl, pnl, pnl / 100 if ratio is None else ratio)


def fill(bar, side, units, price=100.0, symbol="A"):
    return ta.Fill(bar, ta.Order(symbol, side, units, price))


def same(got, want):
    if want is None:
        return got is None
    if isinstance(want, float) and math.isnan(want):
        return isinstance(got, float) and math.isnan(got)
    return got == pytest.approx(want, rel=1e-6, abs=1e-12) and type(got) is type(want)


# ---- the module ----

def test_submodule_registration():
    assert sys.modules["kavora.metrics"] is m and m.__name__ == "kavora.metrics"
    assert len(m.__all__) == 62
    assert m.__all__[:5] == ["Trade", "DrawdownSegment", "_rebuild_trade", "_rebuild_drawdown_segment",
                             "per_bar_returns"]
    assert m.__all__[-1] == "exposure_ratio"
    assert m.__doc__.startswith("Standalone performance metrics, one function per metric.")
    for name in m.__all__:
        obj = getattr(m, name)
        assert obj.__module__ == "kavora.metrics"
        if name not in ("Trade", "DrawdownSegment"):
            params = inspect.signature(obj).parameters.values()
            assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in params)
            assert obj.__doc__.startswith(name + "(") is False  # the signature line is split off
    from kavora.metrics import win_rate  # noqa: F401
    assert m.win_rate.__text_signature__ == "(trades)"
    assert m.win_rate.__doc__.startswith("Fraction of trades with strictly positive PnL.")


# ---- records ----

def test_trade_record():
    t = m._rebuild_trade(3, 5, "LONG", 1.0, 100.0, 110.0, 10.0, 0.1)
    assert (t.side, t.bars_held, t.units, t.pnl) == ("buy", 2, 1.0, 10.0)
    text = "Trade(entry_bar=3, exit_bar=5, side='buy', units=1, entry_price=100, exit_price=110, pnl=10, return_ratio=0.1)"
    assert repr(t) == text
    for back in (pickle.loads(pickle.dumps(t)), copy.deepcopy(t)):
        assert back is not t and back != t and repr(back) == text
    inverted = m._rebuild_trade(5, 3, "short", -1.0, 1.0, 2.0, 3.0, 9.0)
    assert inverted.bars_held == -2 and inverted.side == "sell" and inverted.return_ratio == 9.0
    assert m._rebuild_trade(2**64 - 1, 0, "buy", 1, 1, 1, 1, 1).bars_held == -(2**64 - 1)
    with pytest.raises(ValueError, match="side must be 'buy' or 'sell'"):
        m._rebuild_trade(0, 1, "hold", 1, 1, 1, 1, 1)
    with pytest.raises(OverflowError) as e:
        m._rebuild_trade(-1, 1, "buy", 1, 1, 1, 1, 1)
    assert noted(e.value, "entry_bar")
    with pytest.raises(TypeError):
        m.Trade()
    with pytest.raises(AttributeError):
        t.pnl = 1.0


def test_drawdown_segment_record():
    s = m._rebuild_drawdown_segment(1, 2, 0.25, 1, 2)
    text = "DrawdownSegment(peak_bar=1, trough_bar=2, depth_ratio=0.25, duration_bars=1, underwater_bars=2)"
    assert repr(s) == text
    back = pickle.loads(pickle.dumps(s))
    assert back is not s and back != s and repr(back) == text
    with pytest.raises(TypeError):
        m.DrawdownSegment()


# ---- trades ----

TRADES = [trade(p, "buy" if i % 2 == 0 else "sell") for i, p in enumerate([10, -5, 0, 3, -2, -1])]
LOSERS = [trade(-1), trade(-2)]
WINNERS = [trade(1), trade(2)]


@pytest.mark.parametrize(
    "fn, trades, want",
    [
        ("total_trades", TRADES, 6), ("winning_trades", TRADES, 2), ("losing_trades", TRADES, 3),
        ("flat_trades", TRADES, 1), ("long_trades", TRADES, 3), ("short_trades", TRADES, 3),
        ("win_rate", TRADES, 1 / 3), ("expectancy", TRADES, 5 / 6), ("profit_factor", TRADES, 1.625),
        ("average_win", TRADES, 6.5), ("average_loss", TRADES, -8 / 3), ("payoff_ratio", TRADES, 2.4375),
        ("kelly_fraction", TRADES, 1 / 3 - (2 / 3) / 2.4375), ("largest_win", TRADES, 10.0),
        ("largest_loss", TRADES, -5.0), ("max_consecutive_wins", TRADES, 1), ("max_consecutive_losses", TRADES, 2),
        ("average_bars_held", TRADES, 2.0), ("min_bars_held", TRADES, 2), ("max_bars_held", TRADES, 2),
        ("average_trade_return", TRADES, 5 / 600),
        ("largest_win", LOSERS, None), ("average_win", LOSERS, None), ("payoff_ratio", LOSERS, None),
        ("kelly_fraction", LOSERS, None), ("win_rate", LOSERS, 0.0),
        ("profit_factor", WINNERS, None), ("average_loss", WINNERS, None), ("largest_loss", WINNERS, None),
        ("payoff_ratio", WINNERS, None), ("kelly_fraction", WINNERS, None),
        ("total_trades", [], 0), ("winning_trades", [], 0), ("max_consecutive_losses", [], 0),
        ("win_rate", [], None), ("expectancy", [], None), ("profit_factor", [], None), ("average_win", [], None),
        ("largest_win", [], None), ("kelly_fraction", [], None), ("average_bars_held", [], None),
        ("min_bars_held", [], None), ("max_bars_held", [], None), ("average_trade_return", [], None),
        ("flat_trades", [trade(-0.0)], 1), ("losing_trades", [trade(-0.0)], 0),
    ],
)
def test_trade_statistics(fn, trades, want):
    assert same(getattr(m, fn)(trades), want)


def test_profit_factor_without_wins_is_negative_zero():
    pf = m.profit_factor(LOSERS)
    assert pf == 0.0 and math.copysign(1, pf) == -1


def test_nan_pnl_is_neither_win_loss_nor_flat():
    t = [trade(1), trade(NaN, "sell"), trade(2)]
    assert (m.total_trades(t), m.winning_trades(t), m.losing_trades(t), m.flat_trades(t)) == (3, 2, 0, 0)
    assert m.short_trades(t) == 1 and m.max_consecutive_wins(t) == 1 and math.isnan(m.expectancy(t))


def test_bars_held_statistics_are_signed():
    t = [m._rebuild_trade(5, 3, "buy", 1, 1, 1, 0, 0), m._rebuild_trade(0, 4, "buy", 1, 1, 1, 0, 0)]
    assert (m.min_bars_held(t), m.max_bars_held(t), m.average_bars_held(t)) == (-2, 4, 1.0)


def test_reconstruct_trades():
    partial = m.reconstruct_trades([fill(0, "buy", 2, 100), fill(3, "sell", 1, 110), fill(5, "sell", 1, 120)])
    assert [(t.entry_bar, t.exit_bar, t.units, t.entry_price, t.exit_price, t.pnl) for t in partial] == [
        (0, 3, 1.0, 100.0, 110.0, 10.0), (0, 5, 1.0, 100.0, 120.0, 20.0)]
    (rev,) = m.reconstruct_trades([fill(0, "buy", 1, 100), fill(1, "sell", 3, 90)])
    assert (rev.side, rev.units, rev.pnl, rev.return_ratio) == ("buy", 1.0, -10.0, -0.1)
    assert m.reconstruct_trades(()) == []


@pytest.mark.parametrize(
    "fills, total, want",
    [
        ([fill(0, "buy", 2), fill(4, "sell", 1), fill(6, "sell", 1)], 10, 0.6),
        ([fill(2, "buy", 1, symbol="A"), fill(2, "sell", 1, symbol="B")], 10, 0.8),
        ([fill(8, "buy", 1)], 5, 0.0),
        ([fill(0, "buy", 1)], 0, 0.0),
        ([], 10, 0.0),
    ],
)
def test_exposure_ratio(fills, total, want):
    assert m.exposure_ratio(fills, total) == pytest.approx(want)


# ---- drawdowns ----

CURVE = [100, 120, 90, 110, 130, 125]


def test_drawdown_segments_and_statistics():
    segs = m.drawdown_segments(CURVE)
    assert [(s.peak_bar, s.trough_bar, s.duration_bars, s.underwater_bars) for s in segs] == [(1, 2, 1, 2), (4, 5, 1, 1)]
    assert segs[0].depth_ratio == 0.25 and segs[1].depth_ratio == pytest.approx(5 / 130)
    assert (m.drawdown_count(segs), m.max_drawdown(segs), m.max_drawdown_duration(segs)) == (2, 0.25, 2)
    assert m.average_drawdown(segs) == pytest.approx(0.1442308, abs=1e-7)
    assert m.average_drawdown_duration(segs) == 1.5 and m.time_in_drawdown_ratio(segs, 6) == 0.5
    assert m.time_in_drawdown_ratio(segs, 0) == 0.0
    (one,) = m.drawdown_segments([100, 90, 100, 80, 101])
    assert (one.peak_bar, one.trough_bar, one.depth_ratio, one.duration_bars, one.underwater_bars) == (0, 3, 0.2, 3, 2)
    odd = [m._rebuild_drawdown_segment(0, 1, -0.5, 1, 1)]
    assert m.max_drawdown(odd) == 0.0 and m.average_drawdown(odd) == -0.5


@pytest.mark.parametrize(
    "fn, args, want",
    [
        ("recovery_factor", (CURVE, 100), 1.0),
        ("ulcer_index", (CURVE,), 0.1087227),
        ("ulcer_performance_index", (CURVE, 100, 0.0, 6), 2.2994281),
        ("recovery_factor", ([1, 2, 3], 1), None),
        ("ulcer_index", ([1, 2, 3],), 0.0),
        ("ulcer_performance_index", ([1, 2, 3], 1, 0.0, 3), None),
        ("recovery_factor", ([], 1), None),
        ("ulcer_index", ([],), 0.0),
        ("ulcer_performance_index", ([], 1, 0.0, 1), None),
        ("ulcer_performance_index", ([100, 90, -1], 100, 0.0, 3), None),
        ("ulcer_performance_index", (CURVE, 100, 0.0, 0), None),
        ("ulcer_performance_index", (CURVE, 0, 0.0, 6), None),
    ],
)
def test_curve_drawdown_ratios(fn, args, want):
    got = getattr(m, fn)(*args)
    assert (got is None) if want is None else got == pytest.approx(want, abs=1e-7)


def test_monotone_curve_has_no_drawdown():
    segs = m.drawdown_segments([1, 1, 2, 3])
    assert segs == [] and m.max_drawdown(segs) == 0.0 and m.drawdown_count(segs) == 0
    assert m.average_drawdown(segs) is None and m.max_drawdown_duration(segs) == 0
    assert m.average_drawdown_duration(segs) is None and m.drawdown_segments([]) == []


# ---- returns and risk ----

R4 = [0.01, -0.02, 0.03, 0.0]
R5 = [-0.05, -0.02, 0.0, 0.01, 0.03]


@pytest.mark.parametrize(
    "fn, args, want",
    [
        ("mean_return", (R4,), 0.005), ("stddev_return", (R4,), 0.0208167), ("sharpe", (R4, 0.0, 252), 3.8129335),
        ("value_at_risk", (R5, 0.95), 0.044), ("conditional_value_at_risk", (R5, 0.95), 0.05),
        ("tail_ratio", (R5,), 0.590909), ("tail_ratio", ([-0.02, -0.01, 0.0, 0.01, 0.04],), 1.888889),
        ("stddev_return", ([0.01],), 0.0), ("sharpe", ([0.01], 0.0, 252), None), ("value_at_risk", ([0.01], 0.95), -0.01),
        ("conditional_value_at_risk", ([0.01], 0.95), -0.01), ("tail_ratio", ([0.01],), 1.0),
        ("tail_ratio", ([0.0],), None),
        ("per_bar_returns", ([100, 0, 50], 100), [0.0, -1.0, 0.0]), ("per_bar_returns", ([], 100), []),
        ("total_return", ([5, 6], 0.0), 0.0), ("total_return", ([], 100), 0.0),
        ("cagr", ([100, 110, 121], 100, 3), 0.21), ("cagr", ([50, 0.0], 100, 2), -1.0),
        ("cagr", ([100, -1], 100, 2), None), ("cagr", ([100], 0, 2), None), ("cagr", ([100], 100, 0), None),
        ("cagr", ([], 100, 252), None), ("calmar", ([], 100, 252), None),
        ("calmar", ([90, 95, 99], 100, 3), None), ("calmar", (CURVE, 100, 6), 1.0),
        ("sortino", ([0.01, 0.0, 0.02], 0.0, 252), None), ("sortino", ([0.01, -0.02], 0.0, -1), None),
        ("omega", ([0.01, -0.01, 0.0], 0.0), 1.0), ("omega", ([0.0, 0.01], 0.0), None),
        ("skewness", ([0.5, 0.5, 0.5],), None), ("kurtosis", ([0.5, 0.5, 0.5],), None),
        ("skewness", ([1, 2, 3],), 0.0), ("kurtosis", ([1, 2, 3],), -1.5),
        ("positive_bars_ratio", ([0.0, 0.01],), 0.5), ("best_return", ([NaN, 0.01, -0.02],), 0.01),
        ("worst_return", ([NaN, 0.01, -0.02],), -0.02), ("annualized_return", (R4, 252), 1.26),
        ("annualized_volatility", (R4, 252), 0.0208167 * math.sqrt(252)),
    ],
)
def test_return_statistics(fn, args, want):
    got = getattr(m, fn)(*args)
    if isinstance(want, list):
        assert got == want
    elif want is None:
        assert got is None
    else:
        assert type(got) is float and got == pytest.approx(want, abs=1e-6)


def test_only_gains_give_a_negative_value_at_risk():
    assert m.value_at_risk([0.01, 0.02, 0.03], 0.95) < 0


@pytest.mark.parametrize(
    "fn, extra, want",
    [
        ("mean_return", (), 0.0), ("median_return", (), 0.0), ("stddev_return", (), 0.0), ("best_return", (), 0.0),
        ("worst_return", (), 0.0), ("positive_bars_ratio", (), 0.0), ("annualized_return", (252,), 0.0),
        ("annualized_volatility", (252,), 0.0), ("value_at_risk", (0.95,), 0.0),
        ("conditional_value_at_risk", (0.95,), 0.0), ("skewness", (), None), ("kurtosis", (), None),
        ("tail_ratio", (), None), ("sharpe", (0.0, 252), None), ("sortino", (0.0, 252), None),
        ("omega", (0.0,), None), ("probabilistic_sharpe", (0.0, 252, 0.0), None),
        ("deflated_sharpe", (0.0, 252, 10, 0.25), None),
    ],
)
def test_empty_returns(fn, extra, want):
    got = getattr(m, fn)([], *extra)
    assert got is None if want is None else (type(got) is float and got == want)


# ---- Sharpe inference ----

@pytest.mark.parametrize(
    "fn, args, want",
    [
        ("expected_max_sharpe", (2, 1.0), 0.519755), ("expected_max_sharpe", (200, 1.0), 2.765524),
        ("expected_max_sharpe", (200, 4.0), 2 * 2.765524), ("expected_max_sharpe", (10, 0.25), 0.787299),
        ("expected_max_sharpe", (0, 1.0), None), ("expected_max_sharpe", (1, 1.0), None),
        ("expected_max_sharpe", (5, 0.0), None), ("expected_max_sharpe", (5, -1.0), None),
        ("expected_max_sharpe", (5, math.inf), None), ("expected_max_sharpe", (5, NaN), None),
        ("probabilistic_sharpe_from_stats", (2.0, 0.0, 0.0, 252, 252, 0.0), 0.976603),
        ("probabilistic_sharpe_from_stats", (1.5, 0.0, 0.0, 2, 252, 1.5), 0.5),
        ("probabilistic_sharpe_from_stats", (None, 0.0, 0.0, 252, 252, 0.0), None),
        ("probabilistic_sharpe_from_stats", (2.0, None, 0.0, 252, 252, 0.0), None),
        ("probabilistic_sharpe_from_stats", (2.0, 0.0, None, 252, 252, 0.0), None),
        ("probabilistic_sharpe_from_stats", (2.0, 0.0, 0.0, 1, 252, 0.0), None),
        ("probabilistic_sharpe_from_stats", (2.0, 0.0, 0.0, 252, 0.0, 0.0), None),
        ("probabilistic_sharpe_from_stats", (2.0, 0.0, 0.0, 252, -1.0, 0.0), None),
        ("probabilistic_sharpe_from_stats", (100.0, 60.0, 0.0, 252, 1.0, 0.0), None),
        ("deflated_sharpe_from_stats", (2.0, 0.0, 0.0, 252, 252, 10, 0.25), 0.885998),
        ("deflated_sharpe_from_stats", (2.0, 0.0, 0.0, 252, 252, 1, 0.25), None),
        ("probabilistic_sharpe", ([0.01], 0.0, 252, 0.0), None),
        ("probabilistic_sharpe", ([0.01, 0.01, 0.01], 0.0, 252, 0.0), None),
        ("probabilistic_sharpe", (R4, 0.0, 0.0, 0.0), None),
        ("deflated_sharpe", ([0.01], 0.0, 252, 10, 0.25), None),
        ("deflated_sharpe", ([0.01, 0.01], 0.0, 252, 10, 0.25), None),
    ],
)
def test_sharpe_inference(fn, args, want):
    got = getattr(m, fn)(*args)
    assert got is None if want is None else got == pytest.approx(want, abs=1e-6)


def test_series_forms_agree_with_the_stats_forms():
    rng = np.random.default_rng(7)
    r = list(rng.normal(0.001, 0.01, 500))
    sr, sk, ku = m.sharpe(r, 0.01, 252), m.skewness(r), m.kurtosis(r)
    assert m.probabilistic_sharpe(r, 0.01, 252, 0.5) == pytest.approx(
        m.probabilistic_sharpe_from_stats(sr, sk, ku, len(r), 252, 0.5), rel=1e-12)
    assert m.deflated_sharpe(r, 0.01, 252, 20, 0.5) == m.deflated_sharpe_from_stats(sr, sk, ku, len(r), 252, 20, 0.5)


# ---- conventions ----

def test_every_series_form_gives_the_same_result():
    floats = [100.0, 120.0, 90.0, 110.0, 130.0, 125.0]
    forms = [floats, tuple(floats), CURVE, np.array(CURVE), np.array(floats), np.array(floats, dtype=np.float32),
             np.repeat(floats, 2)[::2], pd.Series(floats), pl.Series(floats), (x for x in floats)]
    for fn in (m.ulcer_index, lambda c: m.sharpe(c, 0.0, 252), lambda c: m.value_at_risk(c, 0.9)):
        results = {fn(f) for f in forms[:-1]}
        assert len(results) == 1
    assert m.ulcer_index(forms[-1]) == m.ulcer_index(floats)
    arr = np.array(floats)
    m.per_bar_returns(arr, 100.0)
    assert list(arr) == floats


@pytest.mark.parametrize(
    "call, exc, name",
    [
        (lambda: m.ulcer_index([1, "x"]), TypeError, "equity_curve"),
        (lambda: m.ulcer_index(5), TypeError, "equity_curve"),
        (lambda: m.win_rate("abc"), TypeError, "trades"),
        (lambda: m.win_rate([1]), TypeError, "trades"),
        (lambda: m.max_drawdown([trade(1)]), TypeError, "segments"),
        (lambda: m.exposure_ratio([ta.Order("A", "buy", 1, 1)], 3), TypeError, "fills"),
        (lambda: m.exposure_ratio([], -1), OverflowError, "total_bars"),
        (lambda: m.expected_max_sharpe(2.0, 1.0), TypeError, "n_trials"),
        (lambda: m.expected_max_sharpe(-1, 1.0), OverflowError, "n_trials"),
        (lambda: m.sharpe([0.1], "0", 252), TypeError, "risk_free_rate"),
        (lambda: m.probabilistic_sharpe_from_stats("x", 0, 0, 5, 252, 0), TypeError, "sharpe_annualized"),
        (lambda: m.cagr([1], 1, None), TypeError, "bars_per_year"),
    ],
)
def test_argument_errors(call, exc, name):
    with pytest.raises(exc) as e:
        call()
    assert noted(e.value, name)
    if name == "equity_curve":
        assert str(e.value) == "'series' must be a 1-D sequence of numbers (list, NumPy array, or pandas Series)"


def test_item_type_messages_and_arity():
    with pytest.raises(TypeError) as e:
        m.win_rate([1])
    assert str(e.value) == "'int' object is not an instance of 'Trade'"
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        m.sharpe([0.1], 0.0)
    with pytest.raises(TypeError):
        m.win_rate(TRADES, extra=1)


def test_scoring_a_run_of_ones_own():
    """A new user's road: a hand-kept curve and fills, scored one call per statistic."""
    curve = [10_000, 10_150, 10_080, 10_300, 10_260, 10_420]
    returns = m.per_bar_returns(curve, 10_000)
    fills = [fill(0, "buy", 1, 10_000, "BTC"), fill(3, "sell", 1, 10_300, "BTC")]
    (t,) = m.reconstruct_trades(fills)
    assert t.pnl == 300.0 and t.bars_held == 3
    assert m.total_return(curve, 10_000) == pytest.approx(0.042)
    assert m.max_drawdown(m.drawdown_segments(curve)) == pytest.approx(70 / 10_150)
    assert m.sharpe(returns, 0.0, 252) > 0 and m.win_rate([t]) == 1.0
    assert m.exposure_ratio(fills, len(curve)) == 0.5
    report = ta.RunReport(curve, 10_000, fills=fills)
    assert m.ulcer_index(report.equity_array) == m.ulcer_index(report.equity_curve)
    assert [repr(x) for x in m.reconstruct_trades(report.fills)] == [repr(t)]


def test_hostile_series_objects():
    class Boom(Exception):
        pass

    class RaisingIter:
        def __iter__(self):
            yield 1.0
            raise Boom("from the iterator")

    class BadArray(list):
        def __array__(self, *a, **k):
            raise RuntimeError("no array")

    with pytest.raises(Boom) as e:
        m.mean_return(RaisingIter())
    assert noted(e.value, "returns")
    assert m.mean_return(BadArray([1.0, 3.0])) == 2.0
    assert m.mean_return(np.array([1.0, 2.0, 3.0, 4.0])[::2]) == 2.0
    with pytest.raises(TypeError) as e:
        m.mean_return(np.array([[1.0, 2.0], [3.0, 4.0]]))  # two dimensions
    assert noted(e.value, "returns")
    assert m.exposure_ratio([fill(0, "buy", 1)], 2**64 - 1) == 1.0
