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
#include "indicators/catalogue.hpp"
#include "testing/hooks.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace constructor_hooks_detail {

constexpr bind::Params<1> kRoot{"root_of", {"handle"}, 1};

// "candle", "atom", "identity", "snapshot" or "constant" (a constant string
// source reads "constant" too).
Ref root_of(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRoot.fast(args, nargs, kwnames);
  PyObject* h = a[0];
  // Carries no value of its own yet. Each accepted handle type below assigns it and the last
  // branch raises, so a handle type added to the chain must set it too before root_name reads it.
  carriers::Root root;
  if (classes::is_indicator(h)) {
    // An indicator is asked through its source member, while signals, multi indicators and atom
    // sources answer root() on their own data.
    root = classes::indicator_data(h).source.root();
  } else if (classes::is_signal(h)) {
    root = classes::signal_data(h).root();
  } else if (classes::is_multi_indicator(h)) {
    root = classes::multi_indicator_data(h).root();
  } else if (classes::is_atom_source(h)) {
    root = classes::atom_source_data(h).root();
  } else if (classes::is_str_source(h)) {
    using F = carriers::AnyStrSource::Form;
    // A string source reports a form instead of a root, so the form is mapped here. Atom and
    // Snapshot keep their names and whatever other form there is reads as Constant.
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
  // A reference into the handle's own data, not a copy. It holds for the whole call because the
  // caller's argument keeps the indicator alive.
  const carriers::BareLeaf& hint = classes::indicator_data(a[0]).hint;
  // The condition asks whether a code is present, not whether it is nonzero, so a field code of 0
  // comes back as the integer 0 and not as None. The identity test runs only when there is no
  // field code.
  if (auto code = hint.field_code()) return bind::py_uint(static_cast<unsigned>(*code));
  if (hint.identity_leaf()) return bind::py_str("identity");
  return bind::none();
}

// The dict takes a reference of its own, so the one held by value is dropped on return. Callers
// can therefore pass a fresh temporary or move a Ref in without releasing anything afterwards.
void set_item(PyObject* dict, const char* key, Ref value) {
  bind::check_status(PyDict_SetItemString(dict, key, value.get()));
}

// The switch has no default label, so a compiler that checks enum switches can point out a kind
// added later without a word here. Until then such a kind reads "?".
const char* kind_name(indicators::ParamKind k) {
  switch (k) {
    case indicators::ParamKind::Child: return "child";
    case indicators::ParamKind::Count: return "count";
    case indicators::ParamKind::Number: return "number";
    case indicators::ParamKind::Text: return "text";
  }
  return "?";
}

// Gives the word that node_catalogue stores under "check". As in kind_name, a value outside the
// listed cases falls through to "?" and does not raise.
const char* check_name(indicators::CheckKind k) {
  using indicators::CheckKind;
  switch (k) {
    case CheckKind::None: return "none";
    case CheckKind::NonZero: return "non_zero";
    case CheckKind::Window: return "window";
    case CheckKind::Positive: return "positive";
    case CheckKind::Finite: return "finite";
    case CheckKind::Fraction: return "fraction";
    case CheckKind::LogBase: return "log_base";
  }
  return "?";
}

// The node catalogue as a list of dicts: name, category, doc, lines and
// params (name, kind, required, default, check, slot_bytes, extra_slots).
Ref node_catalogue(PyObject*) {
  Ref out = bind::new_list(0);
  for (const indicators::NodeDescription* d : indicators::node_catalogue()) {
    Ref node = bind::check(PyDict_New());
    set_item(node.get(), "name", bind::py_str(d->name));
    set_item(node.get(), "category", bind::py_str(d->category));
    set_item(node.get(), "doc", bind::py_str(d->doc));
    Ref lines = bind::new_list(0);
    // Lines are appended in the order the description holds them, so a position in the Python list
    // is also the position of that line in the node.
    for (std::string_view l : d->lines) bind::list_append(lines.get(), bind::py_str(l));
    set_item(node.get(), "lines", std::move(lines));
    Ref params = bind::new_list(0);
    for (const indicators::ParamDescription& p : d->params) {
      Ref param = bind::check(PyDict_New());
      set_item(param.get(), "name", bind::py_str(p.name));
      set_item(param.get(), "kind", bind::py_str(kind_name(p.kind)));
      set_item(param.get(), "required", bind::py_bool(p.required));
      // None stays in place for a required parameter and also for an optional Text one, since the
      // tests below cover only the other three kinds. A reader has to look at "required" to tell
      // the two apart.
      Ref fallback = bind::none();
      if (!p.required) {
        // A parameter has one kind, so at most one of the three tests replaces the None. A Count
        // default becomes an int, a Number default a float and a Child default a string.
        if (p.kind == indicators::ParamKind::Count) fallback = bind::py_uint(p.count_default);
        if (p.kind == indicators::ParamKind::Number) fallback = bind::py_float(p.number_default);
        if (p.kind == indicators::ParamKind::Child) fallback = bind::py_str(p.child_default);
      }
      set_item(param.get(), "default", std::move(fallback));
      set_item(param.get(), "check", bind::py_str(check_name(p.check.kind)));
      set_item(param.get(), "slot_bytes", bind::py_uint(p.check.slot_bytes));
      set_item(param.get(), "extra_slots", bind::py_uint(p.check.extra_slots));
      // Reported for every parameter whatever its kind, like the check fields above it.
      set_item(param.get(), "least", bind::py_uint(p.least));
      bind::list_append(params.get(), param);
    }
    set_item(node.get(), "params", std::move(params));
    bind::list_append(out.get(), node);
  }
  return out;
}

// Function objects keep a pointer to their row and do not copy it, so the table needs static
// storage. The row of nulls is what stops the loop in fill_constructor_hooks.
PyMethodDef functions[] = {
    bind::noargs_method<node_catalogue>("node_catalogue", "node_catalogue()\n--\n\n"),
    bind::fast_method<root_of>("root_of", "root_of(handle)\n--\n\n"),
    bind::fast_method<hint_of>("hint_of", "hint_of(indicator)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace constructor_hooks_detail

// The module's own name is handed to each function as its __module__. The self pointer is null,
// which is why the hooks leave their first parameter unnamed.
void fill_constructor_hooks(PyObject* module) {
  Ref name = bind::getattr(module, "__name__");
  for (PyMethodDef* def = constructor_hooks_detail::functions; def->ml_name; ++def) {
    Ref fn = bind::check(PyCFunction_NewEx(def, nullptr, name.get()));
    // Adds a reference for the module and leaves the local one alone, so fn can release its own at
    // the end of each turn.
    bind::check_status(PyModule_AddObjectRef(module, def->ml_name, fn.get()));
  }
}

}  // namespace kavora::py::testing
