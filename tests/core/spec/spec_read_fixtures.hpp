#pragma once
// Reading expressions in tests: from YAML text with its tags, or through the
// tree form as a document given as a dict would be.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "spec/expr/node.hpp"
#include "spec/expr/parse.hpp"
#include "spec/text/input.hpp"

namespace kavora::spec::testing {

// The YAML value of a text (tags kept); the test fails on a reader error.
inline YamlValue yaml_of(std::string_view text) {
  auto v = input::parse_yaml_at(text, "test");
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().render());
  return v.ok() ? std::move(*v) : YamlValue();
}

// The node's debug text, or "error: " and the message.
inline std::string outcome(const Result<NodeSpec>& r) { return r ? r->debug() : "error: " + r.error(); }

// Read from YAML text, tags as written.
inline std::string read_yaml_text(std::string_view text) { return outcome(NodeSpec::try_from(yaml_of(text))); }

// Read through the tree form (tags become one-key mappings).
inline std::string read_tree_text(std::string_view text) {
  auto tree = input::parse_value_at(text, "test");
  if (!tree) return "tree error: " + tree.error().render();
  return outcome(expr::node_from_json(*tree));
}

}  // namespace kavora::spec::testing
