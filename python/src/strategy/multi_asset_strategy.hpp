#pragma once
// The Python class MultiAssetStrategy: the single-asset decision run on
// every symbol of a snapshot, its sides and sizing given as Python
// factories (sym -> Signal, sym -> Indicator), with an optional rebalance
// gate and symbol universe. Its objects never change; every method returns
// a new object, and each run materializes a fresh engine strategy.
#include <optional>

#include "bind/box.hpp"
#include "strategies/multi_asset.hpp"
#include "strategy/builder_parts.hpp"

namespace kavora::py::strategy {

struct MultiAssetBuilder {
  std::optional<UniverseSpec> universe;
  std::optional<Callable> long_enter, long_exit, short_enter, short_exit, sizing;
  std::optional<strategies::BoolChain> rebalance;

  // A new engine strategy whose factories call the stored callables; the
  // builder is not changed. Call with the interpreter lock held (it takes
  // references to the callables). Stops with "initial_equity must be
  // strictly positive" unless `initial_equity` > 0.
  strategies::MultiAssetStrategy materialize(double initial_equity) const;
};

PyTypeObject* multi_asset_strategy_type();
inline bool is_multi_asset_strategy(PyObject* o) { return bind::is_instance(o, multi_asset_strategy_type()); }
inline const MultiAssetBuilder& multi_asset_builder(PyObject* o) { return bind::value_of<MultiAssetBuilder>(o); }
inline bind::BorrowFlag& multi_asset_borrow(PyObject* o) { return bind::box_of<MultiAssetBuilder>(o)->borrow; }

}  // namespace kavora::py::strategy
