#pragma once
// The one road from a YAML value to a node: NodeSpec::parse_unchecked brings
// the loose shapes of a document into a tagged value, parse_normalised
// rewrites the language's sugar and hands the result to the tag reader. The
// checked readers (NodeSpec::try_from, RealNode / BoolNode::try_from,
// ValueLit::try_from) are declared with their types; this header adds the
// sugar step and the readers over the tree form.
#include <optional>
#include <string_view>
#include <vector>

#include "spec/expr/node.hpp"
#include "util/json.hpp"

namespace kavora::spec::expr {

// Expressions nest at most this many levels (every node read counts one).
inline constexpr int kMaxExprDepth = 256;

// Sugar (!equal_weight, the calendar words, the unary wrappers), then the
// tag reader (the hole-tolerant one while the check-mode flag is set); a
// failure under a tagged value reads "!{tag} > {message}".
Result<NodeSpec> parse_normalised(YamlValue v);

// The words that read as a calendar edge (`daily` is `!changed { source:
// !day }`), written bare or as a tag without a body.
std::vector<std::string_view> calendar_words();

// Readers over the tree form (a document given as a dict or as JSON): the
// value converted to a YAML value, then read as above.
Result<NodeSpec> node_from_json(const Json& j);
Result<std::optional<NodeSpec>> opt_node_from_json(const Json& j);
Result<std::optional<RealNode>> opt_real_from_json(const Json& j);
Result<RealNode> real_from_json(const Json& j);
// The body of a variant holding a list of symbol names (a basket universe).
Result<std::vector<SymbolName>> symbols_from_json(const Json* body);

}  // namespace kavora::spec::expr
