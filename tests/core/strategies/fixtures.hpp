#pragma once
// Bars and fills for the strategy tests.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "market/atom.hpp"
#include "runtime/indicator.hpp"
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

// Values a test sets per symbol and bar, read by Dial chains.
template <class O>
using Board = std::shared_ptr<std::map<std::string, std::optional<O>>>;
template <class O>
Board<O> board() {
  return std::make_shared<std::map<std::string, std::optional<O>>>();
}

// A chain that yields, on each update, what the board holds for its symbol
// (nothing when the board has no entry); `stable` is its reported warm-up.
template <class O>
class Dial {
 public:
  using Input = Snapshot;
  using Output = O;
  Dial(Board<O> board, std::string symbol, Count stable = 0)
      : board_(std::move(board)), symbol_(std::move(symbol)), stable_(stable) {}
  std::optional<O> update(const Snapshot&) {
    auto it = board_->find(symbol_);
    last_ = it == board_->end() ? std::nullopt : it->second;
    return last_;
  }
  std::optional<O> value() const { return last_; }
  bool is_ready() const { return last_.has_value(); }
  Count warm_up_bars() const { return stable_; }
  Count unstable_bars() const { return 0; }
  Count stable_bars() const { return stable_; }
  void reset() { last_.reset(); }

 private:
  Board<O> board_;
  std::string symbol_;
  Count stable_;
  std::optional<O> last_;
};

template <class O>
runtime::Chain<Snapshot, O> dial(const Board<O>& b, const Symbol& s, Count stable = 0) {
  return runtime::erase(Dial<O>(b, s.text(), stable));
}

}  // namespace kavora::testing
