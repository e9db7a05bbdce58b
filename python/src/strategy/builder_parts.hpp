#pragma once
// What the builders beyond the single-asset one share: the Signal and
// Indicator arguments as snapshot chains, the signal box every installed
// gate and side wears, the symbol universe of the many-symbol builders, the
// Python objects whose instance check decides a child's kind, and the
// copy-then-wrap step of every builder method.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind/box.hpp"
#include "bind/deferred.hpp"
#include "strategies/chains.hpp"
#include "strategies/selection.hpp"

namespace kavora::py::strategy {

// A snapshot chain as a signal whose missing reading counts as false.
strategies::BoolChain signal_boxed(strategies::BoolChain chain);

// TypeError naming `name` unless `obj` is a Signal (an Indicator); the
// borrow error, noted likewise, when it is held under an exclusive borrow.
void require_signal_arg(PyObject* obj, const char* name);
void require_indicator_arg(PyObject* obj, const char* name);

// The chain of a checked Signal / Indicator argument as a strategy input
// (snapshot_signal / snapshot_source), copied in a session of its own.
strategies::BoolChain signal_input(PyObject* signal);
// The same for the gate of a strategy that names no asset of its own
// (unrooted_signal, with `owner` naming the method in its refusal).
strategies::BoolChain unrooted_signal_input(PyObject* signal, std::string_view owner);
strategies::RealChain source_input(PyObject* indicator);

// The symbol universe of `all_of` (strict) and `any_of` (lax): the names in
// the order given, duplicates kept.
struct UniverseSpec {
  std::vector<std::string> names;
  bool strict = false;

  // AllOf or AnyOf over the names made into symbols.
  strategies::UniversePtr build() const;
};
// `symbols` as a sequence of str (TypeError noted with "symbols").
UniverseSpec universe_arg(PyObject* symbols, bool strict);

// A Python callable shared by every copy of a builder (no lock needed to
// copy or drop one; see bind::SharedPyRef).
using Callable = bind::SharedPyRef;
// `value` after require_factory(method, returns): the TypeError naming its
// type unless it is callable.
Callable factory_arg(PyObject* value, const char* method, const char* returns);

// A builder method's result: a copy of the receiver's value (taken under a
// shared borrow), changed by `change`, in a new object of the same type.
template <class B, class Change>
bind::Ref derive(PyObject* self, PyTypeObject* type, Change&& change) {
  std::optional<B> copy;
  {
    bind::SharedBorrow borrow(bind::box_of<B>(self)->borrow);
    copy.emplace(bind::value_of<B>(self));
  }
  change(*copy);
  // Each object owns its references, so that the collector can see them.
  if constexpr (requires { copy->clear_references(); }) copy->each_reference([](bind::SharedPyRef& r) { r = r.own(); });
  return bind::make_box(type, std::move(*copy));
}

}  // namespace kavora::py::strategy
