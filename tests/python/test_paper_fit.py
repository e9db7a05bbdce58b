"""How a fractional order is fitted to what the paper account carries: the
largest size that the cash (on an account that does not lever) and the gross
cap carry after the fill's own commission, from flat or from a held position
on either side, for every cap; never a refusal of what could be fitted."""
import math

import pytest

import kavora as ta

RATE = 0.002
FUNDS = 1000.0
CAPS = [({"leverage": 0.5}, 0.5, 0.5), ({"leverage": 0.8}, 0.8, 0.8), ({}, 1.0, 1.0), ({"leverage": 2.0}, 2.0, 2.0),
        ({"max_gross": 0.5}, 1.0, 0.5)]  # (settings, leverage, gross cap)


def flat(p, volume=1.0):
    return ta.Candle(p, p, p, p, volume)


def holding(settings, held, rate):
    w = ta.PaperWallet(FUNDS, **settings)
    if rate:
        w.set_costs_for("A", {"commission": {"percentage": {"rate": rate}}})
    w.update("A", flat(100.0))
    if held:
        w.set_position("A", float(held))
        w.update("A", flat(100.0))
    return w


def fitted(request, held, funds, price, cap, rate, open_request=None):
    """The units held after a fractional request for `request` signed units,
    filled at `price` from `held` units and `funds` of cash, modelled on the
    account's tests: the request itself when it passes them (within their
    1e-8 tolerance), else the largest move toward it that passes them
    exactly."""
    if held * request < 0.0:
        # Across zero: the close is whole, the opening leg an entry from flat
        # on the cash the close leaves.
        cash = funds + held * price - rate * abs(held) * price
        return fitted(request if open_request is None else open_request, 0.0, cash, price, cap, rate)
    if request - held <= 0.0 and abs(held) >= abs(request):
        return request  # a sale that does not grow the position
    step = 1.0 if request > held else -1.0
    most = abs(request - held)
    grows = abs(request) > abs(held)
    buys_cash = step > 0.0 and cap <= 1.0
    fee = rate * most * price
    short_of_funds = buys_cash and most * price + fee - funds > max(abs(funds), 1.0) * 1e-8
    equity_after = held * price + funds - fee
    gross_after = abs(request) * price
    over = grows and gross_after - cap * equity_after > max(gross_after, abs(equity_after), 1.0) * 1e-8
    if not short_of_funds and not over:
        return request
    bounds = [most]
    if buys_cash:
        bounds.append(funds / (price * (1.0 + rate)))
    if grows:
        bounds.append((cap * (held * price + funds) - abs(held) * price) / (price * (1.0 + cap * rate)))
    return held + step * max(min(bounds), 0.0)


ROWS = [(settings, held, kind, fraction, side, rate)
        for settings in CAPS for held in (-1, 0, 1) for kind in ("value", "funds")
        for fraction in (0.5, 1.0, 1.5, 2.0, 3.0) for side in ("buy", "sell") for rate in (0.0, RATE)]


def test_the_fit_table():
    price = 104.0
    fits = 0
    for (settings, leverage, cap), held, kind, fraction, side, rate in ROWS:
        w = holding(settings, held, rate)
        funds = w.funds
        equity = funds + held * price
        size = ta.Size.value_frac(fraction) if kind == "value" else ta.Size.funds_frac(fraction)
        units = fraction * (equity if kind == "value" else max(funds, 0.0)) / price * leverage
        request = units if side == "buy" else -units
        open_request = None
        if kind == "value" and held * request < 0.0:
            # A value fraction across zero is taken of the equity the close leaves.
            after = funds + held * price - rate * abs(held) * price
            open_request = request * (after / equity)
        want = fitted(request, held, funds, price, cap, rate, open_request)
        fits += want != request
        w.set("A", side, size)
        w.update("A", flat(price))
        got = w.position("A")
        row = (settings, held, kind, fraction, side, rate, got, want)
        assert abs(got - want) <= 1e-12 * max(abs(want), 1.0), row
        assert abs(got) * price <= cap * w.equity * (1 + 1e-12), row
    assert fits > len(ROWS) // 3


@pytest.mark.parametrize("settings, leverage, cap", CAPS, ids=["lev0.5", "lev0.8", "lev1", "lev2", "gross0.5"])
def test_a_request_past_the_bound_is_fitted_to_it_continuously(settings, leverage, cap):
    # One unit held at 100 with 0.2 % commission; value fractions swept
    # across the one the cap binds at: the units held follow the request up
    # to the bound and stay at it, never falling back as the request grows.
    equity = FUNDS - RATE * 100.0
    bound_units = fitted(1e9, 1.0, FUNDS - 100.0 - RATE * 100.0, 100.0, cap, RATE)
    at_bound = bound_units * 100.0 / (equity * leverage)
    held = []
    for i in range(-20, 21):
        fraction = at_bound * (1.0 + i * 1e-3)
        w = holding(settings, 1, RATE)
        w.set("A", "buy", ta.Size.value_frac(fraction))
        w.update("A", flat(100.0))
        want = min(fraction * equity * leverage / 100.0, bound_units)
        assert w.position("A") == pytest.approx(want, rel=1e-12, abs=0.0), (i, fraction)
        held.append(w.position("A"))
    assert all(b >= a * (1 - 1e-15) for a, b in zip(held, held[1:]))
    assert held[-1] == pytest.approx(bound_units, rel=1e-12)


@pytest.mark.parametrize("settings, units", [({"leverage": 0.5}, 5.0), ({"max_gross": 0.5}, 5.0),
                                             ({"leverage": 2.0}, 20.0), ({}, 10.0)],
                         ids=["lev0.5", "gross0.5", "lev2", "lev1"])
def test_a_rebalance_past_the_cap_fills_to_it(settings, units):
    # Sized by the volume column (0.2, then 1.5 of the equity), rebalanced
    # every 4 bars over flat bars at 100: the second rebalance asks past the
    # cap and fills to it; the third asks again and is told why nothing more fills.
    volumes = [0.2] * 6 + [1.5] * 10
    n = len(volumes)
    bars = {"open": [100.0] * n, "high": [100.0] * n, "low": [100.0] * n, "close": [100.0] * n, "volume": volumes}
    w = ta.PaperWallet(FUNDS, **settings)
    strategy = ta.Strategy("A").long_on(ta.close() > 0).position_sizing(ta.volume()).rebalance_on(ta.every(4))
    report = strategy.run(w, bars)
    first = 0.2 * FUNDS / 100.0 * settings.get("leverage", 1.0)
    assert [(f.bar, f.order.side, f.order.units) for f in report.fills] == [(1, "buy", first),
                                                                             (8, "buy", units - first)]
    assert w.positions() == {"A": units}
    assert [r.bar for r in report.rejections] == [12]


@pytest.mark.parametrize("held, side, fraction, settings, want", [
    (1.0, "buy", 1.5, {"leverage": 0.5}, 5.0),
    (1.0, "buy", 1.5, {"leverage": 0.8}, 8.0),
    (1.0, "buy", 1.5, {"max_gross": 0.5}, 5.0),
    (-1.0, "sell", 3.0, {"leverage": 0.5}, -5.0),
])
def test_adding_to_a_position_past_the_cap(held, side, fraction, settings, want):
    w = holding(settings, held, 0.0)
    w.set("A", side, ta.Size.value_frac(fraction))
    fills = w.update("A", flat(100.0))
    assert [(f.side, f.units) for f in fills] == [(side, abs(want - held))]
    assert w.position("A") == want


def test_a_fit_with_volume_slippage_and_a_fixed_fee_fills_at_its_bound():
    # Slippage growing with the share of the bar's volume and a fee per
    # order beside the percentage: a short from flat asked past the cap
    # fills at it, and one a billionth larger would not pass the cap.
    costs = {"commission": {"composite": {"parts": [{"fixed": {"amount": 1.5}}, {"percentage": {"rate": RATE}}]}},
             "slippage": {"volume_participation": {"coefficient": 0.1, "exponent": 0.5}}}
    for leverage in (0.5, 1.0, 2.0):
        w = ta.PaperWallet(FUNDS, leverage=leverage)
        w.set_costs_for("A", costs)
        w.update("A", flat(100.0, 40.0))
        w.set("A", "sell", ta.Size.value_frac(3.0))
        [fill] = w.update("A", flat(100.0, 40.0))
        u, p = fill.units, fill.price
        assert p < 100.0 and fill.commission == pytest.approx(1.5 + RATE * u * p, rel=1e-12)
        # Gross after the fill at the fill's price within the cap times the equity after it.
        equity_after = FUNDS - fill.commission
        assert leverage * equity_after * (1 - 1e-12) <= u * p <= leverage * equity_after * (1 + 1e-12)
        larger = u * (1 + 1e-9)
        p_larger = 100.0 - 100.0 * 0.1 * math.sqrt(larger / 40.0)
        fee_larger = 1.5 + RATE * larger * p_larger
        assert larger * p_larger > leverage * (FUNDS - fee_larger)


# Cost settings under which a fill's price falls fast with its size, or is
# at or below zero on the sell side at every size, each with a gross cap.
# A bar of price 100 and volume 10 makes a sale of a few units slip far.
PRICE, VOLUME = 100.0, 10.0
LADDER_COSTS = {
    "volume e1": {"slippage": {"volume_participation": {"coefficient": 0.5, "exponent": 1.0}}},
    "volume e1.5": {"slippage": {"volume_participation": {"coefficient": 0.5, "exponent": 1.5}}},
    "volume e2": {"slippage": {"volume_participation": {"coefficient": 0.5, "exponent": 2.0}}},
    "volume e2 c1, spread and fixed fee": {
        "slippage": {"volume_participation": {"coefficient": 1.0, "exponent": 2.0}},
        "spread": {"bps": {"bps": 50.0}}, "commission": {"fixed": {"amount": 1.0}}},
    "volume e0.5 and percentage fee": {
        "slippage": {"volume_participation": {"coefficient": 0.3, "exponent": 0.5}},
        "commission": {"percentage": {"rate": 0.002}}},
    "absolute spread past the price": {"spread": {"absolute": {"amount": 300.0}}},
    "bps slippage past the price": {"slippage": {"bps": {"bps": 12000.0}}},
}
LADDER_SIZES = [0.02 * 1.11 ** i for i in range(50)]  # 0.02 ... about 3.3


def ladder(costs, settings, held, side, kind):
    """The position after each request of the ladder (one fresh wallet per
    size, the same bar and book), the fills, and the signed target each asked
    for, from `held` units bought at 100 before the costs were set."""
    out = []
    for f in LADDER_SIZES:
        w = ta.PaperWallet(FUNDS, **settings)
        w.update("A", flat(PRICE, VOLUME))
        if held:
            w.set_position("A", float(held))
            w.update("A", flat(PRICE, VOLUME))
        w.set_costs_for("A", costs)
        funds, equity = w.funds, w.equity
        sign = 1.0 if side == "buy" else -1.0
        if kind == "target":
            asked = sign * 10.0 * f
            w.set_position("A", asked)
        else:
            base = max(funds, 0.0) if kind == "funds" else equity
            asked = sign * f * base / PRICE * settings.get("leverage", 1.0)
            w.set("A", side, ta.Size.funds_frac(f) if kind == "funds" else ta.Size.value_frac(f))
        fills = w.update("A", flat(PRICE, VOLUME))
        out.append((f, held, asked, w.position("A"), fills, w.equity))
    return out


LADDER_ROWS = [(held, side, kind) for held in (-5, 0, 5) for side in ("buy", "sell") for kind in ("funds", "value")] + [
    (5, "sell", "target"), (-5, "buy", "target")]


@pytest.mark.parametrize("settings", [{}, {"leverage": 2.0}], ids=["lev1", "lev2"])
@pytest.mark.parametrize("name", list(LADDER_COSTS))
def test_a_ladder_of_requests_fills_monotone_at_positive_prices(name, settings):
    # Requests sized by a fraction (and targets across zero) that the account
    # fits, 50 sizes each: a larger request never leaves the position short
    # of where a smaller one left it, no fill is priced at or near zero, and
    # no fill goes the other way from its request.
    for held, side, kind in LADDER_ROWS:
        rows = ladder(LADDER_COSTS[name], settings, held, side, kind)
        after = [r[3] for r in rows]
        steps = zip(after, after[1:]) if side == "buy" else zip([-a for a in after], [-a for a in after[1:]])
        assert all(b >= a - 1e-9 * max(abs(a), 1.0) for a, b in steps), (held, side, kind, after)
        for f, held_, asked, pos, fills, equity in rows:
            row = (held, side, kind, f, asked, pos, [(o.side, o.units, o.price) for o in fills])
            # Between the units held and the target asked for, never past either.
            assert min(held_, asked) - 1e-9 <= pos <= max(held_, asked) + 1e-9, row
            for o in fills:
                assert math.isfinite(o.price) and o.price > 1e-9 * PRICE, row
                assert o.side == ("buy" if asked > held_ else "sell"), row
            # Without leverage the account never marks below zero.
            if not settings:
                assert equity >= 0.0, row
