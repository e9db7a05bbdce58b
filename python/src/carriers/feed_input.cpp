/*
 * Counts the rows of a feed by asking whichever of the three inputs it holds.
 */
#include "carriers/feed_input.hpp"

namespace kavora::py::carriers {

std::size_t FeedInput::rows() const noexcept {
  if (const auto* c = candles()) return c->rows();
  if (const auto* r = reals()) return r->size();
  return snapshots()->size();
}

}  // namespace kavora::py::carriers
