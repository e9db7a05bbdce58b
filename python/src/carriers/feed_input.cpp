#include "carriers/feed_input.hpp"

#include "convert/snapshots.hpp"

namespace kavora::py::carriers {

FeedInput FeedInput::convert(Root root, PyObject* data) {
  switch (root) {
    case Root::Identity: return FeedInput(Variant(std::in_place_index<1>, convert::reals_from_series(data)));
    case Root::Snapshot: return FeedInput(Variant(std::in_place_index<2>, convert::snapshots_from_sequence(data)));
    case Root::Candle:
    case Root::Atom:
    case Root::Constant: break;
  }
  return FeedInput(Variant(std::in_place_index<0>, convert::columns_from_frame(data)));
}

std::size_t FeedInput::rows() const noexcept {
  if (const auto* c = candles()) return c->rows();
  if (const auto* r = reals()) return r->size();
  return snapshots()->size();
}

}  // namespace kavora::py::carriers
