"""The single-asset builder Strategy, the five preset functions and the
conversion of signals, sources and factories into strategy inputs."""
import inspect

import pytest

import kavora as ta
import kavora._testing as hooks

PanicException = hooks.PanicException

BARE_SIGNAL = "a strategy signal must be candle- or snapshot-rooted, not a bare value (Real) signal"
BARE_SOURCE = "a sizing source must be candle- or snapshot-rooted (or a constant), not a bare value (Real) source"


def closes(values):
    return {"close": [float(v) for v in values]}


def fill_rows(report):
    return [(f.bar, f.order.side, f.order.units, f.order.price) for f in report.fills]


def test_class_surface():
    assert ta.Strategy.__module__ == "kavora"
    assert ta.Strategy.__text_signature__ == "(symbol)"
    assert ta.Strategy.__doc__.startswith(
        "A declarative single-asset strategy: long/short entry & exit signals plus an\n"
        "optional sizing multiplier, driven over a `PaperWallet` by `run`."
    )
    assert str(inspect.signature(ta.Strategy)) == "(symbol)"
    assert list(inspect.signature(ta.Strategy.run).parameters) == ["self", "wallet", "candles"]
    assert list(inspect.signature(ta.Strategy.long_on).parameters) == ["self", "enter", "exit"]
    first = {
        "long_on": "Enter (or reverse into) a long on `enter`; flatten it on `exit`\n(defaults to never).",
        "short_on": "Enter (or reverse into) a short on `enter`; flatten it on `exit`\n(defaults to never).",
        "rebalance_on": "Install the rebalance gate \u2014 on bars where `signal` fires, the open\n"
        "position is resized to the current sizing target.",
        "position_sizing": "Scale every entry's value-fraction magnitude by this real source (Kelly,\n"
        "vol targeting, fixed-fraction, \u2026).",
    }
    for name, text in first.items():
        assert inspect.getdoc(getattr(ta.Strategy, name)).startswith(text), name
    assert ta.Strategy.run.__doc__.splitlines()[0] == (
        "Drive the strategy over `candles` against `wallet` (a `PaperWallet`, an"
    )
    s = ta.Strategy("BTC")
    with pytest.raises(AttributeError):
        s.anything = 1
    assert s == s and s != ta.Strategy("BTC")


@pytest.mark.parametrize("symbol", ["BTC", "", "a'b"])
def test_reprs(symbol):
    assert repr(ta.Strategy(symbol)) == f"Strategy(symbol='{symbol}')"
    assert repr(ta.buy_and_hold(symbol)) == f"Strategy(preset, symbol='{symbol}')"
    assert repr(ta.buy_and_hold(symbol).rebalance_on(ta.close() > 1.0)) == f"Strategy(preset, symbol='{symbol}')"


def test_builder_methods_return_new_objects_and_leave_the_receiver():
    base = ta.Strategy("X")
    up = ta.close() > 1.5
    derived = base.long_on(up)
    assert derived is not base and type(derived) is ta.Strategy
    # The receiver still has no long side: it never trades.
    bars = closes([1, 2, 3, 4])
    assert base.run(ta.PaperWallet(100.0), bars).fills == []
    assert len(derived.run(ta.PaperWallet(100.0), bars).fills) == 1


def test_a_second_long_on_replaces_the_side_and_clears_the_exit():
    enter = ta.close() > 1.5
    exit_ = ta.close() > 2.5
    bars = closes([1, 2, 3, 2, 1])
    with_exit = ta.Strategy("X").long_on(enter, exit_)
    # Enter on bar 1 (fills at bar 2), the exit fires on bar 2 (flat at bar 3),
    # the enter again on bar 3.
    assert [r[:2] for r in fill_rows(with_exit.run(ta.PaperWallet(100.0), bars))] == [
        (2, "buy"), (3, "sell"), (4, "buy")]
    cleared = with_exit.long_on(enter)
    assert [r[:2] for r in fill_rows(cleared.run(ta.PaperWallet(100.0), bars))] == [(2, "buy")]
    assert [r[:2] for r in fill_rows(with_exit.long_on(enter, None).run(ta.PaperWallet(100.0), bars))] == [(2, "buy")]


def test_a_long_side_without_exit_is_left_only_by_the_short_enter():
    s = ta.Strategy("X").long_on(ta.close() > 1.5).short_on(ta.close() < 1.5)
    rows = fill_rows(s.run(ta.PaperWallet(100.0), closes([1, 2, 3, 4, 1, 1])))
    assert [r[:2] for r in rows] == [(1, "sell"), (2, "buy"), (5, "sell")]


def test_argument_errors_name_the_argument():
    s = ta.Strategy("X")
    sig = ta.close() > 1.0
    cases = [
        (lambda: ta.Strategy(5), "symbol"),
        (lambda: s.long_on(1.0), "enter"),
        (lambda: s.long_on(sig, 3), "exit"),
        (lambda: s.short_on("x"), "enter"),
        (lambda: s.rebalance_on(ta.close()), "signal"),
        (lambda: s.position_sizing(0.5), "source"),
        (lambda: s.position_sizing(sig), "source"),
    ]
    for call, name in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert f"while processing '{name}'" in getattr(info.value, "__notes__", []), name
    with pytest.raises(TypeError):
        s.long_on()
    with pytest.raises(TypeError):
        s.run(ta.PaperWallet(1.0))
    with pytest.raises(TypeError):
        s.run(ta.PaperWallet(1.0), closes([1]), 3)


def test_preset_refusals_come_before_any_conversion():
    preset = ta.ma_crossover("X", 2, 3)
    bare = ta.identity() > 1.0
    cases = [
        (lambda: preset.long_on(bare), "long_on is not supported on a preset strategy; build one from scratch with "
         "kavora.Strategy(symbol) if you need custom sides"),
        (lambda: preset.short_on(bare, bare), "short_on is not supported on a preset strategy; build one from "
         "scratch with kavora.Strategy(symbol) if you need custom sides"),
        (lambda: preset.position_sizing(ta.identity()), "position_sizing is not supported on a preset strategy; "
         "build one from scratch with kavora.Strategy(symbol) if you need custom sizing"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == text
    # The argument's type is still checked first.
    with pytest.raises(TypeError):
        preset.long_on(5)


def test_bare_value_signals_and_sources_are_refused():
    s = ta.Strategy("X")
    for call, text in [
        (lambda: s.long_on(ta.identity() > 1.0), BARE_SIGNAL),
        (lambda: s.long_on(ta.close() > 1.0, ta.identity() > 1.0), BARE_SIGNAL),
        (lambda: s.rebalance_on(ta.identity() > 1.0), BARE_SIGNAL),
        (lambda: s.position_sizing(ta.sma(ta.identity(), 3)), BARE_SOURCE),
    ]:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == text


def test_sizing_sources_of_every_accepted_root():
    enter = ta.close() > 0.0
    bars = closes([10, 10, 10])
    units = {}
    for name, source in [
        ("constant", ta.value(0.5)),
        ("candle", ta.close() * 0.05),
        ("snapshot", ta.close(ta.pick("X")) * 0.05),
    ]:
        report = ta.Strategy("X").long_on(enter).position_sizing(source).run(ta.PaperWallet(1000.0), bars)
        units[name] = report.fills[0].order.units
    assert units == {"constant": 50.0, "candle": 50.0, "snapshot": 50.0}


def test_wiring_copies_the_chain_and_a_run_does_not_advance_the_object():
    sig = ta.sma(ta.close(), 2) > 0.0
    s = ta.Strategy("X").long_on(sig)
    assert s.run(ta.PaperWallet(100.0), closes([5, 5, 5])).fills
    assert sig.update(ta.Candle(1, 1, 1, 1, 0)) is False
    assert sig.update(ta.Candle(1, 1, 1, 1, 0)) is True
    # The builder's copy was taken before the object advanced.
    assert fill_rows(s.run(ta.PaperWallet(100.0), closes([5, 5, 5]))) == [(2, "buy", 20.0, 5.0)]


def test_shared_lines_of_one_handle_get_their_own_cell_per_run():
    m = ta.macd(ta.close(), 3, 6, 2).shared()
    s = ta.Strategy("X").long_on(m.macd() > m.signal(), m.macd() < m.signal())
    bars = closes([10 + (i % 9) - (i % 4) for i in range(60)])
    first = s.run(ta.PaperWallet(100.0), bars)
    second = s.run(ta.PaperWallet(100.0), bars)
    assert fill_rows(first) == fill_rows(second) and first.fills


# ---- presets


def test_preset_functions_surface():
    sigs = {
        "buy_and_hold": "(symbol)",
        "ma_crossover": "(symbol, fast, slow)",
        "rsi_reversal": "(symbol, period, oversold=30.0, exit_level=50.0)",
        "donchian_breakout": "(symbol, period)",
        "keltner_breakout": "(symbol, ema_period, atr_period, multiplier=2.0)",
    }
    for name, text in sigs.items():
        fn = getattr(ta, name)
        assert str(inspect.signature(fn)) == text
        assert fn.__module__ == "kavora"
    assert inspect.getdoc(ta.buy_and_hold).startswith(
        "Buy-and-hold `symbol` \u2014 long every bar with `value_frac(1.0)` sizing."
    )


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: ta.ma_crossover("X", 0, 3), "window period must be greater than zero"),
        (lambda: ta.ma_crossover("X", 3, 0), "window period must be greater than zero"),
        (lambda: ta.rsi_reversal("X", 0), "period must be greater than zero"),
        (lambda: ta.donchian_breakout("X", 0), "window period must be greater than zero"),
        (lambda: ta.keltner_breakout("X", 0, 0), "EMA period must be greater than zero"),
        (lambda: ta.keltner_breakout("X", 5, 0), "period must be greater than zero"),
    ],
)
def test_zero_preset_periods_are_refused_at_the_call(call, text):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == text


def test_preset_argument_conversion():
    for call, name in [
        (lambda: ta.ma_crossover(1, 2, 3), "symbol"),
        (lambda: ta.ma_crossover("X", 2.0, 3), "fast"),
        (lambda: ta.ma_crossover("X", 2, "3"), "slow"),
        (lambda: ta.rsi_reversal("X", 14, "low"), "oversold"),
        (lambda: ta.keltner_breakout("X", 5, 5, None), "multiplier"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert f"while processing '{name}'" in info.value.__notes__, name
    with pytest.raises(OverflowError):
        ta.donchian_breakout("X", -1)
    # Levels convert with the float conversion: an int behaves as the float.
    bars = closes([10, 9, 8, 7, 6, 7, 8, 9, 10, 11, 12, 11, 10, 9, 8, 7, 6, 7, 8, 9])
    a = ta.rsi_reversal("X", 3, 25, 60).run(ta.PaperWallet(100.0), bars)
    b = ta.rsi_reversal("X", 3, 25.0, 60.0).run(ta.PaperWallet(100.0), bars)
    assert fill_rows(a) == fill_rows(b)


def test_buy_and_hold_is_long_from_its_first_bar():
    r = ta.buy_and_hold("X").run(ta.PaperWallet(1000.0), closes([10, 20, 40]))
    assert fill_rows(r) == [(1, "buy", 50.0, 20.0)]
    assert r.equity_curve == [1000.0, 1000.0, 2000.0]


def test_rsi_reversal_defaults_and_never_shorts():
    bars = closes([50 + (i % 7) * (-1) ** (i // 7) * 3 for i in range(80)])
    default = ta.rsi_reversal("X", 5).run(ta.PaperWallet(100.0), bars)
    explicit = ta.rsi_reversal("X", 5, 30.0, 50.0).run(ta.PaperWallet(100.0), bars)
    assert fill_rows(default) == fill_rows(explicit)
    w = ta.PaperWallet(100.0)
    ta.rsi_reversal("X", 5).run(w, bars)
    assert all(f.order.side == "buy" for f in default.fills[::2])
    assert w.position("X") >= 0.0


def test_donchian_never_trades_on_bar_zero():
    # A one-bar channel: the first lagged band exists on bar 1.
    # Bar 0 would break the (absent) band at once; the first signal is bar 1's
    # close below bar 0's low, filled at bar 2's open.
    r = ta.donchian_breakout("X", 1).run(ta.PaperWallet(100.0), closes([5, 1, 9, 1]))
    assert [row[:2] for row in fill_rows(r)] == [(2, "sell"), (3, "buy"), (3, "buy")] or r.fills[0].bar == 2
    assert r.fills[0].bar == 2 and r.fills[0].order.side == "sell"


def test_keltner_and_ma_crossover_are_always_in_once_signalled():
    bars = closes([10 + ((i * 7) % 11) - (i % 13) for i in range(120)])
    for preset in [ta.keltner_breakout("X", 3, 3, 0.5), ta.ma_crossover("X", 2, 5)]:
        w = ta.PaperWallet(1000.0)
        r = preset.run(w, bars)
        assert r.fills
        sides = [f.order.side for f in r.fills]
        assert all(a != b for a, b in zip(sides, sides[1:]))


# ---- factories and require_factory


def test_require_factory_texts():
    hooks.require_factory(lambda s: None, "long_on", "Signal")
    for value, method, returns, tname in [(5, "long_on", "Signal", "int"), ("x", "scored_by", "Indicator", "str")]:
        with pytest.raises(TypeError) as info:
            hooks.require_factory(value, method, returns)
        assert str(info.value) == (
            f"{method}() takes a per-symbol factory \u2014 a callable `sym -> {returns}` \u2014 but got {tname}. Each "
            "symbol needs its own chain, rooted on that symbol, so the argument has to be a function of the symbol: "
            f"`.{method}(lambda sym: rsi(close(pick(sym)), 14))`."
        )


def test_factory_calls_and_their_stops():
    seen = []

    def good(sym):
        seen.append(sym)
        return ta.sma(ta.close(ta.pick(sym)), 4) > 1.0

    assert hooks.call_factory(good, "ETH", "signal") == (4, 0)
    assert seen == ["ETH"]
    assert hooks.call_factory(lambda s: ta.rsi(ta.close(), 3), "ETH", "source")[0] == 4

    def raises(sym):
        raise KeyError(sym)

    cases = [
        (raises, "signal", "signal factory raised for symbol 'ETH': KeyError: 'ETH'"),
        (lambda s: None, "signal", "signal factory for symbol 'ETH' must return a kavora.Signal"),
        (lambda s: ta.close(), "signal", "signal factory for symbol 'ETH' must return a kavora.Signal"),
        (lambda s: ta.close() > 1.0, "source", "source factory for symbol 'ETH' must return a kavora.Indicator"),
        (lambda s: ta.identity() > 1.0, "signal", f"signal factory for symbol 'ETH': ValueError: {BARE_SIGNAL}"),
        (lambda s: ta.identity(), "source", f"source factory for symbol 'ETH': ValueError: {BARE_SOURCE}"),
    ]
    for fn, kind, text in cases:
        with pytest.raises(ValueError) as info:
            hooks.call_factory(fn, "ETH", kind)
        assert str(info.value) == text
        assert type(info.value) is ValueError


def test_a_factory_called_and_dropped_without_the_lock_defers_its_release():
    calls = []

    def fn(sym):
        calls.append(sym)
        return ta.close() > 1.0

    import sys

    before = sys.getrefcount(fn)
    warm_up, waiting = hooks.call_factory(fn, "BTC", "signal", unlocked=True)
    assert calls == ["BTC"] and waiting == 1
    assert sys.getrefcount(fn) == before
    with pytest.raises(ValueError) as info:
        hooks.call_factory(lambda s: 1 / 0, "BTC", "source", unlocked=True)
    assert str(info.value) == "source factory raised for symbol 'BTC': ZeroDivisionError: division by zero"


def test_a_bound_strategy_reads_its_own_entry_of_a_wider_bar():
    # Strategy("A") reads close() from A's entry, as a document rooted at A does.
    s = ta.Strategy("A").long_on(ta.close() > 2.5)
    two = [{"A": ta.Candle(2, 2, 2, 2, 0), "B": ta.Candle(3, 3, 3, 3, 0)},
           {"A": ta.Candle(3, 3, 3, 3, 0), "B": ta.Candle(2, 2, 2, 2, 0)}] * 2
    w = ta.PaperWallet(100.0)
    fills = hooks.run_strategy_snapshots(s, w, two).fills
    # A's close first tops 2.5 at bar 1; the order fills at bar 2's open.
    assert [(f.bar, f.order.symbol, f.order.side, f.order.price) for f in fills] == [(2, "A", "buy", 2.0)]
    w = ta.PaperWallet(100.0)
    with pytest.raises(ta.SpecError):
        hooks.run_strategy_snapshots(ta.ma_crossover("A", 1, 2), w, two)
    # A snapshot-rooted signal reads its own asset: no stop.
    picked = ta.Strategy("A").long_on(ta.close(ta.pick("A")) > 1.0)
    assert hooks.run_strategy_snapshots(picked, w, two * 3).fills
