#pragma once
// The Python classes Schema (frozen overlay columns) and SchemaBuilder.
#include <optional>

#include "bind/box.hpp"
#include "market/overlay.hpp"

namespace kavora::py::classes {

PyTypeObject* schema_type();
PyTypeObject* schema_builder_type();
inline bool is_schema(PyObject* o) { return bind::is_instance(o, schema_type()); }
inline const market::SchemaPtr& schema_value(PyObject* o) { return bind::value_of<market::SchemaPtr>(o); }
inline bool is_schema_builder(PyObject* o) { return bind::is_instance(o, schema_builder_type()); }
inline bind::BorrowFlag& schema_builder_borrow(PyObject* o) {
  return bind::box_of<std::optional<market::SchemaBuilder>>(o)->borrow;
}
// A new Schema object sharing the engine schema.
bind::Ref wrap_schema(market::SchemaPtr s);

// "real", "bool", "str".
const char* type_word(market::OverlayType t) noexcept;

// The module function _rebuild_schema(keys, types).
extern PyMethodDef rebuild_schema_def;

}  // namespace kavora::py::classes
