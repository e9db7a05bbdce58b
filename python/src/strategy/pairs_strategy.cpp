// PairsStrategy: the builder methods, materialize and the class object. The
// run method lives in multi_runs.cpp.
#include "strategy/pairs_strategy.hpp"

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "carriers/copy_session.hpp"
#include "classes/indicator.hpp"
#include "classes/signal.hpp"
#include "strategy/builder_parts.hpp"
#include "strategy/multi_runs.hpp"

namespace kavora::py::strategy {

using bind::Ref;
using strategies::BoolChain;
using strategies::RealChain;

namespace pairs_detail {

// The refusal of a chain that reads no named series.
[[noreturn]] void unrooted_pairs_leaf(const char* kind) {
  bind::raise_value_error(fmt::format(
      "a pairs strategy privileges neither leg, so this {} has no series to read: it is candle-rooted and the bar "
      "carries both legs. Name the series on each leaf \xe2\x80\x94 `close(pick(\"BTC\"))` rather than `close()`. "
      "Calendar leaves need it too, even though they only read the bar's timestamp: `day_of_week(pick(\"BTC\"))` "
      "(either leg will do \xe2\x80\x94 they share the time).",
      kind));
}

// Both of these roots mean "the bar's own series", which is ambiguous when a bar carries two legs.
// Any other root passes.
bool unrooted(carriers::Root r) { return r == carriers::Root::Candle || r == carriers::Root::Atom; }

// The callers have already checked that the object is a Signal. The root is tested before the
// chain is taken, so an unrooted signal never reaches the builder.
BoolChain pairs_signal(PyObject* signal) {
  if (unrooted(classes::signal_data(signal).root())) unrooted_pairs_leaf("signal");
  return signal_input(signal);
}

// The same test for levels and sizing, made on the root of the indicator's source; the caller has
// checked the type.
RealChain pairs_source(PyObject* indicator) {
  if (unrooted(classes::indicator_data(indicator).source.root())) unrooted_pairs_leaf("source");
  return source_input(indicator);
}

// The setters all pass through here. `change` edits the builder of the object about to be
// returned, never that of `self`, so an exception thrown in it leaves nothing half changed that
// Python code could see.
Ref derived(PyObject* self, auto&& change) { return derive<PairsBuilder>(self, pairs_strategy_type(), change); }

// The 1 makes `enter` required and leaves `exit` optional.
constexpr bind::Params<2> kLongSpreadOn{"long_spread_on", {"enter", "exit"}, 1};
// The aliases have entries of their own, although they fill the same slots, so that argument
// errors name the method the caller actually used.
constexpr bind::Params<2> kOn{"on", {"enter", "exit"}, 1};
constexpr bind::Params<2> kShortSpreadOn{"short_spread_on", {"enter", "exit"}, 1};
constexpr bind::Params<1> kLongStop{"long_spread_stop_loss", {"level"}, 1};
constexpr bind::Params<1> kSpreadStop{"spread_stop_loss", {"level"}, 1};
constexpr bind::Params<1> kLongTarget{"long_spread_take_profit", {"level"}, 1};
constexpr bind::Params<1> kSpreadTarget{"spread_take_profit", {"level"}, 1};
constexpr bind::Params<1> kShortStop{"short_spread_stop_loss", {"level"}, 1};
constexpr bind::Params<1> kShortTarget{"short_spread_take_profit", {"level"}, 1};
constexpr bind::Params<1> kSizing{"position_sizing", {"source"}, 1};
constexpr bind::Params<1> kRebalance{"rebalance_on", {"signal"}, 1};

using BoolSlot = std::optional<BoolChain> PairsBuilder::*;
using RealSlot = std::optional<RealChain> PairsBuilder::*;

// A side setter: `enter` and the optional `exit` (absent or None clears it).
template <const bind::Params<2>& P, BoolSlot Enter, BoolSlot Exit>
Ref side_on(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  // Types are checked for both arguments first, then the roots inside the lambda. An `exit` that
  // is not a Signal is thus reported before an `enter` that names no series.
  require_signal_arg(a[0], "enter");
  const bool has_exit = a.given(1);
  if (has_exit) require_signal_arg(a[1], "exit");
  // Both chains are made before either is stored, so a refused `exit` does not leave the builder
  // with a new `enter` beside the old exit.
  return derived(self, [&](PairsBuilder& b) {
    BoolChain enter = pairs_signal(a[0]);
    std::optional<BoolChain> exit;
    if (has_exit) exit = pairs_signal(a[1]);
    b.*Enter = std::move(enter);
    // Stored even when empty: `long_spread_on(e1, x1)` followed by `long_spread_on(e2)` leaves e2
    // with no exit, not with x1.
    b.*Exit = std::move(exit);
  });
}

// A level or the sizing source: one Indicator argument.
template <const bind::Params<1>& P, RealSlot Slot>
Ref real_slot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  // The name comes from the signature, so the error says `level` for the stops and targets and
  // `source` for the sizing.
  require_indicator_arg(a[0], P.params[0]);
  // A second call replaces the first. Aliases share a slot, so `spread_stop_loss(a)` followed by
  // `long_spread_stop_loss(b)` keeps only b.
  return derived(self, [&](PairsBuilder& b) { b.*Slot = pairs_source(a[0]); });
}

Ref rebalance_on(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRebalance.fast(args, nargs, kwnames);
  require_signal_arg(a[0], "signal");
  return derived(self, [&](PairsBuilder& b) { b.rebalance = pairs_signal(a[0]); });
}

// Shows the two legs only; builders with the same legs but different signals print alike.
Ref repr(PyObject* self) {
  const PairsBuilder& b = pairs_builder(self);
  return bind::py_str(fmt::format("PairsStrategy(left='{}', right='{}')", b.left, b.right));
}

constexpr bind::Params<2> kNew{"PairsStrategy", {"left", "right"}, 2};

Ref pairs_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto a = kNew.tuple(args, kwargs);
  PairsBuilder b;
  // Copied into owned strings, because the views point into Python strings that the builder does
  // not keep alive.
  b.left = std::string(bind::to_str(a[0], "left"));
  b.right = std::string(bind::to_str(a[1], "right"));
  return bind::make_box(type, std::move(b));
}

// Turns two field names into the member pointers side_on takes, so each row of the table shows
// which pair of slots it fills. It is undefined right after the table.
#define KAVORA_PAIRS_SIDE(P, E, X) side_on<P, &PairsBuilder::E, &PairsBuilder::X>

// Aliases are separate rows bound to the same slot as the method they stand for. CPython stops at
// the all-null row.
PyMethodDef methods[] = {
    bind::fast_method<KAVORA_PAIRS_SIDE(kLongSpreadOn, long_enter, long_exit)>(
        "long_spread_on",
        "long_spread_on($self, enter, exit=None)\n--\n\nWire the **long-spread** side: `enter` opens long `left` / "
        "short `right`\n(profiting as the spread rises), `exit` flattens both.\n\nWhile a short spread is open, "
        "`enter` reverses the pair. Both are `Signal`s that name\ntheir series (`close(pick(\"BTC\"))`); an omitted "
        "`exit` never fires."),
    bind::fast_method<KAVORA_PAIRS_SIDE(kOn, long_enter, long_exit)>(
        "on",
        "on($self, enter, exit=None)\n--\n\nAlias for `long_spread_on`, kept for callers written before the short\n"
        "side existed."),
    bind::fast_method<KAVORA_PAIRS_SIDE(kShortSpreadOn, short_enter, short_exit)>(
        "short_spread_on",
        "short_spread_on($self, enter, exit=None)\n--\n\nWire the **short-spread** side: `enter` opens short `left` / "
        "long\n`right` (profiting as the spread falls), `exit` flattens both."),
    bind::fast_method<real_slot<kLongStop, &PairsBuilder::long_stop>>(
        "long_spread_stop_loss",
        "long_spread_stop_loss($self, level)\n--\n\nAttach the long-spread stop-loss: that side flattens when "
        "`close(left) \xe2\x88\x92\nclose(right)` reads at or below `level` (its adverse direction)."),
    bind::fast_method<real_slot<kSpreadStop, &PairsBuilder::long_stop>>(
        "spread_stop_loss", "spread_stop_loss($self, level)\n--\n\nAlias for `long_spread_stop_loss`."),
    bind::fast_method<real_slot<kLongTarget, &PairsBuilder::long_target>>(
        "long_spread_take_profit",
        "long_spread_take_profit($self, level)\n--\n\nAttach the long-spread take-profit: that side flattens when the "
        "spread\nreads at or above `level`."),
    bind::fast_method<real_slot<kSpreadTarget, &PairsBuilder::long_target>>(
        "spread_take_profit", "spread_take_profit($self, level)\n--\n\nAlias for `long_spread_take_profit`."),
    bind::fast_method<real_slot<kShortStop, &PairsBuilder::short_stop>>(
        "short_spread_stop_loss",
        "short_spread_stop_loss($self, level)\n--\n\nAttach the short-spread stop-loss.\n\nThat side flattens when "
        "the spread reads at or above `level`."),
    bind::fast_method<real_slot<kShortTarget, &PairsBuilder::short_target>>(
        "short_spread_take_profit",
        "short_spread_take_profit($self, level)\n--\n\nAttach the short-spread take-profit: that side flattens when "
        "the spread\nreads at or **below** `level`."),
    bind::fast_method<real_slot<kSizing, &PairsBuilder::sizing>>(
        "position_sizing",
        "position_sizing($self, source)\n--\n\nScale the pair's gross exposure by this real source (each leg entries "
        "at\n`value_frac(0.5 * m)`).\n\nA bar on which the source has no value places no order."),
    bind::fast_method<rebalance_on>(
        "rebalance_on",
        "rebalance_on($self, signal)\n--\n\nInstall the rebalance gate \xe2\x80\x94 on bars where `signal` fires, both "
        "legs are\nresized to the current sizing target."),
    bind::fast_method<run_pairs>("run", kPairsRunDoc),
    {nullptr, nullptr, 0, nullptr},
};

#undef KAVORA_PAIRS_SIDE

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "PairsStrategy(left, right)\n--\n\nA two-leg pairs strategy, long / flat / short **on the spread**\n"
         "`close(left) \xe2\x88\x92 close(right)`.\n\nA long spread holds `left` long and `right` short, "
         "each leg at half the sizing\nvalue as a value fraction; the short spread is the mirror. At most "
         "one of\nthe two is open at a time. Every signal and level must name the series it\nreads "
         "(`close(pick(\"BTC\"))`): the bar carries both legs. Every method\nreturns a new "
         "`PairsStrategy`, so calls chain.")},
    {Py_tp_new, bind::slot(&bind::new_entry<pairs_new>)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<PairsBuilder>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// The collector flag is absent: the builder holds engine chains and strings, not references to
// Python objects, so it cannot be part of a reference cycle.
PyType_Spec spec = {"kavora.PairsStrategy", sizeof(bind::Box<PairsBuilder>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

bind::OnceCell cell;

}  // namespace pairs_detail

strategies::PairsStrategy PairsBuilder::materialize(double initial_equity) const {
  // Opened before the first chain is copied and kept to the end of the function, so that every
  // copy below is made within the one session.
  carriers::CopySession session;
  strategies::PairsStrategy s(market::symbol(left), market::symbol(right), initial_equity);
  // A side without an `enter` is not wired at all, and cannot have an exit either, since side_on
  // stores the two together.
  if (long_enter) {
    // The engine's methods are called on an rvalue and hand the strategy back, so each result must
    // be assigned to `s` again. A missing exit becomes a signal that is constantly false: the side
    // then closes only through a stop, a target or a reversal.
    s = std::move(s).long_spread_on(signal_boxed(*long_enter),
                                    long_exit ? signal_boxed(*long_exit) : strategies::constant_bool(false));
  }
  if (short_enter) {
    s = std::move(s).short_spread_on(signal_boxed(*short_enter),
                                     short_exit ? signal_boxed(*short_exit) : strategies::constant_bool(false));
  }
  // The levels are passed on whether or not their side was wired. The method is const, so the
  // engine receives copies and the builder can be materialized again for the next run.
  if (long_stop) s = std::move(s).long_spread_stop_loss(*long_stop);
  if (long_target) s = std::move(s).long_spread_take_profit(*long_target);
  if (short_stop) s = std::move(s).short_spread_stop_loss(*short_stop);
  if (short_target) s = std::move(s).short_spread_take_profit(*short_target);
  // Without a sizing source the call is skipped, and the engine strategy keeps the sizing it was
  // constructed with.
  if (sizing) s = std::move(s).position_sizing(*sizing);
  if (rebalance) s = std::move(s).rebalance_on(signal_boxed(*rebalance));
  return s;
}

// The type is made on the first call and kept, so is_pairs_strategy compares against the same type
// object that constructed the instances.
PyTypeObject* pairs_strategy_type() {
  return reinterpret_cast<PyTypeObject*>(
      pairs_detail::cell.get([] { return bind::make_heap_type(&pairs_detail::spec); }));
}

}  // namespace kavora::py::strategy
