#pragma once
// EntryPick: the rule by which a pick chooses the atom of a bar it reads. The
// empty selector reads the bar's sole priceable series (two or more stop
// with the sole-atom message); a selector reads the entry it names, and, for
// a selector the document root supplied rather than one named on the leaf
// (`implied`), falls back to the bar's only priceable series when the bar
// lacks that entry (nothing when there are none or several, never a stop).
// It keeps nothing: the atom returned lies inside the bar it was given.
#include <cstdint>

#include "snapshot/snapshot.hpp"

namespace kavora::snapshot {

struct EntryPick {
  market::Selector selector;
  bool implied = false;
  // Where the selector's entry was found last, tried first on the next bar
  // (a guess only: no state, and any value will do).
  mutable std::uint32_t hint = UINT32_MAX;
  // The layout last read by a symbol's selector (a bar's shape token) and
  // the position there of the entry it names (UINT32_MAX: none): a bar of
  // that layout is read at that position, without a search. The token is
  // held, so its address cannot come back as another layout's.
  mutable ShapePtr layout{};
  mutable std::uint32_t layout_pos = UINT32_MAX;

  // The chosen atom inside `bar`, or null when there is none.
  const Atom* peek(const Snapshot& bar) const {
    if (bar.size() == 1) return select_one(bar.entries().front());
    if (layout_pos != UINT32_MAX && bar.body().shape() == layout.get()) return &bar.entries()[layout_pos].atom;
    return select(bar);
  }
  // The same for a bar of any size, by the snapshot's search.
  const Atom* select(const Snapshot& bar) const;
  // The choice from a bar of one entry: the entry the selector names (the
  // empty selector: the entry when it carries a candle), or, for an implied
  // selector, the entry as the bar's sole series when it carries a candle.
  const Atom* select_one(const Entry& only) const noexcept {
    if (!selector.symbol && !selector.stream) return only.atom.candle ? &only.atom : nullptr;
    if (selector.matches(only.symbol, only.stream)) return &only.atom;
    return implied && only.atom.candle ? &only.atom : nullptr;
  }
  // select_one where it needs no comparison of texts (no stream in the
  // selector; the entry naming no symbol, or the selector's symbol by its
  // shared text): true with the atom, or null, in `atom`; false otherwise.
  bool quick_one(const Entry& only, const Atom*& atom) const noexcept {
    if (selector.stream) return false;
    const bool candle = only.atom.candle.has_value();
    if (!selector.symbol) {
      atom = candle ? &only.atom : nullptr;
    } else if (!only.symbol) {
      atom = implied && candle ? &only.atom : nullptr;
    } else if (&only.symbol->text() == &selector.symbol->text()) {
      atom = &only.atom;
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace kavora::snapshot
