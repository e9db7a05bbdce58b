#pragma once
// The Python class Portfolio: named child strategies (the other four
// builders) sharing one account, with optional fixed weights and a
// rebalance gate. Its objects never change; every method returns a new
// object, and each run materializes the children and the engine portfolio.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/box.hpp"
#include "bind/deferred.hpp"
#include "portfolio/mod.hpp"

namespace kavora::py::strategy {

struct PortfolioChildRef {
  std::string name;
  bind::SharedPyRef builder;  // a Strategy, PairsStrategy, BasketStrategy or MultiAssetStrategy
};

struct PortfolioSpec {
  std::vector<PortfolioChildRef> children;
  std::optional<std::vector<double>> weights;
  std::optional<strategies::BoolChain> rebalance;

  // The engine portfolio at `initial_equity`, each child built with its
  // share; the builder is not changed. With the interpreter lock held.
  // Raises ValueError for a portfolio that cannot be built (no child, the
  // weights not fitting the children, a zero weight of a child that opens
  // an account of its own), before any child is built; stops with the
  // engine's messages for an equity that is not > 0.
  portfolio::Portfolio materialize(double initial_equity) const;

  // The children, for the garbage collector (bind::box_traverse).
  template <class F>
  void each_reference(F&& f) {
    for (PortfolioChildRef& c : children) f(c.builder);
  }
  void clear_references() noexcept {
    std::vector<PortfolioChildRef> dropped;
    dropped.swap(children);
  }
};

PyTypeObject* portfolio_type();
inline bool is_portfolio(PyObject* o) { return bind::is_instance(o, portfolio_type()); }
inline const PortfolioSpec& portfolio_spec(PyObject* o) { return bind::value_of<PortfolioSpec>(o); }
inline bind::BorrowFlag& portfolio_borrow(PyObject* o) { return bind::box_of<PortfolioSpec>(o)->borrow; }

}  // namespace kavora::py::strategy
