#pragma once
// The node catalogue: the description of every node (node/description.hpp),
// each listed once, in a fixed order. It is what the Python constructors,
// the document readers, the grammar catalogue and the schemas read for a
// node's name, family, parameters (kind, default or required, check, doc),
// doc and output lines.
#include <span>
#include <string_view>

#include "indicators/node/description.hpp"

namespace kavora::indicators {

// Every description, in catalogue order.
std::span<const NodeDescription* const> node_catalogue() noexcept;
// The description of that name, or null.
const NodeDescription* find_node(std::string_view name) noexcept;

}  // namespace kavora::indicators
