/*
 * Exposes a row of optional typed cells, laid out by a shared schema, as a read-only Python class.
 * The constructor checks the number of values and the type of each one against the schema before
 * it makes the box. The readers find a cell by index or by name and turn it back into a native
 * Python value, with None for an absent one. No method changes a row once it is built, so the
 * readers take no borrow. Pickling goes back through the constructor with the schema and the list
 * of values.
 */
#include "classes/overlay_info.hpp"

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "classes/schema.hpp"
#include "classes/selector.hpp"

namespace kavora::py::classes {

using bind::Ref;
using market::OverlayInfo;
using market::OverlaySlot;
using market::OverlayType;
using market::OverlayValue;

namespace overlay_info_detail {

const OverlayInfo& row_of(PyObject* self) { return overlay_info_value(self); }

// One Python value for a column of the declared type; refusals raise the
// slot ValueError (the conversion's own error is discarded).
OverlaySlot slot_from_python(std::size_t index, OverlayType declared, PyObject* v) {
  // None is tested before the declared type, so a column of any type may be absent.
  if (v == Py_None) return std::nullopt;
  switch (declared) {
    case OverlayType::Real: {
      // Python's bool is a kind of int, so PyFloat_AsDouble would turn True into 1.0. The test
      // keeps booleans out of Real columns, while an int such as 3 is accepted as 3.0.
      if (!is_python_bool(v)) {
        double x = PyFloat_AsDouble(v);
        // PyFloat_AsDouble returns -1.0 on failure, which is also a legal value. Only together
        // with a pending error does it mean failure, so a genuine -1.0 is kept.
        if (!(x == -1.0 && PyErr_Occurred())) return OverlayValue(x);
        bind::discard_error();
      }
      break;
    }
    case OverlayType::Bool: {
      try {
        return OverlayValue(bind::to_bool(v, "value"));
      } catch (const bind::ErrorSet&) {
        bind::discard_error();
      }
      break;
    }
    case OverlayType::Str: {
      std::string_view text;
      if (bind::str_view(v, text)) return OverlayValue::str(text);
      break;
    }
  }
  // Reached when the value did not fit its column. The function returns nothing after this point,
  // so this call must always throw.
  raise_slot_type_error(index, declared, v);
}

constexpr bind::Params<2> kNew{"OverlayInfo", {"schema", "values"}, 2};

Ref overlay_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto a = kNew.tuple(args, kwargs);
  if (!is_schema(a[0])) bind::raise_wrong_type(a[0], "Schema", "schema");
  const market::SchemaPtr& schema = schema_value(a[0]);
  // The vector holds its own references, so the items stay alive during the conversions below,
  // which may run Python code such as __float__.
  std::vector<Ref> values = bind::to_list(a[1], "values");
  // Must come before the loop, which indexes the columns without a range check. Two values for a
  // schema of three columns raise the error with the numbers 2 and 3.
  if (values.size() != schema->size())
    bind::raise_value_error(
        fmt::format("values length ({}) must match schema length ({})", values.size(), schema->size()));
  std::vector<OverlaySlot> slots;
  slots.reserve(values.size());
  const auto& cols = schema->columns();
  // Converts in schema order, so the first value that does not fit decides which index the error
  // names.
  for (std::size_t i = 0; i < values.size(); ++i) slots.push_back(slot_from_python(i, cols[i].type, values[i].get()));
  return bind::make_box(type, OverlayInfo(schema, std::move(slots)));
}

// One parameter table per reader, so that an argument error names the method that was called.
constexpr bind::Params<1> kIndex{"OverlayInfo.get", {"index"}, 1};
constexpr bind::Params<1> kIndexReal{"OverlayInfo.get_real", {"index"}, 1};
constexpr bind::Params<1> kIndexBool{"OverlayInfo.get_bool", {"index"}, 1};
constexpr bind::Params<1> kIndexStr{"OverlayInfo.get_str", {"index"}, 1};
constexpr bind::Params<1> kKey{"OverlayInfo.get_by_key", {"key"}, 1};

// Two kinds of missing cell leave here in different forms: an index past the end gives a null
// pointer, an absent cell gives a pointer to an empty optional. Callers have to test both. The
// pointer leads into the row, so it is good only while self is alive.
const OverlaySlot* slot_at(PyObject* self, const bind::Params<1>& p, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  auto a = p.fast(args, nargs, kwnames);
  std::uint64_t i = bind::to_u64(a[0], "index");
  const auto& values = row_of(self).values();
  // With three values, index 2 is the last cell and index 3 gives null, which the readers turn
  // into None.
  return i < values.size() ? &values[i] : nullptr;
}

Ref get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return overlay_slot_to_python(slot_at(self, kIndex, args, nargs, kwnames));
}

Ref get_by_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kKey.fast(args, nargs, kwnames);
  const OverlayValue* v = row_of(self).get_by_key(bind::to_str(a[0], "key"));
  if (!v) return bind::none();
  // The lookup yields a bare value, while the converter expects a slot. The local copy provides
  // one and lives until the conversion is done.
  OverlaySlot s = *v;
  return overlay_slot_to_python(&s);
}

Ref get_real(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const OverlaySlot* s = slot_at(self, kIndexReal, args, nargs, kwnames);
  // The order of the tests matters: the pointer, then the presence of a value, then its type.
  // Nothing is converted, so a Bool cell read here gives None and not 1.0.
  if (s && *s && (*s)->real()) return bind::py_float(*(*s)->real());
  return bind::none();
}

Ref get_bool(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const OverlaySlot* s = slot_at(self, kIndexBool, args, nargs, kwnames);
  if (s && *s && (*s)->boolean()) return bind::py_bool(*(*s)->boolean());
  return bind::none();
}

Ref get_str(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const OverlaySlot* s = slot_at(self, kIndexStr, args, nargs, kwnames);
  // Text is held through one more pointer than the other types, hence the extra dereference.
  if (s && *s && (*s)->str()) return bind::py_str(**(*s)->str());
  return bind::none();
}

Ref get_schema(PyObject* self) { return wrap_schema(row_of(self).schema()); }

// Builds a new list on each call, so changing it does not change the row. Absent cells come out as
// None, which the constructor accepts again.
Ref get_values(PyObject* self) {
  const auto& values = row_of(self).values();
  Ref list = bind::new_list(static_cast<Py_ssize_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i)
    bind::list_set(list.get(), static_cast<Py_ssize_t>(i), overlay_slot_to_python(&values[i]));
  return list;
}

Py_ssize_t overlay_len(PyObject* self) { return static_cast<Py_ssize_t>(row_of(self).values().size()); }

Ref repr(PyObject* self) { return bind::py_str("OverlayInfo(values=" + row_of(self).debug() + ")"); }

// Gives pickle the class and its two arguments, so loading runs the constructor with all its
// checks. This works as long as get_values yields types that slot_from_python accepts for the same
// column. The schema has to be picklable too.
Ref reduce(PyObject* self) {
  return bind::tuple_of({Ref::borrow(reinterpret_cast<PyObject*>(overlay_info_type())),
                         bind::tuple_of({get_schema(self), get_values(self)})});
}

PyMethodDef methods[] = {
    bind::fast_method<get>("get",
                           "get($self, index)\n--\n\n"
                           "Read the value at a resolved column index as its native Python type\n"
                           "(`float` for `Real`, `bool` for `Bool`, `str` for `Str`), or `None` if\n"
                           "the index is out of bounds."),
    bind::fast_method<get_by_key>(
        "get_by_key",
        "get_by_key($self, key)\n--\n\nRead the value by column name (`None` if the key isn't registered)."),
    bind::fast_method<get_real>("get_real",
                                "get_real($self, index)\n--\n\n"
                                "Typed reader: `Real` value at `index`, or `None` on out-of-bounds or a\n"
                                "type mismatch (the schema declares a different type at this index)."),
    bind::fast_method<get_bool>("get_bool",
                                "get_bool($self, index)\n--\n\n"
                                "Typed reader: `Bool` value at `index`, or `None` on out-of-bounds or a\n"
                                "type mismatch."),
    bind::fast_method<get_str>("get_str",
                               "get_str($self, index)\n--\n\n"
                               "Typed reader: `Str` value at `index`, or `None` on out-of-bounds or a\n"
                               "type mismatch."),
    bind::noargs_method<reduce>("__reduce__", "__reduce__($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// With no setter, assigning to either attribute raises an AttributeError.
PyGetSetDef getset[] = {
    {"schema", &bind::getter_entry<get_schema>, nullptr, "The schema this bundle's slots are declared by.", nullptr},
    {"values", &bind::getter_entry<get_values>, nullptr,
     "Every slot, in schema order, as native Python values \xe2\x80\x94 `None` for a slot\n"
     "absent this bar. Exactly the `values` argument `OverlayInfo(schema,\n"
     "values)` takes, so `OverlayInfo(o.schema, o.values)` reconstructs `o`.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    "OverlayInfo(schema, values)\n--\n\n"
    "Per-atom overlay values, bound to a shared `Schema`. Construct as\n"
    "`OverlayInfo(schema, values)` \xe2\x80\x94 `values` is a list whose length matches\n"
    "`len(schema)`, with each entry a Python `float` / `bool` / `str` matching\n"
    "the column's declared type, or `None` to mark that column absent for this\n"
    "bar (a warming computed column, or a missing cell). Reading a value with\n"
    "`get()` returns the native Python type (or `None` for an absent slot); the\n"
    "typed accessors (`get_real` / `get_bool` / `get_str`) return `None` on an\n"
    "absent slot or a type mismatch.\n\n"
    "A row is cheap to copy: a copy shares the schema and the values, it\n"
    "duplicates neither.\n\n"
    "The class is frozen and usable from any thread, which is what lets an\n"
    "`Atom` carrying it be pickled and leave the process.";

// Only the length slot is filled, so len works but subscripting and iteration do not. A row with
// no columns counts as false in a condition.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, bind::slot(&bind::new_entry<overlay_new>)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<OverlayInfo>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_sq_length, bind::slot(&bind::len_entry<overlay_len>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Python code may call this class, but cannot derive from it, because the base type flag is not
// set.
PyType_Spec spec = {"kavora.OverlayInfo", sizeof(bind::Box<OverlayInfo>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

bind::OnceCell cell;

}  // namespace overlay_info_detail

PyTypeObject* overlay_info_type() {
  return reinterpret_cast<PyTypeObject*>(
      overlay_info_detail::cell.get([] { return bind::make_heap_type(&overlay_info_detail::spec); }));
}

Ref wrap_overlay_info(const OverlayInfo& row) { return bind::make_box(overlay_info_type(), row); }

// The single place where a cell becomes a Python object, used by get, get_by_key and the values
// list. A null pointer and an empty slot both give None.
Ref overlay_slot_to_python(const OverlaySlot* slot) {
  if (!slot || !*slot) return bind::none();
  const OverlayValue& v = **slot;
  if (const double* x = v.real()) return bind::py_float(*x);
  if (const bool* b = v.boolean()) return bind::py_bool(*b);
  // Reached only when the cell is neither a real nor a boolean, so it is taken as text without a
  // test. A further value type would need its own branch above.
  return bind::py_str(**v.str());
}

}  // namespace kavora::py::classes
