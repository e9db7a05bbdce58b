#pragma once
// Walks over the paper book's positions together with a price source, in
// symbol order. The maps are ordered by symbol, so each walk is one merge
// pass instead of a lookup per position.
#include <algorithm>
#include <utility>
#include <vector>

#include "wallet/paper/records.hpp"
#include "wallet/wallet.hpp"

namespace kavora::wallet::paper {

// Calls f(symbol, units, mark) for every position, `mark` being the
// symbol's entry in `marks` or nullptr.
template <class F>
void walk_marked(const SymbolMap<double>& positions, const SymbolMap<Candle>& marks, F&& f) {
  auto m = marks.begin();
  for (const auto& [sym, units] : positions) {
    while (m != marks.end() && m->first < sym) ++m;
    f(sym, units, (m != marks.end() && m->first == sym) ? &m->second : nullptr);
  }
}

// The candles of the bar being advanced, sorted by symbol (the first entry
// of a symbol listed twice), for lookups and merge walks.
class BarIndex {
 public:
  explicit BarIndex(const Bar& bar) {
    sorted_.reserve(bar.size());
    for (const auto& [sym, candle] : bar) sorted_.emplace_back(&sym, &candle);
    std::stable_sort(sorted_.begin(), sorted_.end(), [](const Entry& a, const Entry& b) { return *a.first < *b.first; });
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end(),
                              [](const Entry& a, const Entry& b) { return *a.first == *b.first; }),
                  sorted_.end());
  }

  // How many distinct symbols the bar lists.
  std::size_t size() const noexcept { return sorted_.size(); }

  const Candle* find(const Symbol& s) const {
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), s,
                               [](const Entry& e, const Symbol& k) { return *e.first < k; });
    return it != sorted_.end() && *it->first == s ? it->second : nullptr;
  }

  // Calls f(symbol, units, in_bar, mark) for every position: the symbol's
  // candle in this bar (or nullptr) and its entry in `marks` (or nullptr).
  template <class F>
  void walk(const SymbolMap<double>& positions, const SymbolMap<Candle>& marks, F&& f) const {
    auto b = sorted_.begin();
    walk_marked(positions, marks, [&](const Symbol& sym, double units, const Candle* mark) {
      while (b != sorted_.end() && *b->first < sym) ++b;
      f(sym, units, (b != sorted_.end() && *b->first == sym) ? b->second : nullptr, mark);
    });
  }

 private:
  using Entry = std::pair<const Symbol*, const Candle*>;
  std::vector<Entry> sorted_;
};

}  // namespace kavora::wallet::paper
