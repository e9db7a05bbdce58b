/*
 * Exposes overlay column schemas to Python in two stages: a mutable builder that registers typed
 * columns, and a frozen schema that answers lookups by key or index. The builder's box holds an
 * optional engine builder, and finish moves the result into a schema object and empties that
 * optional, after which adding, finishing and len raise ValueError. Builder methods take the
 * borrow flag in the box before touching the value, while schema methods only read and take none.
 * Pickling goes through _rebuild_schema, which feeds the keys and type words back through the same
 * add_column step, so column indices depend on the order being kept.
 */
#include "classes/schema.hpp"

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "classes/selector.hpp"
#include "errors/exceptions.hpp"
#include "util/text.hpp"

namespace kavora::py::classes {

using bind::Ref;
using market::OverlayType;
using market::SchemaPtr;

namespace schema_detail {

using Builder = std::optional<market::SchemaBuilder>;

// Raised wherever an emptied optional is found: in add_column, finish and builder_len. The repr
// reports that state without raising.
constexpr const char* kFinished = "SchemaBuilder has already been finished";

// ---- SchemaBuilder ----

Builder& builder_of(PyObject* self) { return bind::value_of<Builder>(self); }
// The flag sits in the box beside the value, not inside the optional, so it stays usable after
// finish has emptied the builder. It is the same flag that schema_builder_borrow in the header
// hands to other callers.
bind::BorrowFlag& flag_of(PyObject* self) { return bind::box_of<Builder>(self)->borrow; }

// std::in_place matters here: a default-constructed Builder would be an empty optional, which the
// other methods treat as already finished.
Ref builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  bind::expect_no_args("SchemaBuilder", args, kwargs);
  return bind::make_box(type, Builder(std::in_place));
}

// Registers the column first and then looks its index up by key, which gives the same answer for
// new and repeated keys: adding "a", "b", "a" as one type yields 0, 1, 0. The dereference of
// index_of relies on the key being registered, so it must stay after add_typed, whose failures are
// handled by catch_stop. Both the Python methods and rebuild_schema come through here. Callers
// holding a Python builder must take its exclusive borrow first.
std::size_t add_column(Builder& b, std::string_view key, OverlayType type) {
  if (!b) bind::raise_value_error(kFinished);
  errors::catch_stop([&] { b->add_typed(key, type); });
  return *b->index_of(key);
}

// Shared body of the four add methods, which differ only in their parameter table and column type.
// The exclusive borrow comes first and is released by its destructor on return or on an exception.
// The key is converted before add_column runs, so a bad argument leaves the builder unchanged.
Ref add_method(const bind::Params<1>& params, OverlayType type, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  bind::ExclusiveBorrow borrow(flag_of(self));
  auto a = params.fast(args, nargs, kwnames);
  std::string_view key = bind::to_str(a[0], "key");
  return bind::py_uint(add_column(builder_of(self), key, type));
}

constexpr bind::Params<1> kAddReal{"SchemaBuilder.add_real", {"key"}, 1};
constexpr bind::Params<1> kAddBool{"SchemaBuilder.add_bool", {"key"}, 1};
constexpr bind::Params<1> kAddStr{"SchemaBuilder.add_str", {"key"}, 1};
constexpr bind::Params<1> kAdd{"SchemaBuilder.add", {"key"}, 1};

Ref add_real(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return add_method(kAddReal, OverlayType::Real, self, args, nargs, kwnames);
}
Ref add_bool(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return add_method(kAddBool, OverlayType::Bool, self, args, nargs, kwnames);
}
Ref add_str(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return add_method(kAddStr, OverlayType::Str, self, args, nargs, kwnames);
}
// Passes the same type as add_real but has its own parameter table, which carries the name
// "SchemaBuilder.add".
Ref add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return add_method(kAdd, OverlayType::Real, self, args, nargs, kwnames);
}

// Consumes the builder under an exclusive borrow. If the engine's finish throws, the reset below
// is not reached and the optional stays engaged.
Ref finish(PyObject* self) {
  bind::ExclusiveBorrow borrow(flag_of(self));
  Builder& b = builder_of(self);
  if (!b) bind::raise_value_error(kFinished);
  SchemaPtr s = std::move(*b).finish();
  // Moving out of an optional's value leaves the optional engaged, so without this reset later
  // calls would pass the finished check and work on a moved-from builder.
  b.reset();
  return wrap_schema(std::move(s));
}

// A finished builder raises here instead of reporting 0, so it can't be mistaken for a new one
// that has no columns yet. Repeated keys add nothing to the count.
Py_ssize_t builder_len(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  const Builder& b = builder_of(self);
  if (!b) bind::raise_value_error(kFinished);
  return static_cast<Py_ssize_t>(b->columns().size());
}

// Works on a finished builder too, so printing or logging one doesn't raise.
Ref builder_repr(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  const Builder& b = builder_of(self);
  if (!b) return bind::py_str("SchemaBuilder(finished)");
  return bind::py_str(fmt::format("SchemaBuilder(len={})", b->columns().size()));
}

// CPython reads the table up to the entry with a null name, so new methods go before that last
// line.
PyMethodDef builder_methods[] = {
    bind::fast_method<add_real>("add_real",
                                "add_real($self, key)\n--\n\n"
                                "Register `key` as a `Real` column. Returns the assigned column index; a\n"
                                "repeated key returns the previously-assigned index without adding a slot.\n"
                                "Re-registering with a different type raises `ValueError`."),
    bind::fast_method<add_bool>("add_bool",
                                "add_bool($self, key)\n--\n\n"
                                "Register `key` as a `Bool` column. A `Bool` overlay reads as a signal\n"
                                "directly \xe2\x80\x94 no `eq(true)` needed."),
    bind::fast_method<add_str>("add_str",
                               "add_str($self, key)\n--\n\n"
                               "Register `key` as a `Str` column. A `Str` overlay is read through a\n"
                               "`get_str()` leaf and compared with a string."),
    bind::fast_method<add>("add",
                           "add($self, key)\n--\n\n"
                           "Back-compat alias for `add_real`. Prefer the typed\n"
                           "method in new code."),
    bind::noargs_method<finish>("finish",
                                "finish($self)\n--\n\n"
                                "Freeze into an immutable `Schema`. The builder is consumed \xe2\x80\x94 further\n"
                                "calls raise `ValueError`."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kBuilderDoc =
    "SchemaBuilder()\n--\n\n"
    "Mutable builder for a `Schema`. Add typed columns with `add_real()` /\n"
    "`add_bool()` / `add_str()` (each idempotent per key), then freeze into an\n"
    "immutable `Schema` with `finish()`. `add()` remains for the pre-typed\n"
    "callers as an alias for `add_real()`.";

// The zero slot ends the list for CPython. The dealloc entry must name the same boxed type as
// builder_spec's size, since both describe one object layout.
PyType_Slot builder_slots[] = {
    {Py_tp_doc, const_cast<char*>(kBuilderDoc)},
    {Py_tp_new, bind::slot(&bind::new_entry<builder_new>)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<Builder>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<builder_repr>)},
    {Py_sq_length, bind::slot(&bind::len_entry<builder_len>)},
    {Py_tp_methods, builder_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type can't be subclassed from Python, and the immutable flag
// stops attributes being set on the type itself.
PyType_Spec builder_spec = {"kavora.SchemaBuilder", sizeof(bind::Box<Builder>), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, builder_slots};

bind::OnceCell builder_cell;

// ---- Schema ----

const market::Schema& schema_of(PyObject* self) { return *schema_value(self); }

// Maps an absent type, as for an unregistered key, to None instead of an exception.
Ref type_word_or_none(std::optional<OverlayType> t) { return t ? bind::py_str(type_word(*t)) : bind::none(); }

constexpr bind::Params<1> kKey{"Schema.index_of", {"key"}, 1};

// A missing key gives None. Index 0 is a valid result that is falsy in Python, so callers have to
// test against None.
Ref index_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kKey.fast(args, nargs, kwnames);
  auto i = schema_of(self).index_of(bind::to_str(a[0], "key"));
  return i ? bind::py_uint(*i) : bind::none();
}

// The index is compared as an unsigned 64-bit value before the vector is accessed. With two
// columns, 1 reads the second and 2 returns None.
Ref type_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr bind::Params<1> params{"Schema.type_of", {"index"}, 1};
  auto a = params.fast(args, nargs, kwnames);
  std::uint64_t i = bind::to_u64(a[0], "index");
  const auto& cols = schema_of(self).columns();
  if (i >= cols.size()) return bind::none();
  return bind::py_str(type_word(cols[i].type));
}

Ref type_of_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr bind::Params<1> params{"Schema.type_of_key", {"key"}, 1};
  auto a = params.fast(args, nargs, kwnames);
  return type_word_or_none(schema_of(self).type_of_key(bind::to_str(a[0], "key")));
}

// The list is created at its final length and filled by position, so each slot must be set before
// the list reaches Python code.
Ref str_list(const std::vector<std::string>& items) {
  Ref list = bind::new_list(static_cast<Py_ssize_t>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i)
    bind::list_set(list.get(), static_cast<Py_ssize_t>(i), bind::py_str(items[i]));
  return list;
}

Ref keys(PyObject* self) { return str_list(schema_of(self).keys()); }

// Returns the pair pickle expects, a callable and its arguments. Columns "close" (real) and "up"
// (bool) give (_rebuild_schema, (["close", "up"], ["real", "bool"])). The two lists must run in
// the same column order because the rebuild pairs them by position. The function is looked up by
// name in the kavora module at call time, so it has to stay exported there under this name.
Ref reduce(PyObject* self) {
  const auto& cols = schema_of(self).columns();
  std::vector<std::string> types;
  for (const auto& c : cols) types.emplace_back(type_word(c.type));
  Ref fn = bind::getattr(bind::import("kavora").get(), "_rebuild_schema");
  return bind::tuple_of({fn, bind::tuple_of({keys(self), str_list(types)})});
}

Py_ssize_t schema_len(PyObject* self) { return static_cast<Py_ssize_t>(schema_of(self).size()); }

// Membership tests keys, not column types or indices, and converts the item just as index_of
// converts its argument.
bool contains(PyObject* self, PyObject* item) {
  return schema_of(self).index_of(bind::to_str(item, "key")).has_value();
}

// Iterates over a list of the keys built for this call, so it yields names in the order keys()
// returns them, as a dict does.
Ref iter(PyObject* self) { return iter_over(schema_of(self).keys()); }

// Key and type are joined before quoting, so each column prints as one string, for example
// Schema(columns=["close:real", "up:bool"]).
Ref schema_repr(PyObject* self) {
  std::string out = "Schema(columns=[";
  bool first = true;
  for (const auto& c : schema_of(self).columns()) {
    if (!first) out += ", ";
    first = false;
    out += text::debug_str(c.key + ":" + type_word(c.type));
  }
  out += "])";
  return bind::py_str(out);
}

PyMethodDef schema_methods[] = {
    bind::fast_method<index_of>(
        "index_of", "index_of($self, key)\n--\n\nThe zero-based column index of `key`, or `None` if unregistered."),
    bind::fast_method<type_of>("type_of",
                               "type_of($self, index)\n--\n\n"
                               "The declared type of the column at `index` \xe2\x80\x94 `\"real\"`, `\"bool\"` or\n"
                               "`\"str\"` \xe2\x80\x94 or `None` when `index` is out of range."),
    bind::fast_method<type_of_key>(
        "type_of_key",
        "type_of_key($self, key)\n--\n\n"
        "The declared type of column `key` \xe2\x80\x94 `\"real\"`, `\"bool\"` or `\"str\"` \xe2\x80\x94\n"
        "or `None` when `key` is not registered."),
    bind::noargs_method<keys>("keys", "keys($self)\n--\n\nAll registered column names, in insertion order."),
    bind::noargs_method<reduce>("__reduce__",
                                "__reduce__($self)\n--\n\n"
                                "Rebuild through `_rebuild_schema` \xe2\x80\x94 a `Schema` is frozen and has no\n"
                                "`__new__` (a `SchemaBuilder` produces it), so the reconstruction replays\n"
                                "the builder rather than reaching past it."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kSchemaDoc =
    "An immutable name -> (index, type) registry binding an `OverlayInfo`'s values\n"
    "to the columns a `get()` indicator references. Built with a `SchemaBuilder`\n"
    "and frozen once; every column carries its declared type (`\"real\"`, `\"bool\"`\n"
    "or `\"str\"`), which `get()` reads to pick the typed leaf.";

// The length, containment and iteration slots make a schema behave like a read-only collection of
// its keys.
PyType_Slot schema_slots[] = {
    {Py_tp_doc, const_cast<char*>(kSchemaDoc)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<SchemaPtr>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<schema_repr>)},
    {Py_tp_iter, bind::slot(&bind::unary_entry<iter>)},
    {Py_sq_length, bind::slot(&bind::len_entry<schema_len>)},
    {Py_sq_contains, bind::slot(&bind::contains_entry<contains>)},
    {Py_tp_methods, schema_methods},
    {0, nullptr},
};

// Direct calls to the type are refused by the disallow-instantiation flag, so wrap_schema, which
// boxes a SchemaPtr from C++, is how finish and _rebuild_schema create instances.
PyType_Spec schema_spec = {"kavora.Schema", sizeof(bind::Box<SchemaPtr>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           schema_slots};

bind::OnceCell schema_cell;

// ---- _rebuild_schema ----

constexpr bind::Params<2> kRebuild{"_rebuild_schema", {"keys", "types"}, 2};

// Replays the columns in list order into a local builder, which needs no borrow because no Python
// object owns it. Lists of unequal length are refused before anything is added. An unknown type
// word raises partway through the loop, and the partial builder is then simply destroyed.
Ref rebuild_schema(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRebuild.fast(args, nargs, kwnames);
  std::vector<std::string> ks = bind::to_str_list(a[0], "keys");
  std::vector<std::string> ts = bind::to_str_list(a[1], "types");
  if (ks.size() != ts.size()) bind::raise_value_error("_rebuild_schema: keys and types must be the same length");
  Builder b(std::in_place);
  for (std::size_t i = 0; i < ks.size(); ++i) {
    OverlayType t;
    // These words must match what type_word returns, since pickled schemas carry them. A new
    // OverlayType needs a branch here as well as a case there.
    if (ts[i] == "str") {
      t = OverlayType::Str;
    } else if (ts[i] == "real") {
      t = OverlayType::Real;
    } else if (ts[i] == "bool") {
      t = OverlayType::Bool;
    } else {
      bind::raise_value_error(
          fmt::format("_rebuild_schema: unknown column type {} (expected real/bool/str)", text::debug_str(ts[i])));
    }
    add_column(b, ks[i], t);
  }
  return wrap_schema(std::move(*b).finish());
}

}  // namespace schema_detail

PyMethodDef rebuild_schema_def = bind::fast_method<schema_detail::rebuild_schema>(
    "_rebuild_schema",
    "_rebuild_schema(keys, types)\n--\n\n"
    "Rebuild a `Schema` by replaying its columns through a\n"
    "`SchemaBuilder`. `types` are the strings `Schema.type_of` returns.");

// Returns string literals, so the pointer stays valid and needs no freeing. The switch has no
// default, which lets compilers warn about an unhandled enumerator; a value outside the enum
// yields "?", a word rebuild_schema rejects.
const char* type_word(OverlayType t) noexcept {
  switch (t) {
    case OverlayType::Real: return "real";
    case OverlayType::Bool: return "bool";
    case OverlayType::Str: return "str";
  }
  return "?";
}

// The heap type is made on first use and kept in the cell, so later calls return the same pointer
// and is_schema can compare against it.
PyTypeObject* schema_type() {
  return reinterpret_cast<PyTypeObject*>(
      schema_detail::schema_cell.get([] { return bind::make_heap_type(&schema_detail::schema_spec); }));
}

PyTypeObject* schema_builder_type() {
  return reinterpret_cast<PyTypeObject*>(
      schema_detail::builder_cell.get([] { return bind::make_heap_type(&schema_detail::builder_spec); }));
}

// Takes the pointer by value and moves it into the box, so the Python object shares the engine
// schema and its columns aren't copied.
Ref wrap_schema(SchemaPtr s) { return bind::make_box(schema_type(), std::move(s)); }

}  // namespace kavora::py::classes
