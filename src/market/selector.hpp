#pragma once
// A partial key of a snapshot entry; an absent half matches anything.
#include <optional>
#include <string>

#include "market/symbol.hpp"

namespace kavora::market {

struct Selector {
  std::optional<Symbol> symbol;
  std::optional<StreamId> stream;

  static Selector by_symbol(Symbol s) { return Selector{std::move(s), std::nullopt}; }
  static Selector by_stream(StreamId s) { return Selector{std::nullopt, std::move(s)}; }

  bool matches(const std::optional<Symbol>& sym, const std::optional<StreamId>& str) const noexcept {
    if (symbol && !(sym && *sym == *symbol)) return false;
    if (stream && !(str && *str == *stream)) return false;
    return true;
  }
  friend bool operator==(const Selector&, const Selector&) = default;

  // Selector { symbol: Some("BTCUSDT"), stream: Some(StreamId("1h")) }
  std::string debug() const;
};

}  // namespace kavora::market
