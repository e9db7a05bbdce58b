#include "spec/expr/check_dispatch.hpp"

#include "spec/read/tag_reader.hpp"

namespace kavora::spec::expr {

Result<NodeSpec> check_mode_dispatch(std::string_view tag_name, YamlValue&& body) {
  // The tag is looked up exactly as the plain reader does; the body is read
  // with the plain readers for now (a hole standing for a whole child is
  // already tolerated by the parser itself).
  auto tag = read::lookup_node_tag(tag_name);
  if (!tag) return fail(std::move(tag).error());
  return read::read_variant(*tag, std::move(body));
}

}  // namespace kavora::spec::expr
