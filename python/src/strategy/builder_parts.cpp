/*
 * Turns the Python arguments of the strategy builders into engine parts: Signal and Indicator
 * objects become snapshot chains, symbol lists become universes and callables become shared
 * references. The require functions test type and borrow, and must run before the input functions,
 * which read the object's data without a type check. Each input function copies the chain under a
 * shared borrow, so the builder's chain is separate from the Python object's.
 */
#include "strategy/builder_parts.hpp"

#include <memory>

#include "bind/convert.hpp"
#include "carriers/copy_session.hpp"
#include "classes/indicator.hpp"
#include "classes/signal.hpp"
#include "indicators/node/signal_box.hpp"
#include "strategy/inputs.hpp"

namespace kavora::py::strategy {

strategies::BoolChain signal_boxed(strategies::BoolChain chain) {
  return runtime::erase(indicators::SignalBox<snapshot::Snapshot>(std::move(chain)));
}

void require_signal_arg(PyObject* obj, const char* name) {
  if (!classes::is_signal(obj)) bind::raise_wrong_type(obj, "Signal", name);
  bind::check_shared_borrow(classes::signal_borrow(obj), name);
}

void require_indicator_arg(PyObject* obj, const char* name) {
  if (!classes::is_indicator(obj)) bind::raise_wrong_type(obj, "Indicator", name);
  bind::check_shared_borrow(classes::indicator_borrow(obj), name);
}

strategies::BoolChain signal_input(PyObject* signal) {
  // Declared before the session so that it is released after it, once the copy is complete.
  bind::SharedBorrow borrow(classes::signal_borrow(signal));
  carriers::CopySession session;
  return snapshot_signal(classes::signal_data(signal));
}

strategies::BoolChain unrooted_signal_input(PyObject* signal, std::string_view owner) {
  bind::SharedBorrow borrow(classes::signal_borrow(signal));
  carriers::CopySession session;
  return unrooted_signal(classes::signal_data(signal), owner);
}

strategies::RealChain source_input(PyObject* indicator) {
  bind::SharedBorrow borrow(classes::indicator_borrow(indicator));
  carriers::CopySession session;
  return snapshot_source(classes::indicator_data(indicator).source);
}

strategies::UniversePtr UniverseSpec::build() const {
  std::vector<market::Symbol> symbols = strategies::symbols_of(names);
  // The builder keeps plain names and each call makes a new universe from them, so runs share no
  // universe object.
  if (strict) return std::make_shared<const strategies::AllOf>(std::move(symbols));
  return std::make_shared<const strategies::AnyOf>(std::move(symbols));
}

UniverseSpec universe_arg(PyObject* symbols, bool strict) {
  return UniverseSpec{bind::to_str_list(symbols, "symbols"), strict};
}

Callable factory_arg(PyObject* value, const char* method, const char* returns) {
  require_factory(value, method, returns);
  return Callable::borrow(value);
}

}  // namespace kavora::py::strategy
