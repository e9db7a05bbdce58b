#pragma once
// The type rules of the expression language, read from the tag table's
// output and slot columns: the static output type of a node, the child
// slots of a node instance, and the one-level check every reader applies to
// each node it reads.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spec/expr/node.hpp"
#include "util/result.hpp"

namespace kavora::spec::typecheck {

using runtime::PayloadType;

// The static output type; none when it is known only at build (a `get`, a
// book, a list or placeholder literal, a timeframe node around one of them).
std::optional<PayloadType> output_type(const NodeSpec& node) noexcept;

// One child slot of a node instance.
struct Child {
  std::string_view slot;
  expr::Expect expect;
  const NodeSpec* node;  // owned by the parent
};
// The slots in checking order: an absent optional child gives none, a list
// one per element, `match` its `on`, its `default`, then one per case value.
std::vector<Child> children(const NodeSpec& node);

// The node's immediate children against what its slots admit; the first
// violation is the message.
Status check_immediate(const NodeSpec& node);

// Every node tag name, without "!", in table order (157 names).
std::vector<std::string> known_node_tags();

// The "-valued" demand of a document field: a node whose static type is
// known and differs from `required` is refused.
Status expect_output(const NodeSpec& node, PayloadType required);

}  // namespace kavora::spec::typecheck
