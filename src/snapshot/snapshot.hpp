#pragma once
// One bar of several series: a shared, copy-on-write, ordered list of
// (optional symbol, optional stream, atom) entries.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "market/atom.hpp"
#include "market/selector.hpp"
#include "util/result.hpp"

namespace kavora::snapshot {

using market::Atom;
using market::Selector;
using market::StreamId;
using market::Symbol;

struct Entry {
  std::optional<Symbol> symbol;
  std::optional<StreamId> stream;
  Atom atom;
};

struct FxU64Hash {
  std::size_t operator()(std::uint64_t k) const noexcept {
    hash::FxHasher h;
    h.write_u64(k);
    return h.finish();
  }
};

// The shared body: entries plus the symbol index, built at most once.
class Entries {
 public:
  Entries() = default;
  explicit Entries(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  Entries(const Entries& other) : entries_(other.entries_) {}  // index not copied

  const std::vector<Entry>& list() const noexcept { return entries_; }
  std::vector<Entry>& mutable_list() noexcept { return entries_; }

  // symbol map hash -> first position; built by the first caller while
  // concurrent callers wait, then read without locking.
  const std::unordered_map<std::uint64_t, std::size_t, FxU64Hash>& index() const;
  // Only for an exclusively owned body (before a push).
  void discard_index() noexcept {
    if (built_.load(std::memory_order_relaxed)) {
      index_.clear();
      built_.store(false, std::memory_order_relaxed);
    }
  }
  bool index_built() const noexcept { return built_.load(std::memory_order_acquire); }

 private:
  std::vector<Entry> entries_;
  mutable std::atomic<bool> built_{false};
  mutable std::mutex build_mutex_;
  mutable std::unordered_map<std::uint64_t, std::size_t, FxU64Hash> index_;
};

class Snapshot {
 public:
  static constexpr std::size_t kIndexThreshold = 32;

  Snapshot() : body_(std::make_shared<Entries>()) {}
  static Snapshot of_atom(Atom atom);

  void push(std::optional<Symbol> symbol, std::optional<StreamId> stream, Atom atom);
  // Replaces every entry `key` matches by one entry (the key's halves, atom)
  // appended at the end; the others keep their order.
  void assign(const Selector& key, Atom atom);

  const Atom* find(const Selector& sel) const;
  // The only priceable atom; absent when none; stops when two or more.
  const Atom* sole_atom_or_panic() const;
  // The same; two or more priceable entries give their count as the error.
  Result<const Atom*, std::size_t> sole_atom_or_err() const;

  std::size_t size() const noexcept { return body_->list().size(); }
  bool empty() const noexcept { return body_->list().empty(); }
  const std::vector<Entry>& entries() const noexcept { return body_->list(); }
  auto begin() const noexcept { return body_->list().begin(); }
  auto end() const noexcept { return body_->list().end(); }

  // Whether two handles share one body (copy-on-write not yet triggered).
  bool shares_with(const Snapshot& o) const noexcept { return body_ == o.body_; }
  // Whether the symbol index of the shared body has been built.
  bool index_built() const noexcept { return body_->index_built(); }

 private:
  explicit Snapshot(std::shared_ptr<Entries> b) : body_(std::move(b)) {}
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
