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

#include <ext/atomicity.h>

#include "market/atom.hpp"
#include "market/selector.hpp"
#include "util/fork_mutex.hpp"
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

// The shared body of a snapshot: one allocation holding a reference count,
// the entries themselves (stored right after the header) and, for a body
// made to hold two or more, the lookup state (the symbol index and the
// shape token) after them; a body of one entry or none makes its lookup
// state only when a reader first asks for it. The body is read as the list
// of its entries (size, data, begin/end, operator[]).
// A reference count: a plain add while the process runs one thread, as
// the standard library's shared pointers do, else an atomic one.
template <class T>
void count_up(std::atomic<T>& n) noexcept {
  if (__gnu_cxx::__is_single_threaded())
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  else
    n.fetch_add(1, std::memory_order_relaxed);
}
// Drops one count; returns the count before.
template <class T>
T count_down(std::atomic<T>& n) noexcept {
  if (__gnu_cxx::__is_single_threaded()) {
    const T was = n.load(std::memory_order_relaxed);
    n.store(was - 1, std::memory_order_relaxed);
    return was;
  }
  return n.fetch_sub(1, std::memory_order_acq_rel);
}

class Entries {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;

  // The entries, in insertion order.
  const Entry* data() const noexcept { return reinterpret_cast<const Entry*>(this + 1); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const Entry* begin() const noexcept { return data(); }
  const Entry* end() const noexcept { return data() + size_; }
  const Entry& operator[](std::size_t i) const noexcept { return data()[i]; }
  const Entry& front() const noexcept { return data()[0]; }
  const Entry& back() const noexcept { return data()[size_ - 1]; }
  const Entries& list() const noexcept { return *this; }

  // The position of the first entry naming `symbol`, or kNone. The index
  // is built by the first caller while concurrent callers wait, then read
  // without locking.
  std::uint32_t first_of(const Symbol& symbol) const;
  // Whether the entry at `pos` (which names a symbol) is the first entry
  // naming its symbol; builds the index as first_of does.
  bool first_named(std::uint32_t pos) const {
    const Lookup& l = ensure_index();
    return l.first[pos] != 0;
  }
  bool index_built() const noexcept {
    const Lookup* l = lookup_.load(std::memory_order_acquire);
    return l != nullptr && l->built.load(std::memory_order_acquire);
  }

  // The body's shape token, once a reader has given one (null before). It
  // is given once and kept: a later give is ignored, and the token held is
  // returned.
  const Shape* shape() const noexcept {
    const Lookup* l = lookup_.load(std::memory_order_acquire);
    return l != nullptr && l->shaped.load(std::memory_order_acquire) ? l->shape.get() : nullptr;
  }
  ShapePtr shape_token() const noexcept {
    const Lookup* l = lookup_.load(std::memory_order_acquire);
    return l != nullptr && l->shaped.load(std::memory_order_acquire) ? l->shape : nullptr;
  }
  const ShapePtr& give_shape(ShapePtr shape) const;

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

 private:
  friend class Snapshot;
  friend class BodyArena;
  static constexpr std::uint8_t kPlainUnknown = 0, kPlainYes = 1, kPlainNo = 2;
  // One cell of the open-addressing index: a symbol's cached hash and the
  // position of the first entry naming that symbol.
  struct Cell {
    std::uint64_t hash = 0;
    std::uint32_t pos = kNone;
  };
  // The lookup state: what a reader builds or gives once, under the body's
  // lookup_mutex.
  struct Lookup {
    std::atomic<bool> built{false};
    std::atomic<bool> shaped{false};
    int shift = 64;
    ShapePtr shape;
    std::vector<Cell> index;          // a power of two in size, at most half full
    std::vector<std::uint8_t> first;  // per entry: 1 for the first entry naming its symbol
  };

  explicit Entries(std::uint32_t capacity) noexcept;
  ~Entries();

  // A new body with room for `capacity` entries and none yet, its count 1.
  static Entries* make(std::size_t capacity);
  // The bytes of a body with room for `capacity` entries.
  static std::size_t bytes_for(std::size_t capacity) noexcept;
  // A new body holding copies of this one's entries with room for
  // `capacity` (at least size()), its count 1.
  Entries* copy(std::size_t capacity) const;
  // The same, the entries moved out of this body (held by one handle only).
  Entries* move_into(std::size_t capacity);
  void retain() const noexcept { count_up(refs_); }
  // Drops one count; the last frees the body.
  void release() const noexcept {
    if (count_down(refs_) == 1) destroy();
  }
  void destroy() const noexcept;
  std::uint32_t use_count() const noexcept { return refs_.load(std::memory_order_acquire); }

  Entry* slots() noexcept { return reinterpret_cast<Entry*>(this + 1); }
  std::size_t capacity() const noexcept { return capacity_; }
  // Appends at the end (the body held by one handle, with room).
  void append(Entry&& e) noexcept {
    new (slots() + size_) Entry(std::move(e));
    ++size_;
  }
  // Forgets the index, the shape and the plain mark before a change (the
  // body held by one handle).
  void changing() noexcept {
    plain_.store(kPlainUnknown, std::memory_order_relaxed);
    if (lookup_.load(std::memory_order_relaxed) != nullptr) forget_lookup();
  }
  void forget_lookup() noexcept;

  // The lookup state, made on first need (in the allocation for bodies of
  // two or more).
  Lookup& lookup() const;
  // One of a fixed set of process-wide mutexes, picked by the body's address.
  static ForkMutex& lookup_mutex(const Entries* body) noexcept;
  Lookup* inline_lookup() const noexcept {
    return capacity_ >= 2 ? reinterpret_cast<Lookup*>(const_cast<Entry*>(data()) + capacity_) : nullptr;
  }
  const Lookup& ensure_index() const;
  void build_index(Lookup& l) const;
  static std::size_t start(const Lookup& l, std::uint64_t h) noexcept {
    return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ULL) >> l.shift);
  }

  mutable std::atomic<std::uint32_t> refs_{1};
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  mutable std::atomic<std::uint8_t> plain_{kPlainUnknown};
  bool in_block_ = false;  // laid out in a BodyArena's block
  mutable std::atomic<Lookup*> lookup_{nullptr};
};
static_assert(sizeof(Entries) % alignof(Entry) == 0);

class Snapshot;

// Bodies made in bulk, for a long list of bars built at once: they are laid
// side by side in large blocks, each freed when the last body in it goes
// (so a bar kept from such a list keeps its block). A body too large for a
// block is made on its own.
class BodyArena {
 public:
  BodyArena() = default;
  BodyArena(const BodyArena&) = delete;
  BodyArena& operator=(const BodyArena&) = delete;
  ~BodyArena();

  // An empty snapshot with room for `n` entries, as Snapshot::with_room.
  Snapshot with_room(std::size_t n);

 private:
  friend class Entries;
  struct Block;
  Block* block_ = nullptr;  // the block being filled (one count held on it)
  char* next_ = nullptr;
  char* end_ = nullptr;
};

class Snapshot {
 public:
  static constexpr std::size_t kIndexThreshold = 32;

  Snapshot() : body_(Entries::make(0)) {}
  Snapshot(const Snapshot& o) noexcept : body_(o.body_) {
    if (body_) body_->retain();
  }
  Snapshot(Snapshot&& o) noexcept : body_(o.body_) { o.body_ = nullptr; }
  Snapshot& operator=(const Snapshot& o) noexcept {
    if (o.body_) o.body_->retain();
    Entries* old = body_;
    body_ = o.body_;
    if (old) old->release();
    return *this;
  }
  Snapshot& operator=(Snapshot&& o) noexcept {
    if (this != &o) {
      Entries* old = body_;
      body_ = o.body_;
      o.body_ = nullptr;
      if (old) old->release();
    }
    return *this;
  }
  ~Snapshot() {
    if (body_) body_->release();
  }

  static Snapshot of_atom(Atom atom);
  // An empty snapshot with room for `n` entries (pushed without a new
  // allocation while it is held by this handle alone).
  static Snapshot with_room(std::size_t n) { return Snapshot(Entries::make(n)); }
  // A snapshot holding these entries, in this order.
  static Snapshot of_entries(std::vector<Entry> entries);

  void push(std::optional<Symbol> symbol, std::optional<StreamId> stream, Atom atom);
  // push, the entry made in place from the three.
  template <class S, class T, class A>
  void emplace(S&& symbol, T&& stream, A&& atom) {
    Entries& b = own_for_push();
    new (b.slots() + b.size_) Entry{std::forward<S>(symbol), std::forward<T>(stream), std::forward<A>(atom)};
    ++b.size_;
  }
  // Replaces every entry `key` matches by one entry (the key's halves, atom)
  // appended at the end; the others keep their order.
  void assign(const Selector& key, Atom atom);
  // Rewrites the candle of a body of one entry whose atom is a candle alone
  // (no overlays, no time), when this handle holds the body alone: the
  // entry's symbol and stream stay, so nothing else changes. Returns false,
  // changing nothing, for any other body.
  bool rewrite_sole_candle(const Candle& candle) noexcept {
    if (body_->use_count() != 1 || body_->size_ != 1) return false;
    Atom& atom = body_->slots()[0].atom;
    if (!atom.candle || atom.overlays || atom.time) return false;
    *atom.candle = candle;
    body_->plain_.store(Entries::kPlainUnknown, std::memory_order_relaxed);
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

  std::size_t size() const noexcept { return body_->size(); }
  bool empty() const noexcept { return body_->empty(); }
  const Entries& entries() const noexcept { return *body_; }
  const Entries& body() const noexcept { return *body_; }
  const Entry* begin() const noexcept { return body_->begin(); }
  const Entry* end() const noexcept { return body_->end(); }

  // Whether two handles share one body (copy-on-write not yet triggered).
  bool shares_with(const Snapshot& o) const noexcept { return body_ == o.body_; }
  // Whether the symbol index of the shared body has been built.
  bool index_built() const noexcept { return body_->index_built(); }

 private:
  friend class BodyArena;
  explicit Snapshot(Entries* b) noexcept : body_(b) {}
  // Makes the body this handle's own, with room for one more entry, and
  // ready for a change.
  Entries& own_for_push() {
    Entries* b = body_;
    if (b->use_count() == 1 && b->size_ < b->capacity_) [[likely]] {
      b->changing();
      return *b;
    }
    return own_for_push_slow();
  }
  Entries& own_for_push_slow();
  // The position of the first entry `sel` matches (size() when none).
  std::size_t position_of(const Selector& sel) const;
  Entries* body_;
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
