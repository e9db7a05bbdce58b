"""Gates that name no asset, and what a run raises when it cannot go on: a
basket's or portfolio's rebalance gate built in Python gates as the
document's does, a gate that would read an asset it does not name is refused
when it is set, and every failure inside a run is a KavoraError that leaves
a resumable chunk's wallet as it was."""
import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import kavora as ta
from _bars import fill_rows, flat, report_key

SYMS = ("AAA", "BBB", "CCC", "DDD")
FUNDS = 10_000.0


def walk(n=120, seed=3):
    rng = np.random.default_rng(seed)
    series = {s: 100.0 * np.cumprod(1.0 + rng.normal(0.0, 0.02, n)) for s in SYMS}
    return [{s: ta.Atom(flat(float(series[s][i])), time=86_400_000 * i) for s in SYMS} for i in range(n)]


BARS = walk()
BASKET_DOC = "selection: !top_bottom {longs: 2, shorts: 0}\nscore: !close\nsizing: 0.25\n"


def basket():
    return (ta.BasketStrategy().scored_by(lambda s: ta.close(ta.pick(s)))
            .sized_by(lambda s: ta.value(0.25)).top_bottom(2, 0))


# A Python gate and the document gate it stands for.
GATES = {
    "every 20": (lambda: ta.every(20), "!every 20"),
    "every 1": (lambda: ta.every(1), "!every 1"),
    "every 5 or every 7": (lambda: ta.every(5) | ta.every(7), "!or {lhs: !every 5, rhs: !every 7}"),
    "a named close": (lambda: ta.close(ta.pick("AAA")) > ta.sma(ta.close(ta.pick("AAA")), 10),
                      "!gt {lhs: !close {source: !pick {symbol: AAA}}, rhs: !sma {period: 10, source: "
                      "!close {source: !pick {symbol: AAA}}}}"),
}


@pytest.mark.parametrize("gate, tag", GATES.values(), ids=GATES.keys())
def test_a_basket_and_a_portfolio_gate_as_the_document_does(gate, tag):
    r = basket().rebalance_on(gate()).run(ta.PaperWallet(FUNDS), BARS)
    doc = ta.load_spec(BASKET_DOC + f"rebalance_on: {tag}\n").run(ta.PaperWallet(FUNDS), BARS)
    assert fill_rows(r) and report_key(r) == report_key(doc)
    p = (ta.Portfolio().add("basket", basket()).add("hold", ta.buy_and_hold("AAA")).weights([0.7, 0.3])
         .rebalance_on(gate()).run(ta.PaperWallet(FUNDS), BARS))
    child = "{selection: !top_bottom {longs: 2, shorts: 0}, score: !close, sizing: 0.25}"
    pdoc = ta.load_spec(f"children:\n  - strategy: {child}\n"
                        "  - strategy: {root: AAA, long: {enter: !gt {lhs: !close, rhs: 0}}}\n"
                        f"weights: !fixed [0.7, 0.3]\nrebalance_on: {tag}\n").run(ta.PaperWallet(FUNDS), BARS)
    assert [f[:3] for f in fill_rows(p)] == [f[:3] for f in fill_rows(pdoc)]
    assert p.equity_curve == pytest.approx(pdoc.equity_curve, rel=1e-12)


MULTI_DOC = "long: {enter: !gt {lhs: !close, rhs: 0}}\nsizing: !value 0.2\n"


@pytest.mark.parametrize("gate, tag", GATES.values(), ids=GATES.keys())
def test_a_multi_asset_gate_as_the_document_does(gate, tag):
    r = (ta.MultiAssetStrategy().long_on(lambda s: ta.close(ta.pick(s)) > 0)
         .position_sizing(lambda s: ta.value(0.2)).rebalance_on(gate()).run(ta.PaperWallet(FUNDS), BARS))
    doc = ta.load_spec(MULTI_DOC + f"rebalance_on: {tag}\n").run(ta.PaperWallet(FUNDS), BARS)
    assert len(r.fills) > len(SYMS) and report_key(r) == report_key(doc)


@pytest.mark.parametrize("gate, tag", [(None, None), GATES["every 20"]], ids=["no gate", "every 20"])
def test_a_portfolio_of_bound_strategies_reads_each_childs_symbol(gate, tag):
    # Strategy("AAA") reads close() and sma(close()) from AAA's entry of bars
    # that carry four symbols, as a child document rooted at AAA does.
    p = (ta.Portfolio().add("a", ta.Strategy("AAA").long_on(ta.close() > 0))
         .add("b", ta.Strategy("BBB").long_on(ta.close() > ta.sma(ta.close(), 10))).weights([0.5, 0.5]))
    if gate:
        p = p.rebalance_on(gate())
    r = p.run(ta.PaperWallet(FUNDS), BARS)
    text = ("children:\n  - strategy: {root: AAA, long: {enter: !gt {lhs: !close, rhs: 0}}}\n"
            "  - strategy: {root: BBB, long: {enter: !gt {lhs: !close, rhs: !sma {period: 10}}}}\n"
            "weights: !fixed [0.5, 0.5]\n" + (f"rebalance_on: {tag}\n" if tag else ""))
    doc = ta.load_spec(text).run(ta.PaperWallet(FUNDS), BARS)
    assert {f.order.symbol for f in r.fills} == {"AAA", "BBB"}
    assert [f[:3] for f in fill_rows(r)] == [f[:3] for f in fill_rows(doc)]
    assert r.equity_curve == pytest.approx(doc.equity_curve, rel=1e-12)


def test_the_every_gate_equals_the_document_fill_for_fill():
    r = basket().rebalance_on(ta.every(20)).run(ta.PaperWallet(FUNDS), BARS)
    doc = ta.load_spec(BASKET_DOC + "rebalance_on: !every 20\n").run(ta.PaperWallet(FUNDS), BARS)
    assert [f.bar for f in r.fills] == [f.bar for f in doc.fills]
    assert {f.bar for f in r.fills} <= {20, 40, 60, 80, 100, 120}
    assert fill_rows(r) == fill_rows(doc) and r.equity_curve == doc.equity_curve


UNNAMED_TAIL = (" without naming the asset, and the bars of a strategy over several assets carry more than one, so "
                "which one it reads is ambiguous. Name the asset on the leaf \u2014 `close(pick(\"BTC\"))` rather "
                "than `close()`. Clocks and calendar leaves (`every(20)`, `day_of_week()`) need no asset: they read "
                "only the bar's time.")
CANDLE = "a candle (a leaf such as `close()`, or an indicator over whole bars such as `atr()`)"
UNNAMED = {
    "close()": (lambda: ta.close() > 100.0, CANDLE),
    "atr()": (lambda: ta.atr(14) > 1.0, CANDLE),
    "a clock and a candle": (lambda: ta.every(3) & (ta.volume() > 1.0), CANDLE),
    "pick()": (lambda: ta.close(ta.pick()) > 100.0, "`pick()`"),
}


@pytest.mark.parametrize("gate, what", UNNAMED.values(), ids=UNNAMED.keys())
@pytest.mark.parametrize("owner, name", [(ta.BasketStrategy, "BasketStrategy"), (ta.Portfolio, "Portfolio"),
                                         (ta.MultiAssetStrategy, "MultiAssetStrategy")])
def test_a_gate_that_reads_an_unnamed_asset_is_refused_when_set(owner, name, gate, what):
    before = owner()
    with pytest.raises(ValueError) as info:
        before.rebalance_on(gate())
    assert type(info.value) is ValueError
    assert str(info.value) == f"{name}.rebalance_on: the signal reads {what}" + UNNAMED_TAIL


STRICT = ("{kind}: the installed strict universe requires every listed symbol to be present in every snapshot, but "
          "bar {bar} carries no \"BBB\". Either fix the data feed or install a lax universe (`any_of` / `Floating`) "
          "if silent skipping is what you want.")
# BBB leaves bar 30 out.
GAPPED = [{s: a for s, a in bar.items() if not (i == 30 and s == "BBB")} for i, bar in enumerate(BARS)]
STRICT_DOCS = {
    "BasketStrategy": BASKET_DOC + "universe: !all_of [AAA, BBB]\n",
    "MultiAssetStrategy": "long: {enter: !gt {lhs: !close, rhs: 0}}\nsizing: !value 0.2\nuniverse: !all_of [AAA, BBB]\n",
}


@pytest.mark.parametrize("kind", STRICT_DOCS)
def test_a_strict_universe_missing_a_symbol_is_a_spec_error_naming_bar_and_symbol(kind):
    spec = ta.load_spec(STRICT_DOCS[kind])
    with pytest.raises(ta.SpecError) as info:
        spec.run(ta.PaperWallet(FUNDS), GAPPED)
    assert str(info.value) == STRICT.format(kind=kind, bar=30)
    with pytest.raises(ta.SpecError, match="but bar 30 carries no"):
        spec.evaluate(ta.PaperWallet(FUNDS), GAPPED)
    # run_resumable leaves the wallet as it was: a first chunk and a resumed one.
    w = ta.PaperWallet(FUNDS)
    before = w.snapshot_state()
    with pytest.raises(ta.SpecError) as info:
        spec.run_resumable(w, GAPPED)
    assert str(info.value) == STRICT.format(kind=kind, bar=30)
    assert w.snapshot_state() == before
    _, state = spec.run_resumable(w, GAPPED[:20])
    assert w.positions()
    before = w.snapshot_state()
    with pytest.raises(ta.SpecError) as info:
        spec.run_resumable(w, GAPPED[20:], resume=state)
    assert str(info.value) == STRICT.format(kind=kind, bar=10)  # the chunk's own bar 10
    assert w.snapshot_state() == before
    # The state still resumes once the feed is mended.
    _, after = spec.run_resumable(w, BARS[20:], resume=state)
    assert after.last_bar == BARS[-1]["AAA"].time


def test_the_builders_name_the_bar_and_the_symbol_too():
    b = basket().all_of(["AAA", "BBB"])
    m = ta.MultiAssetStrategy().long_on(lambda s: ta.close(ta.pick(s)) > 0.0).all_of(["AAA", "BBB"])
    for kind, builder in (("BasketStrategy", b), ("MultiAssetStrategy", m)):
        with pytest.raises(ta.SpecError) as info:
            builder.run(ta.PaperWallet(FUNDS), GAPPED)
        assert str(info.value) == STRICT.format(kind=kind, bar=30)
    with pytest.raises(ta.SpecError, match="but bar 30 carries no"):
        ta.Portfolio().add("b", b).run(ta.PaperWallet(FUNDS), GAPPED)


def boom(sym):
    raise ValueError("no data for " + sym)


# Failures inside a run, by route: each a KavoraError subclass with its text.
INSIDE = {
    "a factory raising": (lambda w: basket().scored_by(boom).run(w, BARS), ta.SpecError,
                          "source factory raised for symbol 'AAA': ValueError: no data for AAA"),
    "a factory returning nothing": (lambda w: ta.MultiAssetStrategy().long_on(lambda s: None).run(w, BARS),
                                    ta.SpecError, "signal factory for symbol 'AAA' must return a kavora.Signal"),
    "an unnamed candle in a factory": (lambda w: basket().scored_by(lambda s: ta.close()).run(w, BARS),
                                       ta.SpecError, "Snapshot::sole_atom_or_panic: no leaf named an asset"),
    "a portfolio child's factory": (lambda w: ta.Portfolio().add("a", basket().sized_by(boom)).run(w, BARS),
                                    ta.SpecError, "source factory raised for symbol 'AAA'"),
}


@pytest.mark.parametrize("route, cls, text", INSIDE.values(), ids=INSIDE.keys())
def test_failures_inside_a_run_are_kavora_errors(route, cls, text):
    with pytest.raises(ta.KavoraError) as info:
        route(ta.PaperWallet(FUNDS))
    assert type(info.value) is cls and str(info.value).startswith(text)
    with pytest.raises(ta.WalletError, match="initial_equity: equity must be strictly positive$|^initial_equity must "
                                             "be strictly positive$"):
        route(ta.PaperWallet(0.0))


# Gates composed at random from clocks, named and unnamed leaves.
LEAVES = [lambda: ta.every(3), lambda: ta.every(8), lambda: ta.close() > 100.0,
          lambda: ta.close(ta.pick("AAA")) > 100.0, lambda: ta.close(ta.pick()) > 100.0,
          lambda: ta.close(ta.pick("CCC")) < ta.close(ta.pick("DDD"))]


def gates():
    leaf = st.sampled_from(LEAVES).map(lambda make: make)
    return st.recursive(leaf, lambda inner: st.tuples(st.sampled_from(["&", "|", "^", "~"]), inner, inner).map(
        lambda t: (lambda: combine(t[0], t[1](), t[2]()))), max_leaves=4)


def combine(op, a, b):
    return {"&": lambda: a & b, "|": lambda: a | b, "^": lambda: a ^ b, "~": lambda: ~a}[op]()


@settings(max_examples=60, deadline=None)
@given(gates(), st.sampled_from(["basket", "portfolio"]))
def test_any_gate_is_refused_when_set_or_runs(make, owner):
    try:
        gate = make()
    except TypeError:
        return  # operands of domains that do not meet
    builder = basket() if owner == "basket" else ta.Portfolio().add("b", basket())
    try:
        builder = builder.rebalance_on(gate)
    except ValueError as e:
        assert "without naming the asset" in str(e)
        return
    r = builder.run(ta.PaperWallet(FUNDS), BARS[:40])
    assert len(r.equity_curve) == 40


C = ta.Candle(1.0, 1.0, 1.0, 1.0, 1.0)
TWO = [{"A": C, "B": C}] * 4
SOLE = "Snapshot::sole_atom_or_panic: no leaf named an asset, and this bar carries 2 priceable series"
# Outside runs, the same input is a ValueError: indicators fed bars of two
# assets where a leaf names none, and strategies embedded in them.
UNNAMED_FEEDS = {
    "feed": lambda: ta.sma(ta.close(ta.pick()), 2).feed(TWO),
    "update": lambda: ta.sma(ta.close(ta.pick()), 2).update(TWO[0]),
    "signal update": lambda: (ta.close(ta.pick()) > 0.5).update(TWO[0]),
    "an embedded strategy": lambda: ta.sharpe_of(ta.ma_crossover("A", 1, 2), 3, 252.0).feed(TWO),
}


@pytest.mark.parametrize("call", UNNAMED_FEEDS.values(), ids=UNNAMED_FEEDS.keys())
def test_an_unnamed_leaf_over_several_assets_is_a_value_error(call):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError and str(info.value).startswith(SOLE)



@pytest.mark.parametrize("kind", STRICT_DOCS)
def test_a_sweep_reports_a_point_runs_strict_universe_as_the_documents_error(kind):
    doc = STRICT_DOCS[kind].replace("sizing: 0.25", "sizing: !param size").replace(
        "sizing: !value 0.2", "sizing: !param size")
    bars = GAPPED[:60]
    for prefix, kw in (("optimize", dict(grid=[{"size": [0.1, 0.2]}], jobs=2)),
                       ("walkforward", dict(grid=[{"size": [0.1, 0.2]}], walkforward=(20, 10)))):
        with pytest.raises(ta.SpecError) as info:
            ta.optimize(doc, bars, cash=FUNDS, **kw)
        assert str(info.value) == f"{prefix}: " + STRICT.format(kind=kind, bar=30)
