// The overlay-column readers `get`, `get_real`, `get_bool` and `get_str`.
// A reader resolves its key once, here, against the schema it is given and
// keeps the column index and the shared schema; per bar it reads that slot
// of the atom's overlay values bound to that very schema object, so a bare
// candle or an atom of another schema reads None.
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "bind/convert.hpp"
#include "bind/error.hpp"
#include "classes/schema.hpp"
#include "constructors/builders.hpp"
#include "constructors/sources.hpp"
#include "indicators/leaves/get.hpp"
#include "util/text.hpp"

namespace kavora::py::constructors::overlay {

using market::OverlayType;
using market::SchemaPtr;
using market::SharedStr;

namespace {

// The schema, the key and the optional source, converted in that order.
struct ReaderArgs {
  SchemaPtr schema;
  std::string_view key;
  AtomSourceArg source;

  explicit ReaderArgs(const Call& c)
      : schema(checked_schema(c[0])), key(bind::to_str(c[1], "key")), source(c[2], "source") {}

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
  bind::raise_value_error(
      fmt::format("unknown overlay key {}. Registered columns: {}", text::debug_str(key), fmt::join(keys, ", ")));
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

template <class T>
Ref get_typed(const Call& c) {
  ReaderArgs r(c);
  if (!r.schema->index_of(r.key)) raise_unknown_key(*r.schema, r.key);
  return wrap(build_get<T>(r.schema, r.key, copy_source(r.source)));
}

}  // namespace

Ref get(const Call& c) {
  ReaderArgs r(c);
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

Ref get_real(const Call& c) { return get_typed<double>(c); }
Ref get_bool(const Call& c) { return get_typed<bool>(c); }
Ref get_str(const Call& c) { return get_typed<SharedStr>(c); }

}  // namespace kavora::py::constructors::overlay
