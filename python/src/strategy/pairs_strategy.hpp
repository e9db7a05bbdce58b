#pragma once
// The Python class PairsStrategy: a two-leg spread strategy as a
// description (the two leg names and up to ten snapshot chains). Its
// objects never change; every method returns a new object, and each run
// materializes a fresh engine strategy from the description.
#include <optional>
#include <string>

#include "bind/box.hpp"
#include "strategies/chains.hpp"
#include "strategies/pairs.hpp"

namespace kavora::py::strategy {

struct PairsBuilder {
  std::string left, right;
  std::optional<strategies::BoolChain> long_enter, long_exit, short_enter, short_exit;
  std::optional<strategies::RealChain> long_stop, long_target, short_stop, short_target, sizing;
  std::optional<strategies::BoolChain> rebalance;

  // A new engine strategy over copies of the chains; the builder is not
  // changed. Stops with "initial_equity must be strictly positive" unless
  // `initial_equity` > 0. Touches no Python object.
  strategies::PairsStrategy materialize(double initial_equity) const;
};

PyTypeObject* pairs_strategy_type();
inline bool is_pairs_strategy(PyObject* o) { return bind::is_instance(o, pairs_strategy_type()); }
inline const PairsBuilder& pairs_builder(PyObject* o) { return bind::value_of<PairsBuilder>(o); }
inline bind::BorrowFlag& pairs_borrow(PyObject* o) { return bind::box_of<PairsBuilder>(o)->borrow; }

}  // namespace kavora::py::strategy
