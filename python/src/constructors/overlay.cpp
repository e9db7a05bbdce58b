// The overlay-column readers `get`, `get_real`, `get_bool` and `get_str`.
// A reader resolves its key once, here, against the schema it is given and
// keeps the column index and the shared schema; per bar it reads that slot
// of the atom's overlay values bound to that very schema object, so a bare
// candle or an atom of another schema reads None.
#include "constructors/overlay.hpp"

#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "bind/error.hpp"
#include "classes/schema.hpp"
#include "constructors/sources.hpp"
#include "indicators/leaves/get.hpp"
#include "util/text.hpp"

namespace kavora::py::constructors {

using bind::Ref;
using market::OverlayType;
using market::SchemaPtr;
using market::SharedStr;

namespace {

// The schema, the key and the optional source, converted in that order.
struct ReaderArgs {
  SchemaPtr schema;
  std::string_view key;
  AtomSourceArg source;

  explicit ReaderArgs(const bind::Args<3>& a)
      : schema(checked_schema(a[0])), key(bind::to_str(a[1], "key")), source(a[2], "source") {}

  static SchemaPtr checked_schema(PyObject* obj) {
    if (!classes::is_schema(obj)) bind::raise_wrong_type(obj, "Schema", "schema");
    return classes::schema_value(obj);
  }
};

// ValueError for a key the schema does not declare, listing its columns.
[[noreturn]] void raise_unknown_key(const market::Schema& schema, std::string_view key) {
  const std::vector<std::string> keys = schema.keys();
  if (keys.empty())
    bind::raise_value_error(
        fmt::format("unknown overlay key {}: no columns registered on this schema", text::debug_str(key)));
  bind::raise_value_error(fmt::format("unknown overlay key {}. Registered columns: {}", text::debug_str(key),
                                      fmt::join(keys, ", ")));
}

template <class T>
auto boxed(auto node) {
  if constexpr (std::is_same_v<T, SharedStr>) {
    return carriers::AnyStrSource(runtime::erase(std::move(node)));
  } else {
    return carriers::box(std::move(node));
  }
}

// The getter of column type T over the atom itself or over the source's
// chain; a key of another declared type is refused with the resolution's
// message.
template <class T>
auto build_get(const SchemaPtr& schema, std::string_view key, std::optional<carriers::AnyAtomSource> source) {
  auto index = indicators::get::resolve(*schema, key, indicators::kOverlayTypeOf<T>);
  if (!index) bind::raise_value_error(index.error().message());
  using Result = decltype(boxed<T>(indicators::Getter<T, indicators::Identity<Atom>>(schema, 0)));
  if (!source) return boxed<T>(indicators::Getter<T, indicators::Identity<Atom>>(schema, *index));
  return std::visit(
      [&](auto&& chain) -> Result {
        using S = std::decay_t<decltype(chain)>;
        return boxed<T>(indicators::Getter<T, S>(std::move(chain), schema, *index));
      },
      std::move(source->variant()));
}

Ref wrap(AnySource s) { return classes::wrap_indicator(std::move(s)); }
Ref wrap(AnySignal s) { return classes::wrap_signal(std::move(s)); }
Ref wrap(carriers::AnyStrSource s) { return classes::wrap_str_source(std::move(s)); }

std::optional<carriers::AnyAtomSource> copy_source(const AtomSourceArg& src) {
  if (!src.given()) return std::nullopt;
  return src.copy();
}

template <class T, const bind::Params<3>& P>
Ref get_typed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ReaderArgs r(P.fast(args, nargs, kwnames));
  if (!r.schema->index_of(r.key)) raise_unknown_key(*r.schema, r.key);
  return wrap(build_get<T>(r.schema, r.key, copy_source(r.source)));
}

constexpr bind::Params<3> kGet{"get", {"schema", "key", "source"}, 2};
constexpr bind::Params<3> kGetReal{"get_real", {"schema", "key", "source"}, 2};
constexpr bind::Params<3> kGetBool{"get_bool", {"schema", "key", "source"}, 2};
constexpr bind::Params<3> kGetStr{"get_str", {"schema", "key", "source"}, 2};

Ref get(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ReaderArgs r(kGet.fast(args, nargs, kwnames));
  std::optional<carriers::AnyAtomSource> source = copy_source(r.source);
  const std::optional<OverlayType> type = r.schema->type_of_key(r.key);
  if (!type) raise_unknown_key(*r.schema, r.key);
  switch (*type) {
    case OverlayType::Real: return wrap(build_get<double>(r.schema, r.key, std::move(source)));
    case OverlayType::Bool: return wrap(build_get<bool>(r.schema, r.key, std::move(source)));
    case OverlayType::Str: break;
  }
  return wrap(build_get<SharedStr>(r.schema, r.key, std::move(source)));
}

}  // namespace

PyMethodDef get_def = bind::fast_method<get>(
    "get",
    "get(schema, key, source=None)\n--\n\n"
    "Read a per-atom overlay column by its `key` in `schema`. Rooted at the\n"
    "atom stream by default, so it slots into the same candle-rooted pipelines\n"
    "as `close()`/`atr()`/etc. When fed a bare `Candle` (no overlays), the\n"
    "reader yields `None` \xe2\x80\x94 pass an `Atom` carrying an `OverlayInfo` bound to\n"
    "the same schema to see values.\n\n"
    "**Polymorphic on the column's declared type**: a `Real` column yields an\n"
    "`Indicator`, a `Bool` column yields a `Signal`, and a `Str` column yields\n"
    "a `StrSource`. Use `get_real()` / `get_bool()` / `get_str()` if you want\n"
    "to assert the returned type at the call site.\n\n"
    "`source` re-roots the reader onto a selected atom, exactly as it does on\n"
    "`close()` and the other atom leaves \xe2\x80\x94 `get(schema, \"funding\", source=pick(\"M\"))`\n"
    "reads M's overlay column out of a multi-symbol snapshot while the strategy\n"
    "trades something else. A source that yields an atom carrying no overlays,\n"
    "or none bound to this schema, reads `None` rather than raising.\n\n"
    "Raises `ValueError` if `key` isn't registered in `schema`.");
PyMethodDef get_real_def = bind::fast_method<get_typed<double, kGetReal>>(
    "get_real",
    "get_real(schema, key, source=None)\n--\n\n"
    "Read a `Real`-typed overlay column. Always returns an `Indicator`; raises\n"
    "`ValueError` if the column is missing or its declared type isn't `Real`.");
PyMethodDef get_bool_def = bind::fast_method<get_typed<bool, kGetBool>>(
    "get_bool",
    "get_bool(schema, key, source=None)\n--\n\n"
    "Read a `Bool`-typed overlay column. Always returns a `Signal`; raises\n"
    "`ValueError` if the column is missing or its declared type isn't `Bool`.");
PyMethodDef get_str_def = bind::fast_method<get_typed<SharedStr, kGetStr>>(
    "get_str",
    "get_str(schema, key, source=None)\n--\n\n"
    "Read a `Str`-typed overlay column. Always returns a `StrSource`; raises\n"
    "`ValueError` if the column is missing or its declared type isn't `Str`.");

}  // namespace kavora::py::constructors
