#pragma once
// The Python class BasketStrategy: a cross-sectional basket as a
// description (score and size factories, a selection tree, a universe, a
// rebalance gate and the side-balance flag). Its objects never change;
// every method returns a new object, and each run materializes a fresh
// engine basket.
#include <optional>

#include "bind/box.hpp"
#include "strategies/basket.hpp"
#include "strategy/builder_parts.hpp"
#include "strategy/selection.hpp"

namespace kavora::py::strategy {

struct BasketBuilder {
  std::optional<BasketSelection> selection;
  std::optional<UniverseSpec> universe;
  std::optional<Callable> score, size;
  std::optional<strategies::BoolChain> rebalance;
  bool balance_sides = true;

  // A new engine basket; calls no factory and leaves the builder as it was.
  // Call with the interpreter lock held. Stops with "initial_equity must be
  // strictly positive" unless `initial_equity` > 0.
  strategies::BasketStrategy materialize(double initial_equity) const;

  // The callables, for the garbage collector (bind::box_traverse).
  template <class F>
  void each_reference(F&& f) {
    for (auto* c : {&score, &size})
      if (*c) f(**c);
  }
  void clear_references() noexcept {
    std::optional<Callable> dropped_score, dropped_size;
    std::swap(dropped_score, score);
    std::swap(dropped_size, size);
  }
};

PyTypeObject* basket_strategy_type();
inline bool is_basket_strategy(PyObject* o) { return bind::is_instance(o, basket_strategy_type()); }
inline const BasketBuilder& basket_builder(PyObject* o) { return bind::value_of<BasketBuilder>(o); }
inline bind::BorrowFlag& basket_borrow(PyObject* o) { return bind::box_of<BasketBuilder>(o)->borrow; }

}  // namespace kavora::py::strategy
