// The saved state of a snapshot-rooted Indicator as JSON text, and its load
// back into one: how the tests reach the state of a rolling strategy score.
#include <string>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "classes/indicator.hpp"
#include "testing/hooks.hpp"
#include "util/json.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace score_hooks_detail {

// Carries the state of an indicator's chain out to JSON text and back. Both hooks reach the chain
// through snapshot_chain, which raises a type error for another object or for an indicator whose
// source holds a different kind of chain. They get a reference to the chain itself, not a copy, so
// each holds a borrow while using it: shared to save, exclusive to load.
runtime::Chain<snapshot::Snapshot, double>& snapshot_chain(PyObject* obj) {
  if (!classes::is_indicator(obj)) bind::raise_wrong_type(obj, "Indicator", "indicator");
  // get_if gives null on a mismatch where std::get would throw, which leaves room for a Python
  // error.
  auto* chain = std::get_if<runtime::Chain<snapshot::Snapshot, double>>(&classes::indicator_data(obj).source.variant());
  if (!chain) bind::raise_type_error("indicator_state: a snapshot-rooted Indicator is needed");
  return *chain;
}

constexpr bind::Params<1> kSave{"indicator_state", {"indicator"}, 1};
constexpr bind::Params<2> kLoad{"load_indicator_state", {"indicator", "state"}, 2};

Ref indicator_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kSave.fast(args, nargs, kwnames);
  bind::SharedBorrow borrow(classes::indicator_borrow(a[0]));
  return bind::py_str(json::compact(snapshot_chain(a[0]).save_state()));
}

Ref load_indicator_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kLoad.fast(args, nargs, kwnames);
  // Parsing comes before the exclusive borrow, so malformed text is refused with the indicator
  // untouched.
  auto parsed = json::parse(bind::to_str(a[1], "state"));
  if (!parsed) bind::raise_value_error(parsed.error());
  bind::ExclusiveBorrow borrow(classes::indicator_borrow(a[0]));
  // Text that parses can still be refused here, when load_state does not accept its content; that
  // also surfaces as ValueError.
  auto st = snapshot_chain(a[0]).load_state(*parsed);
  if (!st) bind::raise_value_error(st.error());
  return bind::none();
}

PyMethodDef functions[] = {
    bind::fast_method<indicator_state>("indicator_state", "indicator_state(indicator)\n--\n\n"),
    bind::fast_method<load_indicator_state>("load_indicator_state", "load_indicator_state(indicator, state)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace score_hooks_detail

void fill_score_hooks(PyObject* module) { add_hooks(module, score_hooks_detail::functions); }

}  // namespace kavora::py::testing
