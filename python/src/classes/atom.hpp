#pragma once
// The Python class Atom: one bar of one series (candle, overlays, time).
#include "bind/box.hpp"
#include "market/atom.hpp"

namespace kavora::py::classes {

PyTypeObject* atom_type();
inline bool is_atom(PyObject* o) { return bind::is_instance(o, atom_type()); }
inline const market::Atom& atom_value(PyObject* o) { return bind::value_of<market::Atom>(o); }
// A new Atom object holding a copy (candle and time copied, overlay row shared).
bind::Ref wrap_atom(const market::Atom& a);
bind::Ref wrap_atom(market::Atom&& a);

Py_hash_t atom_hash(const market::Atom& a) noexcept;

}  // namespace kavora::py::classes
