#pragma once
// Bars and fills for the strategy tests.
#include <string>
#include <vector>

#include "market/atom.hpp"
#include "snapshot/snapshot.hpp"
#include "wallet/types.hpp"

namespace kavora::testing {

inline Candle px(double close) { return Candle{close, close, close, close, 1.0}; }

// One bar: (symbol or "" for an unnamed entry, candle or none).
struct Entry {
  std::string symbol;
  std::optional<Candle> candle;
};
inline Snapshot bar_of(std::initializer_list<Entry> entries) {
  Snapshot s;
  for (const auto& e : entries) {
    std::optional<Symbol> sym;
    if (!e.symbol.empty()) sym = Symbol(e.symbol);
    s.push(sym, std::nullopt, Atom{e.candle, std::nullopt, std::nullopt});
  }
  return s;
}

inline wallet::Order fill(const char* symbol, wallet::Side side, double units, double price) {
  wallet::Order o;
  o.symbol = Symbol(symbol);
  o.side = side;
  o.units = units;
  o.price = price;
  o.requested_units = units;
  return o;
}

}  // namespace kavora::testing
