#pragma once
// The declared type of a placeholder: the `type:` written on a !param or a
// !slot. Six members, in this order; each is named by the lower-case word
// that declares it in a document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace kavora::spec {

class ParamType {
 public:
  enum Value : std::uint8_t { Bool, Integer, Numeric, String, Symbol, Frequency };

  constexpr ParamType(Value v) noexcept : v_(v) {}  // NOLINT: a member converts implicitly
  constexpr Value value() const noexcept { return v_; }
  constexpr operator Value() const noexcept { return v_; }  // NOLINT: usable in a switch

  // "bool", "integer", "numeric", "string", "symbol", "frequency".
  constexpr std::string_view name() const noexcept {
    constexpr std::string_view kNames[] = {"bool", "integer", "numeric", "string", "symbol", "frequency"};
    return kNames[v_];
  }
  // Exact, case-sensitive match of the six words, and `number` for
  // `numeric` (the word a check reports for a number hole); any other text
  // gives none.
  static constexpr std::optional<ParamType> from_name(std::string_view word) noexcept {
    if (word == "number") return Numeric;
    for (std::uint8_t i = 0; i <= Frequency; ++i) {
      const ParamType t(static_cast<Value>(i));
      if (t.name() == word) return t;
    }
    return std::nullopt;
  }

  // The value checked and converted to this type, or the refusal ("is
  // declared `integer`, but "abc" is not a whole number"); the message has
  // no subject, the caller puts the placeholder in front.
  Result<Json, std::string> coerce(Json v) const;

 private:
  Value v_;
};

namespace param_type {

// "`string`, `numeric`, `bool`, `integer`, `symbol`, `frequency`": the
// accepted words for messages, in this order.
const std::string& names();

// The `type` entry of a placeholder body (nullptr when the body has none):
// none for an absent or null entry, the type for one of the six words, or
// the declaration message ("has an unknown `type: Integer` — ...",
// "declares `type: 3`, which has to be a name (...)").
Result<std::optional<ParamType>, std::string> parse_declaration(const Json* type);

// The text coercion of `string`, `symbol` and `frequency`: a text as is, a
// boolean as "true" / "false", a number in its JSON text (2.0 gives "2.0");
// null, lists and mappings are refused naming `string`.
Result<Json, std::string> coerce_string(Json v);

// A value inside a message: a text clipped to 40 code points, then quoted
// with escapes; anything else as compact JSON clipped to 44 code points.
std::string shown(const Json& v);
// The text cut after `limit` code points with "…" appended; whole when it
// has at most `limit`.
std::string clipped(std::string_view s, std::size_t limit);

}  // namespace param_type

}  // namespace kavora::spec
