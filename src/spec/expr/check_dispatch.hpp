#pragma once
// The tag dispatch used while the calling thread's check-mode flag is set:
// the node's tag name and body, read so that hole markers in the body are
// tolerated and recorded. A unit tag discards its body unread; a newtype
// body is read by the hole-tolerant value policy of its kind; a struct body
// that is a hole is observed as a table and walked as no pairs, an untagged
// mapping is walked with the hole-tolerant policy, and a body under tags of
// its own (or none) takes the plain walk; anything else is refused with
// "struct variant NodeSpecRaw::{Variant}".
#include <string_view>

#include "spec/expr/node.hpp"

namespace kavora::spec::expr {

Result<NodeSpec> check_mode_dispatch(std::string_view tag_name, YamlValue body);

}  // namespace kavora::spec::expr
