/*
 * Looks up line tags by exact, case-sensitive name and instantiates the listed Component classes.
 */
#include "indicators/control/component.hpp"

namespace kavora::indicators {

const LineTag* line_tag(std::string_view tag) noexcept {
  for (const auto& t : kLineTags)
    if (t.tag == tag) return &t;
  return nullptr;
}

}  // namespace kavora::indicators

KAVORA_COMPONENT_NODES(KAVORA_INSTANTIATE_NODE_CLASS)
