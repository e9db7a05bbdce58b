#pragma once
// The Python class OverlayInfo: one bar's values of a schema's columns.
#include "bind/box.hpp"
#include "market/overlay.hpp"

namespace kavora::py::classes {

PyTypeObject* overlay_info_type();
inline bool is_overlay_info(PyObject* o) { return bind::is_instance(o, overlay_info_type()); }
inline const market::OverlayInfo& overlay_info_value(PyObject* o) { return bind::value_of<market::OverlayInfo>(o); }
// A new object sharing the row's schema and values.
bind::Ref wrap_overlay_info(const market::OverlayInfo& row);

// A slot as a native Python value (float, bool or str), None when absent.
bind::Ref overlay_slot_to_python(const market::OverlaySlot* slot);

}  // namespace kavora::py::classes
