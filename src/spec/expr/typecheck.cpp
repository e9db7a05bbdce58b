#include "spec/expr/typecheck.hpp"

#include <fmt/format.h>

#include "spec/expr/trail.hpp"

namespace kavora::spec::typecheck {

using expr::Expect;
using expr::OutputRule;
using expr::snake_tag;

std::optional<PayloadType> output_type(const NodeSpec& node) noexcept {
  // A loop, not recursion: timeframe wrappers nest as deep as the document.
  const NodeSpec* n = &node;
  for (;;) {
    const expr::OutputRow& out = n->row().output;
    switch (out.rule) {
      case OutputRule::Fixed: return out.type;
      case OutputRule::Unknown: return std::nullopt;
      case OutputRule::FromLiteral: {
        const ValueLit& lit = n->literal(0);
        switch (lit.kind()) {
          case ValueLit::Kind::Real: return PayloadType::Real;
          case ValueLit::Kind::Bool: return PayloadType::Bool;
          case ValueLit::Kind::Str: return PayloadType::Str;
          default: return std::nullopt;
        }
      }
      case OutputRule::Through: {
        const NodeSpec* inner = n->child(out.field);
        if (inner == nullptr) return std::nullopt;
        n = inner;
        break;
      }
    }
  }
}

namespace {

// Calls f(slot, child) for every child slot of the node instance, in
// checking order, until f returns an error.
template <class F>
Status for_each_child(const NodeSpec& node, F&& f) {
  for (const expr::SlotRow& s : node.row().slots()) {
    const FieldValue& v = node.field(s.field);
    if (const auto* list = std::get_if<std::vector<NodeSpec>>(&v)) {
      for (const NodeSpec& c : *list) KAVORA_TRY(f(s, c));
    } else if (const auto* cases = std::get_if<std::vector<MatchCase>>(&v)) {
      for (const MatchCase& c : *cases) KAVORA_TRY(f(s, *c.value));
    } else if (const auto* child = std::get_if<Box<NodeSpec>>(&v)) {
      KAVORA_TRY(f(s, **child));
    }
  }
  return {};
}

bool slot_admits(const Expect& e, PayloadType t) {
  for (PayloadType a : e.list())
    if (a == t) return true;
  return false;
}

std::string slot_admitted_text(const Expect& e) {
  std::string out;
  for (PayloadType a : e.list()) {
    if (!out.empty()) out += " or ";
    out += runtime::payload_type_name(a);
  }
  return out;
}

// The note on a child that a bare word turned into a string constant.
std::string constant_note(const NodeSpec& child) {
  if (child.tag() != expr::Tag::Value) return {};
  const ValueLit& lit = child.literal(0);
  if (lit.kind() != ValueLit::Kind::Str || expr::find_tag(lit.as_str())) return {};
  return fmt::format(" \u2014 `{}` names no tag, so it was read as a string constant", lit.as_str());
}

}  // namespace

std::vector<Child> children(const NodeSpec& node) {
  std::vector<Child> out;
  (void)for_each_child(node, [&](const expr::SlotRow& s, const NodeSpec& c) -> Status {
    out.push_back(Child{s.name, s.expect, &c});
    return {};
  });
  return out;
}

Status check_immediate(const NodeSpec& node) {
  return for_each_child(node, [&](const expr::SlotRow& s, const NodeSpec& child) -> Status {
    if (s.expect.admits_anything()) return {};
    const auto t = output_type(child);
    if (!t || slot_admits(s.expect, *t)) return {};
    return fail(fmt::format("{}'s `{}` expects a {} source, but {} produces {}{}", snake_tag(node.variant()), s.name,
                            slot_admitted_text(s.expect), snake_tag(child.variant()), runtime::payload_type_name(*t),
                            constant_note(child)));
  });
}

std::vector<std::string> known_node_tags() {
  return std::vector<std::string>(expr::kTagNames.begin(), expr::kTagNames.end());
}

Status expect_output(const NodeSpec& node, PayloadType required) {
  const auto t = output_type(node);
  if (!t || *t == required) return {};
  return fail(fmt::format("{} produces {}, but a {}-valued expression is required here", snake_tag(node.variant()),
                          runtime::payload_type_name(*t), runtime::payload_type_name(required)));
}

}  // namespace kavora::spec::typecheck
