#pragma once
// The five kinds of strategy document, in this order, and their kind words.
#include <cstdint>
#include <string_view>

namespace kavora::spec {

enum class DocumentKind : std::uint8_t { Single, Pairs, Basket, Multi, Portfolio };

// "single", "pairs", "basket", "multi", "portfolio".
constexpr std::string_view kind_word(DocumentKind k) noexcept {
  constexpr std::string_view kWords[] = {"single", "pairs", "basket", "multi", "portfolio"};
  return kWords[static_cast<std::uint8_t>(k)];
}

}  // namespace kavora::spec
