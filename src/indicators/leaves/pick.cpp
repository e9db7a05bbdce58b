#include "indicators/leaves/pick.hpp"

namespace kavora::indicators {

const market::Atom* Pick::select(const snapshot::Snapshot& bar) const {
  if (!selector_.symbol && !selector_.stream) {
    // One entry: it is the sole priceable series when it carries a candle.
    if (bar.size() == 1) {
      const market::Atom& only = bar.entries().front().atom;
      return only.candle ? &only : nullptr;
    }
    return bar.sole_atom_or_panic();
  }
  if (bar.size() == 1) {
    // The one entry, or the sole series it is when the root names it apart.
    const snapshot::Entry& only = bar.entries().front();
    if (selector_.matches(only.symbol, only.stream)) return &only.atom;
    return implied_ && only.atom.candle ? &only.atom : nullptr;
  }
  if (const market::Atom* found = bar.find(selector_)) return found;
  if (!implied_) return nullptr;
  // The root's series is missing from this bar: a bar with exactly one
  // priceable series is read as that series; otherwise nothing, never a stop.
  auto sole = bar.sole_atom_or_err();
  return sole ? *sole : nullptr;
}

const market::Atom* Pick::advance(const snapshot::Snapshot& bar) {
  // Select before keeping the bar: a selection that stops leaves the pick
  // as it was. The atom lies in the body last_ now shares with the bar.
  const market::Atom* atom = select(bar);
  last_ = bar;
  atom_ = atom;
  return atom_;
}

}  // namespace kavora::indicators

namespace kavora {
template class runtime::Erased<indicators::Pick>;
template class runtime::Erased<indicators::PickAny>;
}  // namespace kavora
