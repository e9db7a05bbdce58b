/*
 * Boxes the leaf that visit_field picks for a code as a candle-fed chain.
 */
#include "carriers/bare_leaf.hpp"

namespace kavora::py::carriers {

RealChain<Candle> field_chain(FieldCode code) {
  return visit_field(code, [](auto leaf) -> RealChain<Candle> { return runtime::erase(std::move(leaf)); });
}

}  // namespace kavora::py::carriers
