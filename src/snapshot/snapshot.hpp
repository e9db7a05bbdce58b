#pragma once
// One bar of several series: a shared, copy-on-write, ordered list of
// (optional symbol, optional stream, atom) entries.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <cstdint>
#include <vector>

#include "market/atom.hpp"
#include "market/selector.hpp"
#include "util/result.hpp"

namespace kavora::snapshot {

using market::Atom;
using market::Candle;
using market::Selector;
using market::StreamId;
using market::Symbol;

struct Entry {
  std::optional<Symbol> symbol;
  std::optional<StreamId> stream;
  Atom atom;
};

// A token naming one order of symbols: every body that holds the same
// token lists the same symbols (the same shared texts) in the same order,
// one candle each. Readers that lay a bar out once compare tokens, not
// entries, on the bars after it.
struct Shape {};
using ShapePtr = std::shared_ptr<const Shape>;

// The shared body: entries plus the symbol index, built at most once.
class Entries {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  Entries() = default;
  explicit Entries(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  Entries(const Entries& other) : entries_(other.entries_) {}  // index not copied

  const std::vector<Entry>& list() const noexcept { return entries_; }
  std::vector<Entry>& mutable_list() noexcept { return entries_; }

  // The position of the first entry naming `symbol`, or kNone. The index
  // is built by the first caller while concurrent callers wait, then read
  // without locking.
  std::uint32_t first_of(const Symbol& symbol) const;
  // Whether the entry at `pos` (which names a symbol) is the first entry
  // naming its symbol; builds the index as first_of does.
  bool first_named(std::uint32_t pos) const {
    ensure_index();
    return first_[pos] != 0;
  }
  // Only for an exclusively owned body (before a push).
  void discard_index() noexcept {
    if (shaped_.load(std::memory_order_relaxed)) {
      shape_.reset();
      shaped_.store(false, std::memory_order_relaxed);
    }
    if (built_.load(std::memory_order_relaxed)) {
      index_.clear();
      first_.clear();
      built_.store(false, std::memory_order_relaxed);
    }
  }
  bool index_built() const noexcept { return built_.load(std::memory_order_acquire); }

  // The body's shape token, once a reader has given one (null before). It
  // is given once and kept: a later give is ignored, and the token held is
  // returned.
  const Shape* shape() const noexcept { return shaped_.load(std::memory_order_acquire) ? shape_.get() : nullptr; }
  ShapePtr shape_token() const noexcept { return shaped_.load(std::memory_order_acquire) ? shape_ : nullptr; }
  const ShapePtr& give_shape(ShapePtr shape) const {
    std::lock_guard<std::mutex> lock(build_mutex_);
    if (!shaped_.load(std::memory_order_relaxed)) {
      shape_ = std::move(shape);
      shaped_.store(true, std::memory_order_release);
    }
    return shape_;
  }

  // Whether every entry is a plain priced candle: a candle whose four prices
  // are finite and above zero, open and close within [low, high], with no
  // time and no overlays. Absent until a reader that walked the entries
  // says (set_plain), and forgotten by any change to them; a bar list
  // read again is then judged by this alone.
  std::optional<bool> plain() const noexcept {
    const std::uint8_t v = plain_.load(std::memory_order_relaxed);
    if (v == kPlainUnknown) return std::nullopt;
    return v == kPlainYes;
  }
  void set_plain(bool yes) const noexcept { plain_.store(yes ? kPlainYes : kPlainNo, std::memory_order_relaxed); }
  void forget_plain() noexcept { plain_.store(kPlainUnknown, std::memory_order_relaxed); }

 private:
  static constexpr std::uint8_t kPlainUnknown = 0, kPlainYes = 1, kPlainNo = 2;
  mutable std::atomic<std::uint8_t> plain_{kPlainUnknown};
  // One cell of the open-addressing index: a symbol's cached hash and the
  // position of the first entry naming that symbol.
  struct Cell {
    std::uint64_t hash = 0;
    std::uint32_t pos = kNone;
  };
  void ensure_index() const;
  void build_index() const;
  std::size_t start(std::uint64_t h) const noexcept {
    return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  std::vector<Entry> entries_;
  mutable std::atomic<bool> built_{false};
  mutable std::atomic<bool> shaped_{false};
  mutable ShapePtr shape_;
  mutable std::mutex build_mutex_;
  mutable std::vector<Cell> index_;          // a power of two in size, at most half full
  mutable std::vector<std::uint8_t> first_;  // per entry: 1 for the first entry naming its symbol
  mutable int shift_ = 64;
};

class Snapshot {
 public:
  static constexpr std::size_t kIndexThreshold = 32;

  Snapshot() : body_(std::make_shared<Entries>()) {}
  static Snapshot of_atom(Atom atom);
  // A snapshot holding these entries, in this order.
  static Snapshot of_entries(std::vector<Entry> entries) {
    return Snapshot(std::make_shared<Entries>(std::move(entries)));
  }

  void push(std::optional<Symbol> symbol, std::optional<StreamId> stream, Atom atom);
  // Replaces every entry `key` matches by one entry (the key's halves, atom)
  // appended at the end; the others keep their order.
  void assign(const Selector& key, Atom atom);
  // Rewrites the candle of a body of one entry whose atom is a candle alone
  // (no overlays, no time), when this handle holds the body alone: the
  // entry's symbol and stream stay, so nothing else changes. Returns false,
  // changing nothing, for any other body.
  bool rewrite_sole_candle(const Candle& candle) noexcept {
    if (body_.use_count() != 1) return false;
    auto& list = body_->mutable_list();
    if (list.size() != 1) return false;
    Atom& atom = list[0].atom;
    if (!atom.candle || atom.overlays || atom.time) return false;
    *atom.candle = candle;
    body_->forget_plain();
    return true;
  }

  const Atom* find(const Selector& sel) const;
  // The same; `hint` is a guess at the entry's position (where it was found
  // on an earlier bar) and is set to the position found when the bar's
  // symbol index is used, so a bar that lists its symbols in the same
  // order as the last one is read without a search.
  const Atom* find(const Selector& sel, std::uint32_t& hint) const;
  // The position of the entry find gives (size() when none).
  std::size_t position_of(const Selector& sel, std::uint32_t& hint) const;
  // Whether some entry names `symbol`.
  bool names(const Symbol& symbol) const;
  // The only priceable atom; absent when none; stops when two or more.
  const Atom* sole_atom_or_panic() const;
  // The same; two or more priceable entries give their count as the error.
  Result<const Atom*, std::size_t> sole_atom_or_err() const;

  std::size_t size() const noexcept { return body_->list().size(); }
  bool empty() const noexcept { return body_->list().empty(); }
  const std::vector<Entry>& entries() const noexcept { return body_->list(); }
  const Entries& body() const noexcept { return *body_; }
  auto begin() const noexcept { return body_->list().begin(); }
  auto end() const noexcept { return body_->list().end(); }

  // Whether two handles share one body (copy-on-write not yet triggered).
  bool shares_with(const Snapshot& o) const noexcept { return body_ == o.body_; }
  // Whether the symbol index of the shared body has been built.
  bool index_built() const noexcept { return body_->index_built(); }

 private:
  explicit Snapshot(std::shared_ptr<Entries> b) : body_(std::move(b)) {}
  // The position of the first entry `sel` matches (size() when none).
  std::size_t position_of(const Selector& sel) const;
  std::shared_ptr<Entries> body_;
};

// The stop message of sole_atom_or_panic for `count` priceable series.
std::string sole_atom_panic_message(std::size_t count);

}  // namespace kavora::snapshot

namespace kavora {
using market::Atom;
using market::Candle;
using market::Selector;
using market::StreamId;
using market::Symbol;
using snapshot::Snapshot;
using time::Timestamp;
}  // namespace kavora
