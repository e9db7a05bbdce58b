// Portfolio: the builder methods, materialize and the class object. The run
// method lives in multi_runs.cpp.
#include "strategy/portfolio.hpp"

#include <fmt/format.h>

#include <cmath>
#include <memory>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "portfolio/policy.hpp"
#include "strategy/basket_strategy.hpp"
#include "strategy/builder_parts.hpp"
#include "strategy/multi_asset_strategy.hpp"
#include "strategy/multi_runs.hpp"
#include "strategy/pairs_strategy.hpp"
#include "strategy/single_strategy.hpp"

namespace kavora::py::strategy {

using bind::Ref;

namespace portfolio_detail {

// Shared last step of add, weights and rebalance_on: each passes a lambda that edits a
// PortfolioSpec, and the result is a new Portfolio object while self keeps its own spec.
Ref derived(PyObject* self, auto&& change) { return derive<PortfolioSpec>(self, portfolio_type(), change); }

constexpr bind::Params<2> kAdd{"add", {"name", "strategy"}, 2};
constexpr bind::Params<1> kWeights{"weights", {"weights"}, 1};
constexpr bind::Params<1> kRebalance{"rebalance_on", {"signal"}, 1};

// The same four kinds are dispatched in child_strategy, so a new child kind has to be added in
// both places.
bool is_child_kind(PyObject* o) {
  return is_strategy(o) || is_pairs_strategy(o) || is_basket_strategy(o) || is_multi_asset_strategy(o);
}

// Refuses a bad name or strategy before derived runs, so a failing call produces no new object.
Ref add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kAdd.fast(args, nargs, kwnames);
  const std::string name(bind::to_str(a[0], "name"));
  {
    // The braces end the shared borrow once the names have been compared, before derived is called
    // on the same object.
    bind::SharedBorrow borrow(portfolio_borrow(self));
    for (const PortfolioChildRef& c : portfolio_spec(self).children) {
      // The comparison is exact, so `Trend` and `trend` count as two different children.
      if (c.name == name) bind::raise_value_error(fmt::format("Portfolio.add: duplicate child name `{}`", name));
    }
  }
  // Tested before the general kind check, which would refuse a Portfolio too, so that the caller
  // gets the specific reason and a way out.
  if (is_portfolio(a[1])) {
    bind::raise_value_error(
        "Portfolio.add: a Portfolio cannot be a child of a Portfolio \xe2\x80\x94 an inner portfolio's account is "
        "never priced. Flatten the children into one portfolio, or run them separately.");
  }
  if (!is_child_kind(a[1])) {
    bind::raise_value_error(
        "Portfolio.add: strategy must be a Strategy, PairsStrategy, BasketStrategy or MultiAssetStrategy");
  }
  // The child is kept as a reference to the caller's Python object; its engine strategy is built
  // only when materialize runs.
  bind::SharedPyRef child = bind::SharedPyRef::borrow(a[1]);
  return derived(self, [&](PortfolioSpec& p) { p.children.push_back(PortfolioChildRef{name, std::move(child)}); });
}

// The count is not compared with the children here, so weights may be set before or after add;
// materialize checks both the count and the sum.
Ref weights(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kWeights.fast(args, nargs, kwnames);
  std::vector<double> w;
  for (const Ref& item : bind::to_list(a[0], "weights")) w.push_back(bind::to_f64(item.get(), "weights"));
  for (double x : w) {
    if (x < 0.0) bind::raise_value_error("Portfolio.weights: weights must be non-negative");
  }
  // NaN fails every comparison and so passes the loop above; this loop catches it together with
  // positive infinity. Negative infinity has already been refused as negative.
  for (double x : w) {
    if (!std::isfinite(x)) bind::raise_value_error("Portfolio.weights: weights must be finite");
  }
  return derived(self, [&](PortfolioSpec& p) { p.weights = std::move(w); });
}

Ref rebalance_on(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRebalance.fast(args, nargs, kwnames);
  require_signal_arg(a[0], "signal");
  // The field is assigned, not appended to, so a second rebalance_on replaces the earlier signal
  // in the new object.
  return derived(self, [&](PortfolioSpec& p) { p.rebalance = unrooted_signal_input(a[0], "Portfolio.rebalance_on"); });
}

// Children appear in add order; two named `a` and `b` give `Portfolio(children=[a, b])`.
Ref repr(PyObject* self) {
  bind::SharedBorrow borrow(portfolio_borrow(self));
  std::string names;
  for (const PortfolioChildRef& c : portfolio_spec(self).children) {
    if (!names.empty()) names += ", ";
    names += c.name;
  }
  return bind::py_str(fmt::format("Portfolio(children=[{}])", names));
}

Ref portfolio_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::expect_no_args("Portfolio", args, kwargs);
  return bind::make_box(type, PortfolioSpec{});
}

// The opening signature and `--` line of each text is the form CPython turns into
// `__text_signature__`; the all-null entry ends the table.
PyMethodDef methods[] = {
    bind::fast_method<add>("add",
                           "add($self, name, strategy)\n--\n\nAdd a child under `name`, which must be unique.\n\n"
                           "`strategy` is a `Strategy`, `PairsStrategy`, `BasketStrategy` or\n`MultiAssetStrategy`; "
                           "the child's equity and fills come back in the\nrun report's `attribution`, in `add` "
                           "order."),
    bind::fast_method<weights>("weights",
                               "weights($self, weights)\n--\n\nFixed per-child weights, in `add` order.\n\nThe "
                               "weights are shares of their sum: each child starts with its\nweight divided by the "
                               "sum of the weights, times the opening equity\n(`[0.1] * 5` gives each of five "
                               "children 20 %); without weights every\nchild gets an equal share."),
    bind::fast_method<rebalance_on>(
        "rebalance_on",
        "rebalance_on($self, signal)\n--\n\nPull capital back to the target weights whenever `signal` fires."),
    bind::fast_method<run_portfolio>("run", kPortfolioRunDoc),
    {nullptr, nullptr, 0, nullptr},
};

// A portfolio holds references to other Python objects, so a reference cycle can pass through it.
// Traverse and clear let the collector find and break such a cycle through the spec's
// each_reference and clear_references.
PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Portfolio()\n--\n\nN *different* strategies sharing one account.\n\nEach child trades its own "
                       "notional slice; the children's orders are netted\ninto at most one account order per symbol. "
                       "Every method returns a new\n`Portfolio`, so calls chain.")},
    {Py_tp_new, bind::slot(&bind::new_entry<portfolio_new>)},
    {Py_tp_dealloc, bind::slot(&bind::gc_box_dealloc<PortfolioSpec>)},
    {Py_tp_traverse, bind::slot(&bind::box_traverse<PortfolioSpec>)},
    {Py_tp_clear, bind::slot(&bind::box_clear<PortfolioSpec>)},
    {Py_tp_members, bind::weak_members<PortfolioSpec>},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC goes together with the traverse slot above, and the basic size has to be that
// of the box the slots work on.
PyType_Spec spec = {"kavora.Portfolio", sizeof(bind::WeakBox<PortfolioSpec>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, slots};

bind::OnceCell cell;

// One child's engine strategy at `capital`, its builder borrowed meanwhile.
template <class B, class M>
std::unique_ptr<kavora::strategy::Strategy> built(bind::BorrowFlag& flag, const B& builder, M&& materialize_it) {
  bind::SharedBorrow borrow(flag);
  // decltype does not evaluate its operand, so materialize runs once. It names the concrete
  // strategy type for make_unique, and the result is then handed on through the base pointer.
  return std::make_unique<decltype(materialize_it(builder))>(materialize_it(builder));
}

// The generic lambda carries the capital, so one definition serves all four builder types; built
// holds the matching borrow flag while it runs.
std::unique_ptr<kavora::strategy::Strategy> child_strategy(PyObject* o, double capital) {
  auto at = [capital](const auto& b) { return b.materialize(capital); };
  if (is_strategy(o)) return built(strategy_borrow(o), strategy_builder(o), at);
  if (is_pairs_strategy(o)) return built(pairs_borrow(o), pairs_builder(o), at);
  if (is_basket_strategy(o)) return built(basket_borrow(o), basket_builder(o), at);
  if (is_multi_asset_strategy(o)) return built(multi_asset_borrow(o), multi_asset_builder(o), at);
  bind::raise_value_error("Portfolio: unsupported child strategy type");
}

// A preset opens no account of its own, so it trades at any capital.
bool opens_account(PyObject* o) { return !(is_strategy(o) && strategy_builder(o).preset); }

}  // namespace portfolio_detail

// All checks on the children and weights come first, then the capital split, then the building of
// children in add order.
portfolio::Portfolio PortfolioSpec::materialize(double initial_equity) const {
  using namespace portfolio_detail;
  const std::size_t n = children.size();
  if (n == 0) bind::raise_value_error("Portfolio.run: add at least one child strategy first");
  // The equal split is the default and stays when no weights are set: 10000 over four children
  // gives 2500 each. The check above keeps n at 1 or more here.
  std::vector<double> capital(n, initial_equity / static_cast<double>(n));
  if (weights) {
    if (weights->size() != n) {
      bind::raise_value_error(fmt::format("Portfolio.weights: {} weights for {} children", weights->size(), n));
    }
    // Adding to -0.0 returns the other operand unchanged, even a negative zero, so the starting
    // value never alters the sum.
    double sum = -0.0;
    for (double w : *weights) sum += w;
    // weights() lets no negative value in, so this stops a list of zeros, which would otherwise
    // make the division below 0 / 0.
    if (sum <= 0.0) bind::raise_value_error("Portfolio.weights: weights must not sum to zero");
    for (std::size_t i = 0; i < n; ++i) {
      // A zero weight gives zero capital, which only a preset Strategy may have, since it opens no
      // account of its own.
      if ((*weights)[i] == 0.0 && opens_account(children[i].builder.get())) {
        bind::raise_value_error(
            fmt::format("Portfolio.weights: child `{}` has weight 0 and no capital to trade", children[i].name));
      }
      // Weights are shares of their sum, so 1 and 3 at an equity of 10000 give 2500 and 7500.
      capital[i] = ((*weights)[i] * initial_equity) / sum;
    }
  }
  auto b = portfolio::PortfolioBuilder().with_initial_equity(initial_equity);
  for (std::size_t i = 0; i < n; ++i) {
    // Children go in by the same index as capital and weights, so position i means the same child
    // in all three.
    b = std::move(b).add_child(children[i].name, child_strategy(children[i].builder.get(), capital[i]));
  }
  // The policy receives the weights as the caller gave them, not the shares computed above.
  // Without weights or a signal, the engine builder keeps its own setting for that part.
  if (weights) b = std::move(b).weight_policy(std::make_unique<portfolio::Fixed>(*weights));
  if (rebalance) b = std::move(b).rebalance_on(signal_boxed(*rebalance));
  return std::move(b).build();
}

// The class object is created through the cell on demand, and later calls get the same one, which
// the is_portfolio type test relies on.
PyTypeObject* portfolio_type() {
  return reinterpret_cast<PyTypeObject*>(
      portfolio_detail::cell.get([] { return bind::make_heap_type(&portfolio_detail::spec); }));
}

}  // namespace kavora::py::strategy
