#include "indicators/leaves/pick.hpp"

namespace kavora::indicators {

const market::Atom* Pick::select(const snapshot::Snapshot& bar) const {
  if (bar.size() == 1) return select_one(bar.entries().front());
  if (!selector_.symbol && !selector_.stream) return bar.sole_atom_or_panic();
  if (const market::Atom* found = bar.find(selector_, hint_)) return found;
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
