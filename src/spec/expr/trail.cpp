#include "spec/expr/trail.hpp"

namespace kavora::spec::expr {

std::string snake_tag(std::string_view debug_text) {
  std::string out = "!";
  for (std::size_t i = 0; i < debug_text.size(); ++i) {
    const char c = debug_text[i];
    if (c >= 'A' && c <= 'Z') {
      if (i) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else {
      break;
    }
  }
  return out;
}

std::string trail(const NodeSpec& node, std::string message) {
  // The debug rendering starts with the variant name, which is all the tag needs.
  std::string out = snake_tag(node.variant());
  out += " > ";
  out += message;
  return out;
}

}  // namespace kavora::spec::expr
