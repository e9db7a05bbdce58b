#pragma once
// The tag dispatch used while the calling thread's check-mode flag is set:
// the node's tag name and body, read so that hole markers in the body are
// tolerated and recorded.
#include <string_view>

#include "spec/expr/node.hpp"

namespace kavora::spec::expr {

Result<NodeSpec> check_mode_dispatch(std::string_view tag_name, YamlValue body);

}  // namespace kavora::spec::expr
