#include "indicators/leaves/pick.hpp"

namespace kavora::indicators {

const market::Atom* Pick::advance(const snapshot::Snapshot& bar) {
  // Select before keeping the bar: a selection that stops leaves the pick
  // as it was. The atom lies in the body last_ now shares with the bar.
  const market::Atom* atom = rule_.select(bar);
  last_ = bar;
  atom_ = atom;
  return atom_;
}

}  // namespace kavora::indicators

namespace kavora {
template class runtime::Erased<indicators::Pick>;
template class runtime::Erased<indicators::PickAny>;
}  // namespace kavora
