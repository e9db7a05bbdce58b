// BasketStrategy: the builder methods, materialize and the class object. The
// run method lives in multi_runs.cpp.
#include "strategy/basket_strategy.hpp"

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "carriers/copy_session.hpp"
#include "strategy/inputs.hpp"
#include "strategy/multi_runs.hpp"

namespace kavora::py::strategy {

using bind::Ref;

namespace basket_detail {

// `change` edits a private copy that becomes the new object, so if it throws, the copy is dropped
// and the receiver keeps its value.
Ref derived(PyObject* self, auto&& change) { return derive<BasketBuilder>(self, basket_strategy_type(), change); }

// The last number is how many arguments are required; one left out arrives as null, so
// top_bottom(2, 1) gives a null a[2] for `of`. The templates below take these by reference as
// template arguments, which needs them to be namespace-scope constants.
constexpr bind::Params<1> kScoredBy{"scored_by", {"factory"}, 1};
constexpr bind::Params<1> kSizedBy{"sized_by", {"factory"}, 1};
constexpr bind::Params<3> kTopBottom{"top_bottom", {"longs", "shorts", "of"}, 2};
constexpr bind::Params<3> kThreshold{"threshold", {"long_min", "short_max", "of"}, 2};
constexpr bind::Params<3> kQuantile{"quantile", {"long_q", "short_q", "of"}, 2};
constexpr bind::Params<1> kSelection{"selection", {"rule"}, 1};
constexpr bind::Params<1> kBalance{"balance_sides", {"balance"}, 0};
constexpr bind::Params<1> kRebalance{"rebalance_on", {"signal"}, 1};
constexpr bind::Params<1> kAllOf{"all_of", {"symbols"}, 1};
constexpr bind::Params<1> kAnyOf{"any_of", {"symbols"}, 1};

using FactorySlot = std::optional<Callable> BasketBuilder::*;

// One body serves both factories, with `Slot` choosing the field written. The callable is checked
// and a reference to it taken here, but it is not called.
template <const bind::Params<1>& P, FactorySlot Slot>
Ref factory_on(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  Callable f = factory_arg(a[0], P.name, "Indicator");
  return derived(self, [&](BasketBuilder& b) { b.*Slot = std::move(f); });
}

using MakeTree = BasketSelection (*)(PyObject*, PyObject*, PyObject*);

// The three rules and `selection` write one field, so the last call wins: top_bottom(3, 3)
// followed by threshold(0.5, -0.5) keeps the threshold alone. Combining rules takes the `of`
// argument.
template <const bind::Params<3>& P, MakeTree Make>
Ref rule_on(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  BasketSelection tree = Make(a[0], a[1], a[2]);
  return derived(self, [&](BasketBuilder& b) { b.selection = std::move(tree); });
}

Ref selection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kSelection.fast(args, nargs, kwnames);
  BasketSelection tree = selection_arg(a[0], "rule");
  return derived(self, [&](BasketBuilder& b) { b.selection = std::move(tree); });
}

Ref balance_sides(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kBalance.fast(args, nargs, kwnames);
  // Leaving the argument out differs from passing False: balance_sides() turns balancing on. A new
  // builder already has it on, so balance_sides(False) is the call that changes one.
  const bool on = a[0] ? bind::to_bool(a[0], "balance") : true;
  return derived(self, [&](BasketBuilder& b) { b.balance_sides = on; });
}

Ref rebalance_on(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRebalance.fast(args, nargs, kwnames);
  // Checked first, because the conversion below reads the object as a Signal without testing its
  // type.
  require_signal_arg(a[0], "signal");
  // The conversion runs inside the change, after derive has released its borrow of `self`. The
  // stored chain is a copy, so using the Signal afterwards does not alter the gate.
  return derived(self,
                 [&](BasketBuilder& b) { b.rebalance = unrooted_signal_input(a[0], "BasketStrategy.rebalance_on"); });
}

// `Strict` is stored with the names and later picks AllOf or AnyOf. Both methods write one field,
// so all_of(["A", "B"]) followed by any_of(["C"]) leaves the lax universe of C.
template <const bind::Params<1>& P, bool Strict>
Ref universe_on(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  UniverseSpec u = universe_arg(a[0], Strict);
  return derived(self, [&](BasketBuilder& b) { b.universe = std::move(u); });
}

Ref repr(PyObject*) { return bind::py_str("BasketStrategy(...)"); }

Ref basket_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::expect_no_args("BasketStrategy", args, kwargs);
  return bind::make_box(type, BasketBuilder{});
}

PyMethodDef methods[] = {
    bind::fast_method<factory_on<kScoredBy, &BasketBuilder::score>>(
        "scored_by",
        "scored_by($self, factory)\n--\n\nWire the per-symbol score factory `sym -> Indicator`; the selection rule\n"
        "ranks symbols by this value each rebalance.\n\nCalled once per symbol, when a run first takes it into the "
        "basket."),
    bind::fast_method<factory_on<kSizedBy, &BasketBuilder::size>>(
        "sized_by",
        "sized_by($self, factory)\n--\n\nWire the per-symbol sizing factory `sym -> Indicator` \xe2\x80\x94 each "
        "selected\nleg's value-fraction."),
    bind::fast_method<rule_on<kTopBottom, &top_bottom_from>>(
        "top_bottom",
        "top_bottom($self, longs, shorts, of=None)\n--\n\nSelect the top `longs` and bottom `shorts` symbols by score, "
        "ranked\nwithin the optional `of` inner rule (default: the whole universe)."),
    bind::fast_method<rule_on<kThreshold, &threshold_from>>(
        "threshold",
        "threshold($self, long_min, short_max, of=None)\n--\n\nLong every symbol scoring `>= long_min`, short every "
        "symbol scoring\n`<= short_max`, within the optional `of` inner rule (default: all)."),
    bind::fast_method<rule_on<kQuantile, &quantile_from>>(
        "quantile",
        "quantile($self, long_q, short_q, of=None)\n--\n\nLong the top `long_q` quantile by score, short the bottom "
        "`short_q`\nquantile (each in `[0, 1]`), within the optional `of` inner rule."),
    bind::fast_method<selection>(
        "selection",
        "selection($self, rule)\n--\n\nInstall a composed selection rule (from `ta.top_bottom` /\n`ta.threshold` / "
        "`ta.quantile` / `ta.everything`) \xe2\x80\x94 the general\nseam behind the convenience methods, and how you "
        "nest rules via\n`of=`."),
    bind::fast_method<balance_sides>(
        "balance_sides",
        "balance_sides($self, balance=True)\n--\n\nBalance the two sides' target sizes each rebalance so that the "
        "long\nweights and the short weights sum to the same gross (never levers up;\na one-sided bar passes through "
        "unscaled)."),
    bind::fast_method<rebalance_on>(
        "rebalance_on", "rebalance_on($self, signal)\n--\n\nInstall the rebalance gate (snapshot-rooted signal)."),
    bind::fast_method<universe_on<kAllOf, true>>(
        "all_of",
        "all_of($self, symbols)\n--\n\nRestrict discovery to exactly `symbols` (strict): a missing symbol panics\nand "
        "readiness gates on every listed leg scoring & sizing."),
    bind::fast_method<universe_on<kAnyOf, false>>(
        "any_of",
        "any_of($self, symbols)\n--\n\nRestrict discovery to `symbols` (lax): absent / unready members skipped."),
    bind::fast_method<run_basket>("run", kBasketRunDoc),
    {nullptr, nullptr, 0, nullptr},
};

// A factory may refer back to the basket that holds it, a cycle which reference counting cannot
// free. Traverse and clear reach the callables through each_reference and clear_references, so a
// new field holding a Python object must be added to both.
PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "BasketStrategy()\n--\n\nAn N-symbol cross-sectional basket: score every symbol, then a selection "
         "rule\npicks the longs / shorts.\n\nScores and sizes come from factories `sym -> Indicator`, called "
         "once per\nsymbol when a run first takes it in. A basket without a selection rule\nnever holds "
         "anything. Every method returns a new `BasketStrategy`, so\ncalls chain.")},
    {Py_tp_new, bind::slot(&bind::new_entry<basket_new>)},
    {Py_tp_dealloc, bind::slot(&bind::gc_box_dealloc<BasketBuilder>)},
    {Py_tp_traverse, bind::slot(&bind::box_traverse<BasketBuilder>)},
    {Py_tp_clear, bind::slot(&bind::box_clear<BasketBuilder>)},
    {Py_tp_members, bind::weak_members<BasketBuilder>},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// The GC flag needs the traverse slot above and an object freed the collector's way, hence
// gc_box_dealloc. The size is that of WeakBox, to match the weak_members slot.
PyType_Spec spec = {"kavora.BasketStrategy", sizeof(bind::WeakBox<BasketBuilder>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, slots};

bind::OnceCell cell;

}  // namespace basket_detail

strategies::BasketStrategy BasketBuilder::materialize(double initial_equity) const {
  carriers::CopySession session;
  auto s = strategies::BasketStrategy::with_initial_equity(initial_equity);
  // The setters consume the basket and return it, hence the move and reassignment. The callable is
  // wrapped here, not called; an unset part keeps what with_initial_equity gave the basket.
  if (score) s = std::move(s).scored_by(source_factory_from_callable(score->get()));
  if (size) s = std::move(s).sized_by(source_factory_from_callable(size->get()));
  if (selection) s.set_selection(selection->build());
  // The box makes a missing reading count as false, so the gate stays shut on that bar. The chain
  // is passed by value, and the basket advances its copy while the builder's stays as it was for
  // the next run.
  if (rebalance) s = std::move(s).rebalance_on(signal_boxed(*rebalance));
  if (universe) s.set_universe(universe->build());
  // Set unconditionally, as the flag has a value either way, so the engine's own default does not
  // matter.
  s.set_balance_sides(balance_sides);
  return s;
}

PyTypeObject* basket_strategy_type() {
  return reinterpret_cast<PyTypeObject*>(
      basket_detail::cell.get([] { return bind::make_heap_type(&basket_detail::spec); }));
}

}  // namespace kavora::py::strategy
