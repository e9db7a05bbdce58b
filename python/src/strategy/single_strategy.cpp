// Strategy: the builder methods, materialize and the class object. The run
// method lives in single_run.cpp.
#include "strategy/single_strategy.hpp"

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "carriers/copy_session.hpp"
#include "classes/indicator.hpp"
#include "classes/signal.hpp"
#include "indicators/node/signal_box.hpp"
#include "strategy/candle_slots.hpp"
#include "strategy/inputs.hpp"

namespace kavora::py::strategy {

using bind::Ref;
using strategies::BoolChain;

namespace single_detail {

// Defined in single_run.cpp.
Ref run_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kRunDoc[];

// The argument `name` as a Signal (TypeError naming it otherwise).
void expect_signal(PyObject* obj, const char* name) {
  // The type test comes first, since signal_borrow expects a Signal. The borrow is tested here
  // under the argument's name, before any copying starts; convert_signal takes it again for the
  // copy itself.
  if (!classes::is_signal(obj)) bind::raise_wrong_type(obj, "Signal", name);
  bind::check_shared_borrow(classes::signal_borrow(obj), name);
}

// A strategy bound to a symbol reads its atom and candle chains from that
// symbol's entry of each bar.
BoolChain convert_signal(PyObject* obj, const market::Symbol& symbol) {
  // Stays in force until the returned chain has been made from the signal's data.
  bind::SharedBorrow borrow(classes::signal_borrow(obj));
  return snapshot_signal(classes::signal_data(obj), &symbol);
}

// A builder's own copy, made with the receiver shared-borrowed.
StrategyBuilder copy_of(PyObject* self) {
  bind::SharedBorrow borrow(strategy_borrow(self));
  return StrategyBuilder(strategy_builder(self));
}

// The twin of each signal slot copied from one Signal in equal states (the
// first slot like it), or -1, so that expression advances once per bar; a
// chain reading a shared cell is left to advance on its own.
std::array<int, 4> twins_of(const StrategyBuilder& b) {
  // This slot order (long enter, long exit, short enter, short exit) is shared by origins,
  // operands, the twin array and the Signal casts in materialize; changing it means changing all
  // of them. For long_on(a, b).short_on(b, a), with a and b of different origins, states unchanged
  // between the calls and no shared cells, the result is {-1, -1, 1, 0}.
  const std::optional<BoolChain>* slots[4] = {&b.long_enter, &b.long_exit, &b.short_enter, &b.short_exit};
  std::array<int, 4> twin{-1, -1, -1, -1};
  for (std::size_t k = 1; k < 4; ++k) {
    // Origin 0 marks a slot without a signal, as side_on stores it for a missing exit, so two
    // empty slots never match.
    if (b.origins[k] == 0 || !*slots[k] || (*slots[k])->reads_shared_cell()) continue;
    for (std::size_t j = 0; j < k; ++j) {
      // A slot that is itself a twin is passed over, so each entry names a first slot directly and
      // there are no chains of twins.
      if (twin[j] >= 0 || b.origins[j] != b.origins[k] || !*slots[j]) continue;
      // An equal origin is not enough: the Signal may have advanced between the two builder calls
      // that copied it, and the copies would then give different values on the same bar.
      if ((*slots[j])->save_state().dump() != (*slots[k])->save_state().dump()) continue;
      twin[k] = static_cast<int>(j);
      break;
    }
  }
  return twin;
}

constexpr bind::Params<2> kLongOn{"long_on", {"enter", "exit"}, 1};
constexpr bind::Params<2> kShortOn{"short_on", {"enter", "exit"}, 1};
constexpr bind::Params<1> kRebalanceOn{"rebalance_on", {"signal"}, 1};
constexpr bind::Params<1> kPositionSizing{"position_sizing", {"source"}, 1};

// One body serves both sides: long_on writes slots 0 and 1, short_on slots 2 and 3. The receiver
// is left as it was; the change goes into a copy that is returned as a new Strategy.
template <bool Long>
Ref side_on(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = (Long ? kLongOn : kShortOn).fast(args, nargs, kwnames);
  expect_signal(a[0], "enter");
  const bool has_exit = a.given(1);
  if (has_exit) expect_signal(a[1], "exit");
  // Comes after the argument checks, so a wrong type on a preset raises TypeError and not
  // ValueError.
  if (strategy_builder(self).preset) {
    bind::raise_value_error(
        fmt::format("{}_on is not supported on a preset strategy; build one from scratch with "
                    "kavora.Strategy(symbol) if you need custom sides",
                    Long ? "long" : "short"));
  }
  StrategyBuilder b = copy_of(self);
  // Opened before the first conversion, so that enter and exit are copied within the same session.
  carriers::CopySession session;
  BoolChain enter = convert_signal(a[0], b.symbol);
  // Stays empty when no exit is given, and the assignment below then clears an exit left by an
  // earlier call.
  std::optional<BoolChain> exit;
  if (has_exit) exit = convert_signal(a[1], b.symbol);
  (Long ? b.long_enter : b.short_enter) = std::move(enter);
  (Long ? b.long_exit : b.short_exit) = std::move(exit);
  // Origins and operands must be replaced together with the chains. A stale origin would let
  // twins_of compare a slot with a signal it no longer holds, so a missing exit resets its entry
  // to 0.
  b.origins[Long ? 0 : 2] = classes::signal_data(a[0]).origin();
  b.origins[Long ? 1 : 3] = has_exit ? classes::signal_data(a[1]).origin() : 0;
  b.operands[Long ? 0 : 2] = classes::signal_data(a[0]).operands();
  b.operands[Long ? 1 : 3] = has_exit ? classes::signal_data(a[1]).operands() : std::array<std::uint64_t, 2>{};
  return wrap_strategy(std::move(b));
}

// Unlike the sides and the sizing, the gate is accepted on a preset, where materialize adds it to
// the built strategy. It records no origin, so it takes no part in the twin search.
Ref rebalance_on(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRebalanceOn.fast(args, nargs, kwnames);
  expect_signal(a[0], "signal");
  StrategyBuilder b = copy_of(self);
  carriers::CopySession session;
  b.rebalance = convert_signal(a[0], b.symbol);
  return wrap_strategy(std::move(b));
}

Ref position_sizing(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kPositionSizing.fast(args, nargs, kwnames);
  if (!classes::is_indicator(a[0])) bind::raise_wrong_type(a[0], "Indicator", "source");
  bind::check_shared_borrow(classes::indicator_borrow(a[0]), "source");
  if (strategy_builder(self).preset) {
    bind::raise_value_error(
        "position_sizing is not supported on a preset strategy; build one from scratch with kavora.Strategy(symbol) "
        "if you need custom sizing");
  }
  StrategyBuilder b = copy_of(self);
  carriers::CopySession session;
  {
    // The inner block ends the borrow as soon as the source has been copied, before the new object
    // is made.
    bind::SharedBorrow borrow(classes::indicator_borrow(a[0]));
    b.sizing = snapshot_source(classes::indicator_data(a[0]).source, &b.symbol);
  }
  return wrap_strategy(std::move(b));
}

Ref repr(PyObject* self) {
  const StrategyBuilder& b = strategy_builder(self);
  if (b.preset) return bind::py_str(fmt::format("Strategy(preset, symbol='{}')", b.symbol.view()));
  return bind::py_str(fmt::format("Strategy(symbol='{}')", b.symbol.view()));
}

constexpr bind::Params<1> kNew{"Strategy", {"symbol"}, 1};

// Sets the symbol alone; the sides, gate and sizing are added by the builder methods, each on a
// copy.
Ref strategy_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto a = kNew.tuple(args, kwargs);
  StrategyBuilder b;
  b.symbol = market::symbol(bind::to_str(a[0], "symbol"));
  return bind::make_box(type, std::move(b));
}

// The `run` row is written out by hand to use the text defined in single_run.cpp. Its flags must
// match the fast_entry signature, and the cast through void (*)() is the usual way to convert
// between unlike function pointer types without a warning. The null row ends the table.
PyMethodDef methods[] = {
    bind::fast_method<side_on<true>>(
        "long_on",
        "long_on($self, enter, exit=None)\n--\n\nEnter (or reverse into) a long on `enter`; flatten it on `exit`\n"
        "(defaults to never).\n\nBoth are `Signal`s; candle- and snapshot-rooted signals are accepted. A second "
        "call replaces the long side, its exit included."),
    bind::fast_method<side_on<false>>(
        "short_on",
        "short_on($self, enter, exit=None)\n--\n\nEnter (or reverse into) a short on `enter`; flatten it on `exit`\n"
        "(defaults to never).\n\nBoth are `Signal`s; candle- and snapshot-rooted signals are accepted. A second "
        "call replaces the short side, its exit included."),
    bind::fast_method<rebalance_on>(
        "rebalance_on",
        "rebalance_on($self, signal)\n--\n\nInstall the rebalance gate \xe2\x80\x94 on bars where `signal` fires, the "
        "open\nposition is resized to the current sizing target."),
    bind::fast_method<position_sizing>(
        "position_sizing",
        "position_sizing($self, source)\n--\n\nScale every entry's value-fraction magnitude by this real source "
        "(Kelly,\nvol targeting, fixed-fraction, \xe2\x80\xa6).\n\nA bar on which the source has no value places no "
        "order."),
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bind::fast_entry<run_method>)),
     METH_FASTCALL | METH_KEYWORDS, kRunDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Strategy(symbol)\n--\n\nA declarative single-asset strategy: long/short entry & exit signals "
                       "plus an\noptional sizing multiplier, driven over a `PaperWallet` by `run`.\n\nA side wired "
                       "without an exit never flattens on its own: that suits an always-in\nreversal, where the "
                       "opposite entry reverses the position; give an exit only\nto rest flat between trades. Every "
                       "builder method returns a new `Strategy`,\nso calls chain.\n\nTwo shapes: the builder path "
                       "(`Strategy(symbol).long_on(...)`) and the preset\npath (catalogue functions such as "
                       "`ma_crossover(...)`); on a preset,\n`long_on`, `short_on` and `position_sizing` raise "
                       "`ValueError`.")},
    {Py_tp_new, bind::slot(&bind::new_entry<strategy_new>)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<StrategyBuilder>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Without the base type flag Python code cannot subclass Strategy, so strategy_new gets this very
// type.
PyType_Spec spec = {"kavora.Strategy", sizeof(bind::Box<StrategyBuilder>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

bind::OnceCell cell;

}  // namespace single_detail

// Makes a fresh engine strategy from the builder: start from the preset or an empty strategy,
// prepare the four slot chains, install the sides, then the gate and sizing, and last link the
// twins. The builder is const and keeps its own chains, so each call starts from the same states.
// A preset is built without initial_equity.
strategies::SingleAssetStrategy StrategyBuilder::materialize(double initial_equity, bool boxed_slots) const {
  carriers::CopySession session;
  strategies::SingleAssetStrategy s =
      preset ? preset->build() : strategies::SingleAssetStrategy::with_initial_equity(symbol, initial_equity);
  // A preset brings its own signals, so there are no builder slots to pair.
  const std::array<int, 4> twin = preset ? std::array<int, 4>{-1, -1, -1, -1} : single_detail::twins_of(*this);
  const std::optional<BoolChain>* given[4] = {&long_enter, &long_exit, &short_enter, &short_exit};
  std::array<SlotSignal, 4> slots;
  for (std::size_t k = 0; k < 4; ++k) {
    // Points into the builder without copying, null for an empty slot; the last field tells
    // slot_chains that an earlier slot carries the same expression.
    slots[k] = SlotSignal{*given[k] ? &**given[k] : nullptr, operands[k], twin[k] >= 0};
  }
  std::array<std::optional<BoolChain>, 4> chains;
  // Boxed mode wraps each chain on its own, without regard to operands or twins; the other mode
  // hands all four slots over together.
  if (boxed_slots) {
    for (std::size_t k = 0; k < 4; ++k) {
      if (slots[k].chain) chains[k] = runtime::erase(indicators::SignalBox<snapshot::Snapshot>(*slots[k].chain));
    }
  } else {
    chains = slot_chains(slots);
  }
  // A missing exit becomes a signal that is always false, so that side never flattens by itself.
  // The chain is moved out, so each index may be asked for once.
  const auto exit = [&](std::size_t k) { return chains[k] ? std::move(*chains[k]) : strategies::constant_bool(false); };
  // Testing long_enter also vouches for chains[0], since its slot points at that same optional. An
  // exit is installed just as part of its side's entry.
  if (long_enter) s = std::move(s).long_on(std::move(*chains[0]), exit(1));
  if (short_enter) s = std::move(s).short_on(std::move(*chains[2]), exit(3));
  if (rebalance) s = std::move(s).rebalance_on(slot_chain(*rebalance));
  if (sizing) s = std::move(s).position_sizing(*sizing);
  using Signal = strategies::SingleAssetStrategy::Signal;
  // Passes the earlier slot first and the repeated one second; {-1, -1, 1, 0} gives the pairs (1,
  // 2) and (0, 3). The casts need the engine's Signal enumerators to be numbered in slot order.
  for (std::size_t k = 0; k < 4; ++k) {
    if (twin[k] >= 0) s = std::move(s).twin_signals(static_cast<Signal>(twin[k]), static_cast<Signal>(k));
  }
  return s;
}

PyTypeObject* strategy_type() {
  return reinterpret_cast<PyTypeObject*>(
      single_detail::cell.get([] { return bind::make_heap_type(&single_detail::spec); }));
}

Ref wrap_strategy(StrategyBuilder builder) { return bind::make_box(strategy_type(), std::move(builder)); }

}  // namespace kavora::py::strategy
