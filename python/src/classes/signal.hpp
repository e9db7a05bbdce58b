#pragma once
// The Python class Signal: one boolean chain of the engine. A missing value
// reads as False everywhere on the Python side; the logical methods and
// operators combine copies of signals through SignalBox.
#include "bind/box.hpp"
#include "carriers/any_source.hpp"

namespace kavora::py::classes {

PyTypeObject* signal_type();
inline bool is_signal(PyObject* o) { return bind::is_instance(o, signal_type()); }
inline carriers::AnySignal& signal_data(PyObject* o) { return bind::value_of<carriers::AnySignal>(o); }
inline bind::BorrowFlag& signal_borrow(PyObject* o) { return bind::box_of<carriers::AnySignal>(o)->borrow; }

// A new Signal object holding the chain.
bind::Ref wrap_signal(carriers::AnySignal signal);

}  // namespace kavora::py::classes
