// MultiAssetStrategy: the builder methods, materialize and the class
// object. The run method lives in multi_runs.cpp.
#include "strategy/multi_asset_strategy.hpp"

#include "bind/args.hpp"
#include "bind/entry.hpp"
#include "carriers/copy_session.hpp"
#include "strategy/inputs.hpp"
#include "strategy/multi_runs.hpp"

namespace kavora::py::strategy {

using bind::Ref;
using strategies::BoolChain;

namespace multi_asset_detail {

// The builder methods end here: the change is applied to the builder of the new object, and self
// keeps its settings.
Ref derived(PyObject* self, auto&& change) {
  return derive<MultiAssetBuilder>(self, multi_asset_strategy_type(), change);
}

// The last number is how many arguments are required, so exit may be left out. These sit at
// namespace scope because the method templates take them by reference as template arguments.
constexpr bind::Params<2> kLongOn{"long_on", {"enter", "exit"}, 1};
constexpr bind::Params<2> kShortOn{"short_on", {"enter", "exit"}, 1};
constexpr bind::Params<1> kSizing{"position_sizing", {"factory"}, 1};
constexpr bind::Params<1> kRebalance{"rebalance_on", {"signal"}, 1};
constexpr bind::Params<1> kAllOf{"all_of", {"symbols"}, 1};
constexpr bind::Params<1> kAnyOf{"any_of", {"symbols"}, 1};

using Slot = std::optional<Callable> MultiAssetBuilder::*;

// One body serves both sides: the member pointers say which pair of fields to write, and P
// supplies the method name for errors.
template <const bind::Params<2>& P, Slot Enter, Slot Exit>
Ref side_on(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  // Both arguments are checked before derived is called, so a bad exit raises without a new
  // builder being made.
  Callable enter = factory_arg(a[0], P.name, "Signal");
  std::optional<Callable> exit;
  if (a.given(1)) exit = factory_arg(a[1], P.name, "Signal");
  // Both fields are written each time, so a later long_on without an exit also drops the exit set
  // by an earlier one. The callables are moved out, so the change can run only once.
  return derived(self, [&](MultiAssetBuilder& b) {
    b.*Enter = std::move(enter);
    b.*Exit = std::move(exit);
  });
}

// Only the callable is kept; it becomes a source factory in materialize.
Ref position_sizing(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kSizing.fast(args, nargs, kwnames);
  Callable f = factory_arg(a[0], "position_sizing", "Indicator");
  return derived(self, [&](MultiAssetBuilder& b) { b.sizing = std::move(f); });
}

Ref rebalance_on(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRebalance.fast(args, nargs, kwnames);
  require_signal_arg(a[0], "signal");
  return derived(self, [&](MultiAssetBuilder& b) {
    // The gate is stored as a converted chain, unlike the sides and the sizing, which stay
    // callables until materialize. The text names the method in error messages.
    b.rebalance = unrooted_signal_input(a[0], "MultiAssetStrategy.rebalance_on");
  });
}

// all_of and any_of write the same field and differ only in Strict, so the later of two calls
// replaces the earlier one.
template <const bind::Params<1>& P, bool Strict>
Ref universe_on(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  UniverseSpec u = universe_arg(a[0], Strict);
  return derived(self, [&](MultiAssetBuilder& b) { b.universe = std::move(u); });
}

Ref repr(PyObject*) { return bind::py_str("MultiAssetStrategy(...)"); }

// A new object starts with nothing wired; materialize skips each part that is unset, so an empty
// builder can still be materialized.
Ref multi_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::expect_no_args("MultiAssetStrategy", args, kwargs);
  return bind::make_box(type, MultiAssetBuilder{});
}

PyMethodDef methods[] = {
    bind::fast_method<side_on<kLongOn, &MultiAssetBuilder::long_enter, &MultiAssetBuilder::long_exit>>(
        "long_on",
        "long_on($self, enter, exit=None)\n--\n\nWire the long side: `enter(sym)` opens (or reverses into) a long on "
        "that\nsymbol, `exit(sym)` flattens it.\n\nBoth are callables `sym -> Signal`, called once per symbol when a "
        "run first\nmeets it; an omitted `exit` never fires."),
    bind::fast_method<side_on<kShortOn, &MultiAssetBuilder::short_enter, &MultiAssetBuilder::short_exit>>(
        "short_on",
        "short_on($self, enter, exit=None)\n--\n\nWire the short side: `enter(sym)` opens (or reverses into) a short,"
        "\n`exit(sym)` flattens it."),
    bind::fast_method<position_sizing>(
        "position_sizing",
        "position_sizing($self, factory)\n--\n\nWire the per-symbol sizing factory `sym -> Indicator` \xe2\x80\x94 "
        "the\nvalue-fraction magnitude every entry on that symbol is sized against."),
    bind::fast_method<rebalance_on>(
        "rebalance_on", "rebalance_on($self, signal)\n--\n\nInstall the rebalance gate (a snapshot-rooted signal)."),
    bind::fast_method<universe_on<kAllOf, true>>(
        "all_of",
        "all_of($self, symbols)\n--\n\nRestrict to exactly `symbols` (strict): a missing symbol on any bar\npanics, "
        "and readiness waits until every listed leg has settled."),
    bind::fast_method<universe_on<kAnyOf, false>>(
        "any_of",
        "any_of($self, symbols)\n--\n\nRestrict to `symbols` (lax): only listed symbols trade, absent / unready\nones "
        "are silently skipped."),
    bind::fast_method<run_multi_asset>("run", kMultiAssetRunDoc),
    {nullptr, nullptr, 0, nullptr},
};

// The builder holds Python callables, and a closure may refer back to the strategy that holds it.
// Traverse and clear let the garbage collector find and break such a cycle.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "MultiAssetStrategy()\n--\n\nAn N-symbol strategy running the same single-asset decision "
                    "independently on\nevery symbol in a snapshot (any subset long / short / flat at once).\n\nThe "
                    "sides and the sizing are factories `sym -> Signal` / `sym -> Indicator`,\ncalled once per symbol "
                    "when a run first meets it:\n`.long_on(lambda sym: rsi(close(pick(sym)), 14) < 30)`. Every "
                    "method returns\na new `MultiAssetStrategy`, so calls chain.")},
    {Py_tp_new, bind::slot(&bind::new_entry<multi_new>)},
    {Py_tp_dealloc, bind::slot(&bind::gc_box_dealloc<MultiAssetBuilder>)},
    {Py_tp_traverse, bind::slot(&bind::box_traverse<MultiAssetBuilder>)},
    {Py_tp_clear, bind::slot(&bind::box_clear<MultiAssetBuilder>)},
    {Py_tp_members, bind::weak_members<MultiAssetBuilder>},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC needs the traverse slot above. Without Py_TPFLAGS_BASETYPE the class cannot
// be subclassed from Python.
PyType_Spec spec = {"kavora.MultiAssetStrategy", sizeof(bind::WeakBox<MultiAssetBuilder>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, slots};

// Holds the one type object, made on first request, that derived and the module share.
bind::OnceCell cell;

// A factory whose signals come boxed (a missing reading counts as false).
strategies::SignalFactory boxed_factory(strategies::SignalFactory f) {
  // The wrapper owns f and boxes each chain as it is made, so boxing happens per symbol and not
  // when the strategy is built.
  return [f = std::move(f)](const market::Symbol& symbol) { return signal_boxed(f(symbol)); };
}

}  // namespace multi_asset_detail

// Builds a separate strategy from the settings and leaves the builder as it was, so one builder
// can serve several runs. No factory callable is called here; they are only wrapped for the
// strategy to call later.
strategies::MultiAssetStrategy MultiAssetBuilder::materialize(double initial_equity) const {
  using multi_asset_detail::boxed_factory;
  // Opened before any chain is touched and kept until the return, so that the copy of the
  // rebalance chain is made inside it.
  carriers::CopySession session;
  auto s = strategies::MultiAssetStrategy::with_initial_equity(initial_equity);
  // The strategy takes an exit factory along with each enter, so an omitted exit is replaced by
  // one whose signal never fires.
  auto exit_of = [](const std::optional<Callable>& exit) {
    return exit ? boxed_factory(signal_factory_from_callable(exit->get())) : strategies::never_firing_exit();
  };
  // The enter decides whether a side is wired at all; side_on never stores an exit without one.
  if (long_enter)
    s = std::move(s).long_on(boxed_factory(signal_factory_from_callable(long_enter->get())), exit_of(long_exit));
  if (short_enter) {
    s = std::move(s).short_on(boxed_factory(signal_factory_from_callable(short_enter->get())), exit_of(short_exit));
  }
  // Sizing is not boxed: its chains give numbers, and boxing here is for signals, where a missing
  // reading must count as false.
  if (sizing) s = std::move(s).position_sizing(source_factory_from_callable(sizing->get()));
  if (rebalance) s = std::move(s).rebalance_on(signal_boxed(*rebalance));
  // Unlike the steps above, this changes s in place instead of returning it. With no universe
  // given, the strategy keeps its default.
  if (universe) s.set_universe(universe->build());
  return s;
}

// The first call creates the type and later calls return the same pointer, which derived relies on
// to make objects of the same class.
PyTypeObject* multi_asset_strategy_type() {
  return reinterpret_cast<PyTypeObject*>(
      multi_asset_detail::cell.get([] { return bind::make_heap_type(&multi_asset_detail::spec); }));
}

}  // namespace kavora::py::strategy
