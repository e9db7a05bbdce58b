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
// of a symbol listed twice), for lookups and merge walks. A bar of one
// symbol, the common case of feeding one market, is held without allocating.
class BarIndex {
 public:
  explicit BarIndex(const Bar& bar) {
    if (bar.size() == 1) {
      one_ = Entry(&bar.front().first, &bar.front().second);
      begin_ = &one_;
      end_ = begin_ + 1;
      return;
    }
    index(bar);
  }
  BarIndex(const BarIndex&) = delete;
  BarIndex& operator=(const BarIndex&) = delete;

  // How many distinct symbols the bar lists.
  std::size_t size() const noexcept { return static_cast<std::size_t>(end_ - begin_); }

  const Candle* find(const Symbol& s) const {
    if (end_ - begin_ == 1) return *begin_->first == s ? begin_->second : nullptr;
    const Entry* it = std::lower_bound(begin_, end_, s, [](const Entry& e, const Symbol& k) { return *e.first < k; });
    return it != end_ && *it->first == s ? it->second : nullptr;
  }

  // Calls f(symbol, units, in_bar, mark) for every position: the symbol's
  // candle in this bar (or nullptr) and its entry in `marks` (or nullptr).
  template <class F>
  void walk(const SymbolMap<double>& positions, const SymbolMap<Candle>& marks, F&& f) const {
    const Entry* b = begin_;
    walk_marked(positions, marks, [&](const Symbol& sym, double units, const Candle* mark) {
      while (b != end_ && *b->first < sym) ++b;
      f(sym, units, (b != end_ && *b->first == sym) ? b->second : nullptr, mark);
    });
  }

 private:
  using Entry = std::pair<const Symbol*, const Candle*>;

  // A bar of none or of several symbols: sorted, the first of equal ones kept.
  [[gnu::noinline]] void index(const Bar& bar) {
    many_.reserve(bar.size());
    for (const auto& [sym, candle] : bar) many_.emplace_back(&sym, &candle);
    std::stable_sort(many_.begin(), many_.end(), [](const Entry& a, const Entry& b) { return *a.first < *b.first; });
    many_.erase(std::unique(many_.begin(), many_.end(),
                            [](const Entry& a, const Entry& b) { return *a.first == *b.first; }),
                many_.end());
    begin_ = many_.data();
    end_ = begin_ + many_.size();
  }

  Entry one_{nullptr, nullptr};
  std::vector<Entry> many_;
  const Entry* begin_ = nullptr;
  const Entry* end_ = nullptr;
};

}  // namespace kavora::wallet::paper
