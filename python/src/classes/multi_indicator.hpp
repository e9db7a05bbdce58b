#pragma once
// The Python classes MultiIndicator (one multi-output indicator, answering a
// dict of its named lines per bar) and SharedMultiIndicator (a shared handle
// whose per-line accessors return Indicator projections of one indicator
// that advances once per bar).
#include "bind/box.hpp"
#include "bind/ref.hpp"
#include "carriers/multi.hpp"
#include "carriers/shared_multi.hpp"

namespace kavora::py::classes {

PyTypeObject* multi_indicator_type();
inline bool is_multi_indicator(PyObject* o) { return bind::is_instance(o, multi_indicator_type()); }
// What a MultiIndicator holds: the indicator, and its line names as Python
// strings once `update` has made them (the keys of every dict it returns).
struct MultiIndicatorData {
  carriers::AnyMulti multi;
  bind::Ref keys;
};
inline carriers::AnyMulti& multi_indicator_data(PyObject* o) { return bind::value_of<MultiIndicatorData>(o).multi; }
inline bind::BorrowFlag& multi_indicator_borrow(PyObject* o) { return bind::box_of<MultiIndicatorData>(o)->borrow; }
bind::Ref wrap_multi_indicator(carriers::AnyMulti m);

PyTypeObject* shared_multi_indicator_type();
inline bool is_shared_multi_indicator(PyObject* o) { return bind::is_instance(o, shared_multi_indicator_type()); }
inline carriers::AnySharedMulti& shared_multi_data(PyObject* o) { return bind::value_of<carriers::AnySharedMulti>(o); }
bind::Ref wrap_shared_multi_indicator(carriers::AnySharedMulti m);

// MultiIndicator.feed and its docstring.
bind::Ref multi_indicator_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const kMultiFeedDoc;

}  // namespace kavora::py::classes
