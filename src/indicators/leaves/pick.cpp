#include "indicators/leaves/pick.hpp"

namespace kavora::indicators {

const market::Atom* Pick::select(const snapshot::Snapshot& bar) const {
  if (!selector_.symbol && !selector_.stream) return bar.sole_atom_or_panic();
  if (const market::Atom* found = bar.find(selector_)) return found;
  if (!implied_) return nullptr;
  // The root's series is missing from this bar: a bar with exactly one
  // priceable series is read as that series; otherwise nothing, never a stop.
  auto sole = bar.sole_atom_or_err();
  return sole ? *sole : nullptr;
}

const std::optional<market::Atom>& Pick::advance(const snapshot::Snapshot& bar) {
  last_ = bar;
  if (const market::Atom* atom = select(bar)) {
    value_ = *atom;
  } else {
    value_.reset();
  }
  return value_;
}

}  // namespace kavora::indicators

namespace kavora {
template class runtime::Erased<indicators::Pick>;
template class runtime::Erased<indicators::PickAny>;
}  // namespace kavora
