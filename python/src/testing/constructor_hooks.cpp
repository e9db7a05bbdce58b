// Private hooks of kavora._testing for the module-level constructors: the
// root domain a handle's chain is fed and its bare-leaf hint, which no
// public method reports.
#include <string>

#include "bind/args.hpp"
#include "bind/entry.hpp"
#include "carriers/multi.hpp"
#include "classes/indicator.hpp"
#include "classes/multi_indicator.hpp"
#include "classes/signal.hpp"
#include "classes/str_source.hpp"
#include "testing/hooks.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace {

constexpr bind::Params<1> kRoot{"root_of", {"handle"}, 1};

// "candle", "atom", "identity", "snapshot" or "constant" (a constant string
// source reads "constant" too).
Ref root_of(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRoot.fast(args, nargs, kwnames);
  PyObject* h = a[0];
  carriers::Root root;
  if (classes::is_indicator(h)) {
    root = classes::indicator_data(h).source.root();
  } else if (classes::is_signal(h)) {
    root = classes::signal_data(h).root();
  } else if (classes::is_multi_indicator(h)) {
    root = classes::multi_indicator_data(h).root();
  } else if (classes::is_atom_source(h)) {
    root = classes::atom_source_data(h).root();
  } else if (classes::is_str_source(h)) {
    using F = carriers::AnyStrSource::Form;
    const F f = classes::str_source_data(h).form();
    root = f == F::Atom ? carriers::Root::Atom : f == F::Snapshot ? carriers::Root::Snapshot : carriers::Root::Constant;
  } else {
    bind::raise_type_error("root_of() takes an indicator handle");
  }
  return bind::py_str(carriers::root_name(root));
}

constexpr bind::Params<1> kHint{"hint_of", {"indicator"}, 1};

// None, the field code of a bare candle field, or "identity".
Ref hint_of(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kHint.fast(args, nargs, kwnames);
  if (!classes::is_indicator(a[0])) bind::raise_type_error("hint_of() takes an Indicator");
  const carriers::BareLeaf& hint = classes::indicator_data(a[0]).hint;
  if (auto code = hint.field_code()) return bind::py_uint(static_cast<unsigned>(*code));
  if (hint.identity_leaf()) return bind::py_str("identity");
  return bind::none();
}

PyMethodDef functions[] = {
    bind::fast_method<root_of>("root_of", "root_of(handle)\n--\n\n"),
    bind::fast_method<hint_of>("hint_of", "hint_of(indicator)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void fill_constructor_hooks(PyObject* module) {
  Ref name = bind::getattr(module, "__name__");
  for (PyMethodDef* def = functions; def->ml_name; ++def) {
    Ref fn = bind::check(PyCFunction_NewEx(def, nullptr, name.get()));
    bind::check_status(PyModule_AddObjectRef(module, def->ml_name, fn.get()));
  }
}

}  // namespace kavora::py::testing
