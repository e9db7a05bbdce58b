#pragma once
// Breadcrumbs on build failures: each failing node puts its tag before the
// message, so a failure three levels deep reads "!a > !b > !c > message".
#include <string>
#include <string_view>

#include "spec/expr/node.hpp"

namespace kavora::spec::expr {

// "!{tag} > {message}", the tag made from the node's variant name
// (snake_tag): a CrossesAbove node gives "!crosses_above", StdDev "!std_dev".
std::string trail(const NodeSpec& node, std::string message);

// "!" and the snake case of the leading run of ASCII letters and digits of
// a debug text ("BarsSinceHigh { .. }" gives "!bars_since_high").
std::string snake_tag(std::string_view debug_text);

}  // namespace kavora::spec::expr
