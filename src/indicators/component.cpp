/*
 * Finds a line tag's table entry by exact name, null when absent, and instantiates the node
 * classes that KAVORA_COMPONENT_NODES lists.
 */
#include "indicators/component.hpp"

namespace kavora::indicators {

const LineTag* line_tag(std::string_view tag) noexcept {
  for (const auto& t : kLineTags)
    if (t.tag == tag) return &t;
  return nullptr;
}

}  // namespace kavora::indicators

#define KAVORA_COMPONENT_INSTANTIATE_(...) \
  template class __VA_ARGS__;              \
  KAVORA_INSTANTIATE_NODE(__VA_ARGS__)
KAVORA_COMPONENT_NODES(KAVORA_COMPONENT_INSTANTIATE_)
#undef KAVORA_COMPONENT_INSTANTIATE_
