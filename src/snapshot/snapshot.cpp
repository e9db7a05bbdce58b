#include "snapshot/snapshot.hpp"

#include "snapshot/entry_pick.hpp"

#include <bit>

#include <fmt/format.h>

#include "util/stop.hpp"

namespace kavora::snapshot {

void Entries::build_index() const {
  std::size_t named = 0;
  for (const auto& e : entries_) named += e.symbol ? 1 : 0;
  std::size_t cap = 16;
  while (cap < named * 2) cap *= 2;
  index_.assign(cap, Cell{});
  first_.assign(entries_.size(), 0);
  shift_ = 64 - std::countr_zero(cap);
  const std::size_t mask = cap - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto& sym = entries_[i].symbol;
    if (!sym) continue;
    const std::uint64_t h = sym->cached_hash();
    for (std::size_t at = start(h);; at = (at + 1) & mask) {
      Cell& c = index_[at];
      if (c.pos == kNone) {
        c = Cell{h, static_cast<std::uint32_t>(i)};
        first_[i] = 1;
        break;
      }
      if (c.hash == h && *entries_[c.pos].symbol == *sym) break;  // the first entry stays
    }
  }
}

void Entries::ensure_index() const {
  if (built_.load(std::memory_order_acquire)) return;
  std::lock_guard guard(build_mutex_);
  if (!built_.load(std::memory_order_relaxed)) {
    build_index();
    built_.store(true, std::memory_order_release);
  }
}

std::uint32_t Entries::first_of(const Symbol& symbol) const {
  ensure_index();
  const std::uint64_t h = symbol.cached_hash();
  const std::size_t mask = index_.size() - 1;
  for (std::size_t at = start(h);; at = (at + 1) & mask) {
    const Cell& c = index_[at];
    if (c.pos == kNone) return kNone;
    if (c.hash == h && *entries_[c.pos].symbol == symbol) return c.pos;
  }
}

Snapshot Snapshot::of_atom(Atom atom) {
  std::vector<Entry> v;
  v.push_back(Entry{std::nullopt, std::nullopt, std::move(atom)});
  return Snapshot(std::make_shared<Entries>(std::move(v)));
}

void Snapshot::push(std::optional<Symbol> symbol, std::optional<StreamId> stream, Atom atom) {
  if (body_.use_count() != 1) {
    body_ = std::make_shared<Entries>(*body_);
  } else {
    body_->discard_index();
  }
  body_->forget_plain();
  body_->mutable_list().push_back(Entry{std::move(symbol), std::move(stream), std::move(atom)});
}

void Snapshot::assign(const Selector& key, Atom atom) {
  if (body_.use_count() != 1) body_ = std::make_shared<Entries>(*body_);
  auto& list = body_->mutable_list();
  body_->forget_plain();
  // A body of the one entry the key names exactly: the same entry comes
  // back with the new atom, so it takes the atom in place.
  if (list.size() == 1 && list[0].symbol == key.symbol && list[0].stream == key.stream) {
    list[0].atom = std::move(atom);
    body_->discard_index();
    return;
  }
  std::erase_if(list, [&](const Entry& e) { return key.matches(e.symbol, e.stream); });
  body_->discard_index();
  list.push_back(Entry{key.symbol, key.stream, std::move(atom)});
}

std::size_t Snapshot::position_of(const Selector& sel) const {
  const auto& list = body_->list();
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
  const auto& list = body_->list();
  const std::size_t i = position_of(sel);
  return i < list.size() ? &list[i].atom : nullptr;
}

const Atom* Snapshot::find(const Selector& sel, std::uint32_t& hint) const {
  const auto& list = body_->list();
  const std::size_t i = position_of(sel, hint);
  return i < list.size() ? &list[i].atom : nullptr;
}

std::size_t Snapshot::position_of(const Selector& sel, std::uint32_t& hint) const {
  const auto& list = body_->list();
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
  const auto& list = body_->list();
  if (list.size() >= kIndexThreshold && list.size() < Entries::kNone) return body_->first_of(symbol) != Entries::kNone;
  for (const auto& e : list)
    if (e.symbol && *e.symbol == symbol) return true;
  return false;
}

Result<const Atom*, std::size_t> Snapshot::sole_atom_or_err() const {
  const auto& list = body_->list();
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
