#pragma once
// The node catalogue: one grammar record per expression tag, built from the
// tag table and its prose (NodeSpec::grammar_tags), and the renderer that
// turns a default value into the bare tag fragment it stands for.
#include <optional>
#include <string>
#include <string_view>

#include "spec/expr/node.hpp"
#include "spec/grammar/records.hpp"

namespace kavora::spec::grammar {

// What default_expr_of needs of a value: its variant name, whether its body
// is positional, and whether any of its named fields is set.
struct VariantShape {
  std::string_view variant;
  bool positional = false;
  bool any_field_set = false;
};

// The fragment a default value stands for: "!" and its tag when the value
// has no body or only unset optional fields ("!close", "!entry",
// "!everything"); nothing when a field is set or the body is positional.
std::optional<std::string> default_expr_of(const VariantShape& value);
std::optional<std::string> default_expr_of(NodeSpec node);

// Whether the remainder of a diagnostic text after the variant name (already
// trimmed) writes no field or only fields holding "None".
bool all_fields_defaulted(std::string_view rest) noexcept;

// The grammar name of a field kind or newtype body ("node", "positive_uint",
// "literal", "node_list", ...).
std::string_view field_type_name(expr::FieldKind k) noexcept;

}  // namespace kavora::spec::grammar
