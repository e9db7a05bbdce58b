/*
 * Binds an overlay key to a column index and words the failures. Getter::of resolves through here
 * once and stops with the error's message, so reading a bar needs only the index;
 * OverlayReader::check takes its text from here when a saved index differs.
 */
#include "indicators/leaves/get.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace kavora::indicators {

std::string GetError::message() const {
  switch (kind) {
    case Kind::UnknownKey: return fmt::format("unknown overlay key: {}", key);
    case Kind::TypeMismatch:
      return fmt::format("overlay column {} has type {}, expected {}", text::debug_str(key),
                         market::overlay_type_name(declared), market::overlay_type_name(expected));
  }
  // Reached only if kind holds a value outside the enum.
  return {};
}

namespace get {

Result<std::size_t, GetError> resolve(const market::Schema& schema, std::string_view key,
                                      market::OverlayType expected) {
  const auto index = schema.index_of(key);
  // The two type fields keep their defaults here and carry no meaning for an unknown key.
  if (!index) return Err<GetError>{GetError{GetError::Kind::UnknownKey, std::string(key)}};
  if (*index >= schema.size()) stop("index in range");
  const market::OverlayType declared = schema.columns()[*index].type;
  // Types must match exactly, with no conversion: a Bool column asked for as Real is an error.
  if (declared != expected)
    return Err<GetError>{GetError{GetError::Kind::TypeMismatch, std::string(key), expected, declared}};
  return *index;
}

}  // namespace get

// The saved value is printed as JSON because it may be something other than a number.
std::string index_mismatch_message(const Json& saved, std::size_t configured) {
  return fmt::format(
      "field `index`: state was saved with {} but this run is configured with {} — resuming continues the "
      "same strategy, so the document must not have changed",
      json::compact(saved), json::compact(Json(static_cast<std::uint64_t>(configured))));
}

}  // namespace kavora::indicators

namespace kavora {
#define KAVORA_GETTER(T, S) template class runtime::Erased<indicators::Getter<T, S>>;
KAVORA_GETTER_SOURCES(KAVORA_GETTER, double)
KAVORA_GETTER_SOURCES(KAVORA_GETTER, bool)
KAVORA_GETTER_SOURCES(KAVORA_GETTER, ::kavora::market::SharedStr)
#undef KAVORA_GETTER
}  // namespace kavora
