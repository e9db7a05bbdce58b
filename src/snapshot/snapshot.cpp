#include "snapshot/snapshot.hpp"

#include "snapshot/entry_pick.hpp"

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <new>

#include <fmt/format.h>

#include "util/stop.hpp"

namespace kavora::snapshot {

Entries::Entries(std::uint32_t capacity) noexcept : capacity_(capacity) {
  if (Lookup* l = inline_lookup()) lookup_.store(new (l) Lookup(), std::memory_order_relaxed);
}

Entries::~Entries() {
  for (std::uint32_t i = 0; i < size_; ++i) slots()[i].~Entry();
  Lookup* l = lookup_.load(std::memory_order_acquire);
  if (l == inline_lookup()) {
    if (l) l->~Lookup();
  } else {
    delete l;
  }
}

std::size_t Entries::bytes_for(std::size_t capacity) noexcept {
  return sizeof(Entries) + capacity * sizeof(Entry) + (capacity >= 2 ? sizeof(Lookup) : 0);
}

Entries* Entries::make(std::size_t capacity) {
  if (capacity >= kNone) throw std::bad_alloc();
  void* at = ::operator new(bytes_for(capacity));
  return new (at) Entries(static_cast<std::uint32_t>(capacity));
}

// ---- bodies in bulk

// A block: its header, then bodies side by side. The block is aligned to
// its size, so a body finds its block from its own address.
struct BodyArena::Block {
  static constexpr std::size_t kBytes = std::size_t{2} << 20;
  std::atomic<std::size_t> live{1};  // bodies in it, and one for the arena filling it

  static Block* of(const void* body) noexcept {
    return reinterpret_cast<Block*>(reinterpret_cast<std::uintptr_t>(body) & ~(kBytes - 1));
  }
  // Blocks freed lately, kept for the next to be made: their pages are
  // the system's to take back (lazily freed) until they are written again,
  // so a short list of bars built over one just dropped does not pay for
  // fresh pages. At most kKept, a small reserve; beyond that a freed block
  // is unmapped, so the memory of a long list goes back to the system
  // once its bars are freed.
  static constexpr std::size_t kKept = 4;
  struct Kept {
    ForkMutex mutex;
    std::vector<void*> blocks;
  };
  static Kept& kept() {
    // Never destroyed: bodies may outlive any order of destruction at exit.
    static auto* const k = [] {
      auto* made = new Kept();
      made->blocks.reserve(kKept);
      return made;
    }();
    return *k;
  }

  static Block* make() {
    {
      Kept& k = kept();
      std::lock_guard lock(k.mutex);
      if (!k.blocks.empty()) {
        void* at = k.blocks.back();
        k.blocks.pop_back();
        return new (at) Block();
      }
    }
    // Twice the size, then the unaligned ends given back.
    void* raw = ::mmap(nullptr, 2 * kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto at = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (at + kBytes - 1) & ~(kBytes - 1);
    if (aligned > at) ::munmap(raw, aligned - at);
    if (const std::uintptr_t tail = at + 2 * kBytes - (aligned + kBytes); tail > 0)
      ::munmap(reinterpret_cast<void*>(aligned + kBytes), tail);
    // Large pages where the system gives them: far fewer first touches.
    ::madvise(reinterpret_cast<void*>(aligned), kBytes, MADV_HUGEPAGE);
    return new (reinterpret_cast<void*>(aligned)) Block();
  }
  void retain() noexcept { count_up(live); }
  void release() noexcept {
    if (count_down(live) != 1) return;
    this->~Block();
    void* at = static_cast<void*>(this);
    {
      Kept& k = kept();
      std::lock_guard lock(k.mutex);
      if (k.blocks.size() < kKept) {
        ::madvise(at, kBytes, MADV_FREE);
        k.blocks.push_back(at);
        return;
      }
    }
    ::munmap(at, kBytes);
  }
};

BodyArena::~BodyArena() {
  if (block_) block_->release();
}

Snapshot BodyArena::with_room(std::size_t n) {
  constexpr std::size_t kHead = (sizeof(Block) + alignof(Entries) - 1) / alignof(Entries) * alignof(Entries);
  if (n >= Entries::kNone) throw std::bad_alloc();
  const std::size_t bytes = Entries::bytes_for(n);
  if (bytes > (Block::kBytes - kHead) / 4) return Snapshot::with_room(n);
  if (block_ == nullptr || static_cast<std::size_t>(end_ - next_) < bytes) {
    Block* fresh = Block::make();
    if (block_) block_->release();
    block_ = fresh;
    next_ = reinterpret_cast<char*>(fresh) + kHead;
    end_ = reinterpret_cast<char*>(fresh) + Block::kBytes;
  }
  auto* body = new (next_) Entries(static_cast<std::uint32_t>(n));
  body->in_block_ = true;
  block_->retain();
  next_ += bytes;
  return Snapshot(body);
}

Entries* Entries::copy(std::size_t capacity) const {
  Entries* b = make(capacity);
  try {
    for (const Entry& e : *this) b->append(Entry(e));
  } catch (...) {
    b->release();
    throw;
  }
  return b;
}

Entries* Entries::move_into(std::size_t capacity) {
  Entries* b = make(capacity);
  for (std::uint32_t i = 0; i < size_; ++i) b->append(std::move(slots()[i]));
  return b;
}

void Entries::destroy() const noexcept {
  Entries* self = const_cast<Entries*>(this);
  const bool in_block = in_block_;
  self->~Entries();
  if (in_block)
    BodyArena::Block::of(self)->release();
  else
    ::operator delete(static_cast<void*>(self));
}

void Entries::forget_lookup() noexcept {
  Lookup* l = lookup_.load(std::memory_order_relaxed);
  if (l->shaped.load(std::memory_order_relaxed)) {
    l->shape.reset();
    l->shaped.store(false, std::memory_order_relaxed);
  }
  if (l->built.load(std::memory_order_relaxed)) {
    l->index.clear();
    l->first.clear();
    l->built.store(false, std::memory_order_relaxed);
  }
}

ForkMutex& Entries::lookup_mutex(const Entries* body) noexcept {
  // A lookup is built or given once per body, so a few dozen mutexes serve
  // every body; never destroyed, as bodies may outlive static destruction.
  static constexpr std::size_t kStripes = 64;
  static auto* const stripes = new ForkMutex[kStripes];
  const auto at = reinterpret_cast<std::uintptr_t>(body) / alignof(Entries);
  return stripes[(at ^ (at >> 6) ^ (at >> 12)) % kStripes];
}

Entries::Lookup& Entries::lookup() const {
  Lookup* l = lookup_.load(std::memory_order_acquire);
  if (l != nullptr) return *l;
  auto made = std::make_unique<Lookup>();
  if (lookup_.compare_exchange_strong(l, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return *made.release();
  return *l;  // another reader made it first
}

const ShapePtr& Entries::give_shape(ShapePtr shape) const {
  Lookup& l = lookup();
  std::lock_guard lock(lookup_mutex(this));
  if (!l.shaped.load(std::memory_order_relaxed)) {
    l.shape = std::move(shape);
    l.shaped.store(true, std::memory_order_release);
  }
  return l.shape;
}

void Entries::build_index(Lookup& l) const {
  std::size_t named = 0;
  for (const auto& e : *this) named += e.symbol ? 1 : 0;
  std::size_t cap = 16;
  while (cap < named * 2) cap *= 2;
  l.index.assign(cap, Cell{});
  l.first.assign(size_, 0);
  l.shift = 64 - std::countr_zero(cap);
  const std::size_t mask = cap - 1;
  const Entry* list = data();
  for (std::size_t i = 0; i < size_; ++i) {
    const auto& sym = list[i].symbol;
    if (!sym) continue;
    const std::uint64_t h = sym->cached_hash();
    for (std::size_t at = start(l, h);; at = (at + 1) & mask) {
      Cell& c = l.index[at];
      if (c.pos == kNone) {
        c = Cell{h, static_cast<std::uint32_t>(i)};
        l.first[i] = 1;
        break;
      }
      if (c.hash == h && *list[c.pos].symbol == *sym) break;  // the first entry stays
    }
  }
}

const Entries::Lookup& Entries::ensure_index() const {
  Lookup& l = lookup();
  if (l.built.load(std::memory_order_acquire)) return l;
  std::lock_guard guard(lookup_mutex(this));
  if (!l.built.load(std::memory_order_relaxed)) {
    build_index(l);
    l.built.store(true, std::memory_order_release);
  }
  return l;
}

std::uint32_t Entries::first_of(const Symbol& symbol) const {
  const Lookup& l = ensure_index();
  const std::uint64_t h = symbol.cached_hash();
  const std::size_t mask = l.index.size() - 1;
  const Entry* list = data();
  for (std::size_t at = start(l, h);; at = (at + 1) & mask) {
    const Cell& c = l.index[at];
    if (c.pos == kNone) return kNone;
    if (c.hash == h && *list[c.pos].symbol == symbol) return c.pos;
  }
}

Snapshot Snapshot::of_atom(Atom atom) {
  Snapshot s = with_room(1);
  s.body_->append(Entry{std::nullopt, std::nullopt, std::move(atom)});
  return s;
}

Snapshot Snapshot::of_entries(std::vector<Entry> entries) {
  Snapshot s = with_room(entries.size());
  for (Entry& e : entries) s.body_->append(std::move(e));
  return s;
}

Entries& Snapshot::own_for_push_slow() {
  Entries* b = body_;
  if (b->use_count() != 1) {
    // Shared: the copy is this handle's own; the others keep the old body.
    Entries* mine = b->copy(b->size() + 1);
    body_ = mine;
    b->release();
    return *mine;
  }
  if (b->size() >= b->capacity()) {
    const std::size_t grown = b->capacity() == 0 ? 1 : b->capacity() * 2;
    body_ = b->move_into(grown);
    b->release();
    return *body_;
  }
  b->changing();
  return *b;
}

void Snapshot::push(std::optional<Symbol> symbol, std::optional<StreamId> stream, Atom atom) {
  emplace(std::move(symbol), std::move(stream), std::move(atom));
}

void Snapshot::assign(const Selector& key, Atom atom) {
  Entries* b = body_;
  // A body of the one entry the key names exactly, held here alone: the
  // same entry comes back with the new atom, so it takes the atom in place.
  if (b->use_count() == 1 && b->size() == 1 && b->front().symbol == key.symbol && b->front().stream == key.stream) {
    b->changing();
    b->slots()[0].atom = std::move(atom);
    return;
  }
  // The entries the key does not match, then the new one, in a new body.
  std::size_t kept = 0;
  for (const Entry& e : *b) kept += key.matches(e.symbol, e.stream) ? 0 : 1;
  Snapshot fresh = with_room(kept + 1);
  const bool alone = b->use_count() == 1;
  for (std::uint32_t i = 0; i < b->size_; ++i) {
    Entry& e = b->slots()[i];
    if (key.matches(e.symbol, e.stream)) continue;
    fresh.body_->append(alone ? Entry(std::move(e)) : Entry(e));
  }
  fresh.body_->append(Entry{key.symbol, key.stream, std::move(atom)});
  *this = std::move(fresh);
}

std::size_t Snapshot::position_of(const Selector& sel) const {
  const Entries& list = *body_;
  std::size_t start = 0;
  if (sel.symbol && list.size() >= kIndexThreshold && list.size() < Entries::kNone) {
    start = body_->first_of(*sel.symbol);
    if (start == Entries::kNone) return list.size();
  }
  for (std::size_t i = start; i < list.size(); ++i) {
    const auto& e = list[i];
    if (sel.matches(e.symbol, e.stream)) return i;
  }
  return list.size();
}

const Atom* Snapshot::find(const Selector& sel) const {
  const Entries& list = *body_;
  const std::size_t i = position_of(sel);
  return i < list.size() ? &list[i].atom : nullptr;
}

const Atom* Snapshot::find(const Selector& sel, std::uint32_t& hint) const {
  const Entries& list = *body_;
  const std::size_t i = position_of(sel, hint);
  return i < list.size() ? &list[i].atom : nullptr;
}

std::size_t Snapshot::position_of(const Selector& sel, std::uint32_t& hint) const {
  const Entries& list = *body_;
  if (!sel.symbol || list.size() < kIndexThreshold || list.size() >= Entries::kNone) return position_of(sel);
  // An entry that matches and is the first naming the symbol is the first
  // that matches.
  if (hint < list.size() && sel.matches(list[hint].symbol, list[hint].stream) && body_->first_named(hint)) return hint;
  const std::size_t i = position_of(sel);
  if (i == list.size()) return i;
  hint = static_cast<std::uint32_t>(i);
  return i;
}

bool Snapshot::names(const Symbol& symbol) const {
  const Entries& list = *body_;
  if (list.size() >= kIndexThreshold && list.size() < Entries::kNone) return body_->first_of(symbol) != Entries::kNone;
  for (const auto& e : list)
    if (e.symbol && *e.symbol == symbol) return true;
  return false;
}

Result<const Atom*, std::size_t> Snapshot::sole_atom_or_err() const {
  const Entries& list = *body_;
  const Atom* first = nullptr;
  std::size_t i = 0;
  for (; i < list.size(); ++i) {
    if (list[i].atom.candle) {
      first = &list[i].atom;
      break;
    }
  }
  if (!first) return static_cast<const Atom*>(nullptr);
  std::size_t more = 0;
  for (++i; i < list.size(); ++i)
    if (list[i].atom.candle) ++more;
  if (more == 0) return first;
  return Err<std::size_t>{more + 1};
}

const Atom* Snapshot::sole_atom_or_panic() const {
  auto r = sole_atom_or_err();
  if (!r) throw InputStop(sole_atom_panic_message(r.error()));
  return *r;
}

const Atom* EntryPick::select(const Snapshot& bar) const {
  if (bar.size() == 1) return select_one(bar.entries().front());
  if (!selector.symbol && !selector.stream) return bar.sole_atom_or_panic();
  const Shape* shape = selector.stream ? nullptr : bar.body().shape();
  const Atom* found = nullptr;
  if (shape != nullptr && shape == layout.get()) {
    if (layout_pos != UINT32_MAX) found = &bar.entries()[layout_pos].atom;
  } else {
    const std::size_t i = bar.position_of(selector, hint);
    if (i < bar.size()) found = &bar.entries()[i].atom;
    if (shape != nullptr) {
      layout = bar.body().shape_token();
      layout_pos = i < bar.size() ? static_cast<std::uint32_t>(i) : UINT32_MAX;
    }
  }
  if (found != nullptr) return found;
  if (!implied) return nullptr;
  // The root's series is missing from this bar: a bar with exactly one
  // priceable series is read as that series; otherwise nothing, never a stop.
  auto sole = bar.sole_atom_or_err();
  return sole ? *sole : nullptr;
}

std::string sole_atom_panic_message(std::size_t count) {
  return fmt::format(
      "Snapshot::sole_atom_or_panic: no leaf named an asset, and this bar carries {} priceable series — "
      "there is no single one to unpack.\n\n"
      "This is an *unrooted* context: one that blesses no series of its own, so every leaf under it has to "
      "name its asset. Those are a pairs document (two legs, neither privileged), a portfolio's `weights:` / "
      "`rebalance_on:`, and a `!sharpe`-style embedded `strategy:`. A single-asset, basket or multi-asset "
      "document blesses its own symbol and does not reach this.\n\n"
      "To fix, name the asset on the leaf:\n\n"
      "- YAML — `!close {{ source: !pick {{ symbol: BTCUSDT }} }}`\n"
      "- engine — `Pick::matching(Selector::by_symbol(..))` in place of `Pick::new()`\n\n"
      "Note this is *not* how an absent series is reported. A strategy whose declared symbol does not quote "
      "on a given bar reads `None` and does not advance; a declared symbol absent from the entire stream is "
      "refused up front, by name.",
      count);
}

}  // namespace kavora::snapshot
