#pragma once
// The Python class Snapshot: one bar of several assets, keyed by selectors.
#include "bind/box.hpp"
#include "snapshot/snapshot.hpp"

namespace kavora::py::classes {

PyTypeObject* snapshot_type();
inline bool is_snapshot(PyObject* o) { return bind::is_instance(o, snapshot_type()); }
// A copy of the object's snapshot (sharing its entries), read under a shared borrow.
Snapshot snapshot_value(PyObject* o);
// The object's borrow flag (every method holds it for the call).
inline bind::BorrowFlag& snapshot_borrow(PyObject* o) { return bind::box_of<Snapshot>(o)->borrow; }
// A new Snapshot object owning the value (no copy of the entries).
bind::Ref wrap_snapshot(Snapshot s);

// The module function _rebuild_snapshot(items).
extern PyMethodDef rebuild_snapshot_def;

}  // namespace kavora::py::classes
