"""The module object: registration list, constants, exception classes,
signatures and docstrings of every entry point."""
import importlib
import inspect
import pickle
import subprocess
import sys
import types

import pytest

import kavora as ta

CLASSES = [
    "Candle", "Schema", "SchemaBuilder", "OverlayInfo", "Atom", "Frequency", "Selector", "Snapshot",
    "AtomSource", "Indicator", "Signal", "StrSource", "MultiIndicator", "SharedMultiIndicator",
    "PaperWallet", "OkxWallet", "CoinbaseWallet", "KrakenWallet", "Order", "Size", "Strategy", "PairsStrategy",
    "MultiAssetStrategy", "Portfolio",
    "BasketStrategy", "Selection", "RunReport", "RunState", "Rejected", "Fill", "ChildFill", "Attribution",
    "Binance", "Okx", "Kraken", "Coinbase", "Yahoo", "CoinGecko", "BinanceVision",
    "TradingCostsConfig", "MonteCarloConfig", "StrategySpec", "Sweep", "SweepRow", "WalkForwardResult",
    "WalkForwardFold", "PanelWalkForwardResult", "PanelFold", "PanelShrinkage",
    "PanelDecomposition", "ScoreTable", "PanelBreadth", "DemeanedScore", "MemberComposite", "SpecCheck",
    "SpecHole",
]
PROTOCOLS = ["Wallet"]
EXCEPTIONS = ["KavoraError", "SpecError", "WalletError", "FetchError"]
CONSTRUCTORS = [
    "open", "high", "low", "close", "volume", "typical", "median", "identity", "value", "value_str",
    "sma", "ema", "rma", "wma", "hma", "rsi", "stddev", "skewness", "kurtosis", "zscore", "correlation",
    "covariance", "beta", "percentile", "percentile_rank", "bars_since", "bars_since_high", "bars_since_low",
    "variance_ratio", "stochastic", "cci", "log", "exp", "atr", "parkinson", "garman_klass", "rogers_satchell",
    "mfi", "williams_r", "obv", "vwap", "ad", "true_range", "adx", "dmi", "aroon", "sar", "macd", "bollinger",
    "keltner", "donchian", "linreg", "stoch_rsi", "resample", "volume_bars", "dollar_bars", "latch", "unstable",
    "if_else", "get", "get_real", "get_bool", "get_str", "compute_overlays", "year", "month", "day", "hour",
    "minute", "second", "day_of_week", "day_of_year", "week_of_year", "quarter", "unix_seconds", "unix_millis", "is_weekday",
    "is_weekend", "pick", "everything", "every", "top_bottom", "threshold", "quantile",
]
PRESETS = ["buy_and_hold", "ma_crossover", "rsi_reversal", "donchian_breakout", "keltner_breakout"]
SCORES = ["sharpe_of", "sortino_of", "calmar_of", "volatility_of", "max_drawdown_of"]
DATA = ["fetch", "tickers"]
SPEC_FRONT = [
    "load_spec", "check_spec", "optimize", "slot_demand", "slot_demands", "spec_document_json_schema", "spec_grammar",
    "spec_json_schema", "spec_tags", "evaluate_report",
]
FUNCTIONS = ["_rebuild_schema", "_rebuild_snapshot", "_rebuild_size", "_rebuild_order", "_rebuild_run_report"]
SUBMODULES = ["metrics", "montecarlo"]
VALUES = ["__version__", "DEFAULT_TOLERANCE_ABS", "DEFAULT_TOLERANCE_REL", "MATERIALLY_FITTED"]
MODULE_BASICS = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def test_version_and_docstring():
    assert ta.__version__ == "0.95.0"
    assert ta.__doc__ == ""
    assert type(ta.__doc__) is str


@pytest.mark.parametrize(
    "name, value",
    [("DEFAULT_TOLERANCE_ABS", 1e-12), ("DEFAULT_TOLERANCE_REL", 1e-9), ("MATERIALLY_FITTED", 0.99)],
)
def test_constants(name, value):
    v = getattr(ta, name)
    assert type(v) is float
    assert v == value


def test_exactly_the_registered_attributes():
    expected = (
        set(CLASSES) | set(PROTOCOLS) | set(EXCEPTIONS) | set(CONSTRUCTORS) | set(PRESETS) | set(SCORES) | set(DATA) | set(SPEC_FRONT) | set(FUNCTIONS)
        | set(VALUES) | set(SUBMODULES) | MODULE_BASICS
    )
    assert set(vars(ta)) == expected


def test_registration_order():
    # Attributes appear in the module dict in registration order.
    order = [k for k in vars(ta) if k not in MODULE_BASICS]
    assert order == (
        CLASSES + PROTOCOLS + ["__version__"] + EXCEPTIONS + VALUES[1:] + CONSTRUCTORS + PRESETS + SCORES + DATA + SPEC_FRONT + FUNCTIONS
        + SUBMODULES
    )


def test_test_hooks_are_not_a_module_attribute():
    assert not hasattr(ta, "_testing")
    hooks = importlib.import_module("kavora._testing")
    assert isinstance(hooks, types.ModuleType)


@pytest.mark.parametrize("name", CLASSES + CONSTRUCTORS + PRESETS + SCORES + DATA + SPEC_FRONT + FUNCTIONS)
def test_module_name_and_qualname(name):
    obj = getattr(ta, name)
    assert obj.__module__ == "kavora"
    assert obj.__qualname__ == name


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_pickle_findable(name):
    cls = getattr(ta, name)
    assert pickle.loads(pickle.dumps(cls)) is cls


SIGNATURES = {
    "Candle": "(open, high, low, close, volume)",
    "Frequency": "(token)",
    "Selector": "(symbol=None, stream=None)",
    "Snapshot": "(mapping=None)",
    "SchemaBuilder": "()",
    "OverlayInfo": "(schema, values)",
    "Atom": "(candle=None, overlays=None, time=None)",
    "ScoreTable": "(rows, members)",
    "_rebuild_schema": "(keys, types)",
    "_rebuild_snapshot": "(items)",
}


@pytest.mark.parametrize("name, sig", SIGNATURES.items())
def test_text_signatures(name, sig):
    obj = getattr(ta, name)
    assert str(inspect.signature(obj)) == sig


def _methods():
    for cname in CLASSES:
        cls = getattr(ta, cname)
        for mname, member in vars(cls).items():
            if isinstance(member, types.MethodDescriptorType):
                yield cname, mname, member


# Methods whose docstring is their text signature alone.
EMPTY_DOCS = {
    *(("StrSource", m) for m in ("is_ready", "warm_up_bars", "unstable_bars", "stable_bars", "reset")),
    *(("AtomSource", m) for m in ("warm_up_bars", "unstable_bars", "stable_bars", "reset")),
    *(("Indicator", m) for m in ("gt", "lt", "ge", "le", "eq", "ne")),
}


@pytest.mark.parametrize("cname, mname, method", list(_methods()), ids=lambda v: v if isinstance(v, str) else "")
def test_every_method_has_a_signature(cname, mname, method):
    sig = inspect.signature(method)
    assert list(sig.parameters)[0] == "self"
    assert method.__doc__ is not None or mname == "__reduce__" or (cname, mname) in EMPTY_DOCS


def test_the_schema_class_has_no_text_signature():
    assert ta.Schema.__text_signature__ is None


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_accept_keywords(name):
    fn = getattr(ta, name)
    params = list(inspect.signature(fn).parameters)
    if name == "_rebuild_schema":
        by_kw = fn(**dict(zip(params, (["a"], ["real"]))))
        assert by_kw.keys() == ["a"]
    elif name == "_rebuild_size":
        assert repr(fn(**dict(zip(params, ("units", 2))))) == "Size.units(2)"
    elif name == "_rebuild_order":
        by_kw = fn(**dict(zip(params, ("BTC", "buy", 1, 2, "stop", 3, 0.5, 4))))
        assert (by_kw.kind, by_kw.id, by_kw.requested_units) == ("stop", 3, 4.0)
    elif name == "_rebuild_run_report":
        by_kw = fn(**dict(zip(params, ([1.0, 2.0], 1.0, None, 1))))
        assert (by_kw.equity_curve, by_kw.ruin_bar) == ([1.0, 2.0], 1)
    else:
        assert len(fn(**{params[0]: []})) == 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ta._rebuild_schema(["a"]), "_rebuild_schema() missing 1 required positional argument: 'types'"),
        (lambda: ta._rebuild_schema(), "_rebuild_schema() missing 2 required positional arguments: 'keys' and 'types'"),
        (lambda: ta._rebuild_schema([], [], []), "_rebuild_schema() takes 2 positional arguments but 3 were given"),
        (lambda: ta._rebuild_schema([], types=[], keys=[]), "_rebuild_schema() got multiple values for argument 'keys'"),
        (lambda: ta._rebuild_snapshot(item=[]), "_rebuild_snapshot() got an unexpected keyword argument 'item'"),
        (lambda: ta.Selector("a", "b", "c"), "Selector() takes from 0 to 2 positional arguments but 3 were given"),
        (lambda: ta.SchemaBuilder(1), "SchemaBuilder() takes 0 positional arguments but 1 was given"),
        (lambda: ta.Candle(1, 2, 3), "Candle() missing 2 required positional arguments: 'close' and 'volume'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


# ---- exception classes ----

EXCEPTION_DOCS = {
    "KavoraError": (
        "Base class for every error condition kavora raises.\n\nSubclasses `ValueError`, so existing "
        "`except ValueError` handlers are unaffected. Catch this to mean \"kavora refused something\" without "
        "caring which layer did."
    ),
    "SpecError": (
        "A strategy or cost document that parses but cannot be used.\n\nRaised by `load_spec`, `optimize`, and "
        "every `run`/`evaluate` that builds a document first: an unknown `!get` column, a slot handed the wrong "
        "type, `!portfolio_book` outside a portfolio. The message carries the spec layer's `!tag > ` breadcrumb, "
        "so the path to the offending node is in the text."
    ),
    "WalletError": (
        "An order or account operation the wallet refused.\n\nInsufficient funds, a short on a spot account, a "
        "debit that would take the balance negative, or a live venue's REST failure. Distinct from `SpecError` "
        "because it is a property of the account at this moment, not of the strategy \u2014 the same order may "
        "well succeed on the next bar."
    ),
    "FetchError": (
        "A data provider would not serve the request.\n\nAn unknown symbol, a cadence the venue does not "
        "publish, a rate limit, a transport failure. Raised only once the provider has been consulted; a "
        "malformed `since=` string is a plain `ValueError`, since kavora rejects that before any request goes out."
    ),
}


def test_exception_hierarchy():
    assert ta.KavoraError.__bases__ == (ValueError,)
    for name in ("SpecError", "WalletError", "FetchError"):
        assert getattr(ta, name).__bases__ == (ta.KavoraError,)


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_identity_and_docs(name):
    cls = getattr(ta, name)
    assert cls.__module__ == "kavora"
    assert cls.__name__ == name
    assert cls.__doc__ == EXCEPTION_DOCS[name]


def test_fresh_interpreter_imports_and_caches_classes():
    code = (
        "import kavora, importlib\n"
        "a = kavora.Candle\n"
        "assert importlib.import_module('kavora') is kavora\n"
        "assert kavora.Candle is a and kavora.KavoraError.__subclasses__()\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
