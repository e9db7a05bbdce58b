#pragma once
// The overlay getters: GetReal, GetBool and GetStr read one typed overlay
// column of the atom their source gives. A getter is bound once, when it is
// built, to a Schema object and a column index (get::resolve); per bar it
// reads that slot only from rows bound to that very Schema object (compared
// by identity, never by content) and never looks a key up again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "indicators/leaves/leaf.hpp"
#include "market/overlay.hpp"

namespace kavora::indicators {

// Why a key does not resolve to a column of the wanted type.
struct GetError {
  enum class Kind : std::uint8_t { UnknownKey, TypeMismatch };
  Kind kind = Kind::UnknownKey;
  std::string key;
  market::OverlayType expected = market::OverlayType::Real;  // TypeMismatch only
  market::OverlayType declared = market::OverlayType::Real;  // TypeMismatch only

  // "unknown overlay key: funding" /
  // "overlay column \"flag\" has type Bool, expected Real"
  std::string message() const;
};

namespace get {
// The column index of `key` in `schema` when the column has type `expected`.
Result<std::size_t, GetError> resolve(const market::Schema& schema, std::string_view key, market::OverlayType expected);
}  // namespace get

template <class T>
inline constexpr market::OverlayType kOverlayTypeOf = std::is_same_v<T, double> ? market::OverlayType::Real
                                                      : std::is_same_v<T, bool> ? market::OverlayType::Bool
                                                                                : market::OverlayType::Str;

// The message of a saved index that is not the configured one.
std::string index_mismatch_message(const Json& saved, std::size_t configured);

template <class T>
struct OverlayReader {
  using Output = T;
  market::SchemaPtr schema;
  std::size_t index = 0;

  std::optional<T> read(const market::Atom& a) const noexcept {
    if (!a.overlays || a.overlays->schema().get() != schema.get()) return std::nullopt;
    const market::OverlaySlot* slot = a.overlays->slot(index);
    if (!slot || !*slot) return std::nullopt;
    if constexpr (std::is_same_v<T, double>) {
      const double* x = (*slot)->real();
      if (!x || !std::isfinite(*x)) return std::nullopt;
      return *x;
    } else if constexpr (std::is_same_v<T, bool>) {
      const bool* b = (*slot)->boolean();
      if (!b) return std::nullopt;
      return *b;
    } else {
      const market::SharedStr* s = (*slot)->str();
      if (!s) return std::nullopt;
      return *s;
    }
  }

  void save(Json& j) const { j["index"] = Json(static_cast<std::uint64_t>(index)); }
  // A saved index must be this one (strict JSON equality: 3.0 is not 3);
  // a missing or null index is not checked.
  Status check(const runtime::state::Loader& l) const {
    const Json& saved = l.member("index");
    if (saved.is_null()) return {};
    if (!json::strict_equal(saved, Json(static_cast<std::uint64_t>(index))))
      return fail(index_mismatch_message(saved, index));
    return {};
  }
};

template <class T, AtomSource S>
class Getter : public AtomLeaf<S, OverlayReader<T>> {
  using Base = AtomLeaf<S, OverlayReader<T>>;

 public:
  Getter(S source, market::SchemaPtr schema, std::size_t index)
      : Base(std::move(source), OverlayReader<T>{std::move(schema), index}) {}
  // Over the atom it is fed.
  Getter(market::SchemaPtr schema, std::size_t index) requires std::same_as<S, Identity<market::Atom>>
      : Getter(S{}, std::move(schema), index) {}

  // Resolves `key` against `schema`; an unresolvable key is a broken
  // invariant here (callers resolve first and report it themselves) and
  // stops with the resolution's message.
  static Getter of(S source, market::SchemaPtr schema, std::string_view key) {
    if (!schema) stop("an overlay getter needs a schema");
    auto r = get::resolve(*schema, key, kOverlayTypeOf<T>);
    if (!r) stop(r.error().message());
    return Getter(std::move(source), std::move(schema), *r);
  }

  const market::SchemaPtr& schema() const noexcept { return this->reader().schema; }
  std::size_t index() const noexcept { return this->reader().index; }
};

template <AtomSource S = Identity<market::Atom>>
using GetReal = Getter<double, S>;
template <AtomSource S = Identity<market::Atom>>
using GetBool = Getter<bool, S>;
template <AtomSource S = Identity<market::Atom>>
using GetStr = Getter<market::SharedStr, S>;

}  // namespace kavora::indicators

#define KAVORA_GETTER_SOURCES(X, T)                            \
  X(T, ::kavora::indicators::Identity<::kavora::market::Atom>) \
  X(T, ::kavora::indicators::AtomAtomChain)                    \
  X(T, ::kavora::indicators::SnapAtomChain)

namespace kavora {
#define KAVORA_EXTERN_GETTER(T, S) extern template class runtime::Erased<indicators::Getter<T, S>>;
KAVORA_GETTER_SOURCES(KAVORA_EXTERN_GETTER, double)
KAVORA_GETTER_SOURCES(KAVORA_EXTERN_GETTER, bool)
KAVORA_GETTER_SOURCES(KAVORA_EXTERN_GETTER, ::kavora::market::SharedStr)
#undef KAVORA_EXTERN_GETTER
}  // namespace kavora
