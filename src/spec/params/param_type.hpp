#pragma once
// The declared type of a placeholder: the `type:` written on a !param or a
// !slot. Six members, in this order; each is named by the lower-case word
// that declares it in a document.
#include <cstdint>
#include <optional>
#include <string_view>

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
  // Exact, case-sensitive match of the six words; any other text gives none.
  static constexpr std::optional<ParamType> from_name(std::string_view word) noexcept {
    for (std::uint8_t i = 0; i <= Frequency; ++i) {
      const ParamType t(static_cast<Value>(i));
      if (t.name() == word) return t;
    }
    return std::nullopt;
  }

 private:
  Value v_;
};

}  // namespace kavora::spec
