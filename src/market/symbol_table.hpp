#pragma once
// SymbolTable: a map from symbols to values kept flat for the per-bar loops
// over many symbols. Entries sit in one vector in the order they were first
// inserted (a slot number stays with its symbol until `clear`); a separate
// open-addressing index over the symbols' cached hashes finds a slot with one
// probe sequence over a contiguous array. Entries are never removed one by
// one. Iteration is in slot order, which depends on the order of insertion:
// callers that need symbol order keep their slots in that order beside it
// (`insert_ordered`), and equality is that of the maps (the same symbols with equal values, in any slot order).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "market/symbol.hpp"

namespace kavora::market {

template <class V>
class SymbolTable {
 public:
  using Entry = std::pair<Symbol, V>;
  static constexpr std::uint32_t npos = UINT32_MAX;

  SymbolTable() = default;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  // The slot of the symbol, or npos.
  std::uint32_t slot_of(const Symbol& s) const noexcept {
    if (cells_.empty()) return npos;
    const std::uint64_t h = s.cached_hash();
    for (std::size_t i = start(h);; i = (i + 1) & mask()) {
      const Cell& c = cells_[i];
      if (c.slot == npos) return npos;
      if (c.hash == h && entries_[c.slot].first == s) return c.slot;
    }
  }
  V* find(const Symbol& s) noexcept {
    const std::uint32_t k = slot_of(s);
    return k == npos ? nullptr : &entries_[k].second;
  }
  const V* find(const Symbol& s) const noexcept {
    const std::uint32_t k = slot_of(s);
    return k == npos ? nullptr : &entries_[k].second;
  }
  bool contains(const Symbol& s) const noexcept { return slot_of(s) != npos; }
  V& at(const Symbol& s) {
    if (V* v = find(s)) return *v;
    throw std::out_of_range("SymbolTable::at: unknown symbol");
  }
  const V& at(const Symbol& s) const {
    if (const V* v = find(s)) return *v;
    throw std::out_of_range("SymbolTable::at: unknown symbol");
  }

  // The slot of the symbol, inserting V(args...) in the next slot when the
  // symbol is new; the flag says whether it was.
  template <class... Args>
  std::pair<std::uint32_t, bool> try_emplace(const Symbol& s, Args&&... args) {
    if (const std::uint32_t k = slot_of(s); k != npos) return {k, false};
    if ((entries_.size() + 1) * 2 > cells_.size()) grow();
    const auto k = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(s),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    place(s.cached_hash(), k);
    return {k, true};
  }
  // The value of the symbol, a default one inserted when the symbol is new.
  V& operator[](const Symbol& s) { return entries_[try_emplace(s).first].second; }

  Entry& entry(std::uint32_t slot) noexcept { return entries_[slot]; }
  const Entry& entry(std::uint32_t slot) const noexcept { return entries_[slot]; }

  auto begin() noexcept { return entries_.begin(); }
  auto end() noexcept { return entries_.end(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  // Puts `slot` into `order`, a list of this table's slots kept in symbol
  // order (byte order of the texts), where its symbol belongs.
  void insert_ordered(std::vector<std::uint32_t>& order, std::uint32_t slot) const {
    const Symbol& s = entries_[slot].first;
    const auto at = std::upper_bound(order.begin(), order.end(), s,
                                     [this](const Symbol& x, std::uint32_t k) { return x < entries_[k].first; });
    order.insert(at, slot);
  }

  void reserve(std::size_t n) {
    entries_.reserve(n);
    while (n * 2 > cells_.size()) grow();
  }
  void clear() noexcept {
    entries_.clear();
    cells_.clear();
  }

  friend bool operator==(const SymbolTable& a, const SymbolTable& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [sym, value] : a.entries_) {
      const V* other = b.find(sym);
      if (other == nullptr || !(*other == value)) return false;
    }
    return true;
  }

 private:
  struct Cell {
    std::uint64_t hash = 0;
    std::uint32_t slot = npos;
  };

  std::size_t mask() const noexcept { return cells_.size() - 1; }
  // The cached hash is FxHasher's, whose high bits are the well mixed ones.
  std::size_t start(std::uint64_t h) const noexcept {
    return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  void place(std::uint64_t h, std::uint32_t slot) noexcept {
    std::size_t i = start(h);
    while (cells_[i].slot != npos) i = (i + 1) & mask();
    cells_[i] = Cell{h, slot};
  }
  void grow() {
    const std::size_t cap = cells_.empty() ? 16 : cells_.size() * 2;
    std::vector<Cell> old(cap);
    old.swap(cells_);
    shift_ = 64 - std::countr_zero(cap);
    for (const Cell& c : old)
      if (c.slot != npos) place(c.hash, c.slot);
  }

  std::vector<Entry> entries_;
  std::vector<Cell> cells_;  // a power of two in size, at most half full
  int shift_ = 64;
};

}  // namespace kavora::market
