#pragma once
// The Python classes StrSource (a string-valued source, compared with its
// own eq / ne into a Signal) and AtomSource (a source of one Atom per bar,
// such as `pick()`, read by the atom-input leaves through `source=`).
#include "bind/box.hpp"
#include "carriers/str_source.hpp"

namespace kavora::py::classes {

PyTypeObject* str_source_type();
inline bool is_str_source(PyObject* o) { return bind::is_instance(o, str_source_type()); }
inline carriers::AnyStrSource& str_source_data(PyObject* o) { return bind::value_of<carriers::AnyStrSource>(o); }
inline bind::BorrowFlag& str_source_borrow(PyObject* o) { return bind::box_of<carriers::AnyStrSource>(o)->borrow; }
bind::Ref wrap_str_source(carriers::AnyStrSource s);

PyTypeObject* atom_source_type();
inline bool is_atom_source(PyObject* o) { return bind::is_instance(o, atom_source_type()); }
inline carriers::AnyAtomSource& atom_source_data(PyObject* o) { return bind::value_of<carriers::AnyAtomSource>(o); }
inline bind::BorrowFlag& atom_source_borrow(PyObject* o) { return bind::box_of<carriers::AnyAtomSource>(o)->borrow; }
bind::Ref wrap_atom_source(carriers::AnyAtomSource s);

}  // namespace kavora::py::classes
