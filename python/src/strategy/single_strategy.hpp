#pragma once
// The Python class Strategy: a single-asset strategy as a description (one
// symbol and up to six snapshot chains, or a preset's recipe). Its objects
// never change; every builder method returns a new object, and each run
// materializes a fresh engine strategy from the description.
#include <array>
#include <cstdint>
#include <optional>

#include "bind/box.hpp"
#include "strategies/chains.hpp"
#include "strategies/presets.hpp"
#include "strategies/single_asset.hpp"

namespace kavora::py::strategy {

struct StrategyBuilder {
  std::optional<strategies::PresetSpec> preset;
  market::Symbol symbol;
  std::optional<strategies::BoolChain> long_enter, long_exit, short_enter, short_exit, rebalance;
  std::optional<strategies::RealChain> sizing;
  // The origin (AnySignal::origin) of the Signal each of long_enter,
  // long_exit, short_enter, short_exit was copied from; 0 for none.
  std::array<std::uint64_t, 4> origins{};
  // The operands' origins (AnySignal::operands) of those Signals.
  std::array<std::array<std::uint64_t, 2>, 4> operands{};

  // A new engine strategy from the description, with copies of its chains
  // (each in its own new shared cells); the builder is not changed. A
  // builder-path strategy opens its book at `initial_equity` and stops with
  // "initial_equity must be strictly positive" unless it is > 0; a preset
  // builds its recipe (book at 1.0) and stops with the recipe's messages.
  // `boxed_slots` (for tests) boxes every slot's chain as it stands,
  // sharing nothing: the strategy runs, saves and loads as the usual one.
  strategies::SingleAssetStrategy materialize(double initial_equity, bool boxed_slots = false) const;
};

PyTypeObject* strategy_type();
inline bool is_strategy(PyObject* o) { return bind::is_instance(o, strategy_type()); }
inline const StrategyBuilder& strategy_builder(PyObject* o) { return bind::value_of<StrategyBuilder>(o); }
inline bind::BorrowFlag& strategy_borrow(PyObject* o) { return bind::box_of<StrategyBuilder>(o)->borrow; }

// A new Strategy object holding the builder.
bind::Ref wrap_strategy(StrategyBuilder builder);

// The preset functions: buy_and_hold, ma_crossover, rsi_reversal,
// donchian_breakout, keltner_breakout.
extern PyMethodDef buy_and_hold_def;
extern PyMethodDef ma_crossover_def;
extern PyMethodDef rsi_reversal_def;
extern PyMethodDef donchian_breakout_def;
extern PyMethodDef keltner_breakout_def;

}  // namespace kavora::py::strategy
