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

  // The callables, for the garbage collector (bind::box_traverse).
  template <class F>
  void each_reference(F&& f) {
    for (auto* c : {&long_enter, &long_exit, &short_enter, &short_exit, &sizing})
      if (*c) f(**c);
  }
  void clear_references() noexcept {
    MultiAssetBuilder dropped;
    std::swap(dropped.long_enter, long_enter);
    std::swap(dropped.long_exit, long_exit);
    std::swap(dropped.short_enter, short_enter);
    std::swap(dropped.short_exit, short_exit);
    std::swap(dropped.sizing, sizing);
  }
};

PyTypeObject* multi_asset_strategy_type();
inline bool is_multi_asset_strategy(PyObject* o) { return bind::is_instance(o, multi_asset_strategy_type()); }
inline const MultiAssetBuilder& multi_asset_builder(PyObject* o) { return bind::value_of<MultiAssetBuilder>(o); }
inline bind::BorrowFlag& multi_asset_borrow(PyObject* o) { return bind::box_of<MultiAssetBuilder>(o)->borrow; }

}  // namespace kavora::py::strategy
