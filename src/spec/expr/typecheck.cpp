/*
 * Works out, from the output and slot columns of a node's table row, what type the node gives and
 * whether its direct children fit their slots. for_each_child() is the one walk over child slots:
 * children() collects from it and check_immediate() judges with it. Both checks ask
 * declared_hole() about a placeholder first and then fall back on output_type(); a type that can't
 * be told statically passes. Nothing is stored here, though the checks read the check-mode data in
 * `undefined`.
 */
#include "spec/expr/typecheck.hpp"

#include <fmt/format.h>

#include "spec/expr/trail.hpp"
#include "spec/undefined/observations.hpp"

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
      // Only the literal's own kind decides: a list or a placeholder lands in the default and
      // stays unknown.
      case OutputRule::FromLiteral: {
        const ValueLit& lit = n->literal(0);
        switch (lit.kind()) {
          case ValueLit::Kind::Real: return PayloadType::Real;
          case ValueLit::Kind::Bool: return PayloadType::Bool;
          case ValueLit::Kind::Str: return PayloadType::Str;
          default: return std::nullopt;
        }
      }
      // The wrapper gives whatever its child in this field gives, so the walk steps down and reads
      // that child's row next. A missing child leaves the type unknown rather than failing.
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
  // A field holding none of these three alternatives, such as an absent optional child, is skipped
  // without a call. KAVORA_TRY leaves at the first error, so later slots aren't visited.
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

// An empty list gives false; check_immediate() therefore settles open slots through
// admits_anything() before asking.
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

// An open placeholder of a check that declares a type, standing for a whole
// expression, and the one output every value of that type reads as: a
// boolean a Bool constant, a number a Real one, a bar cadence a Str one. A
// text may name a tag, so `string` and `symbol` can stand for anything.
struct DeclaredHole {
  // Points at the literal's own string, so the struct must not outlive the node it was made from.
  const std::string* name;
  ParamType declared;
  PayloadType output;
};

// Outside check mode this gives none, and so does a placeholder with no declared type or one
// declared string or symbol; callers then go by output_type().
std::optional<DeclaredHole> declared_hole(const NodeSpec& node) {
  if (!undefined::CHECK_MODE || node.tag() != expr::Tag::Value) return std::nullopt;
  const ValueLit& lit = node.literal(0);
  if (lit.kind() != ValueLit::Kind::Hole) return std::nullopt;
  const auto declared = undefined::declared_type(lit.hole_name());
  if (!declared) return std::nullopt;
  switch (*declared) {
    case ParamType::Bool: return DeclaredHole{&lit.hole_name(), *declared, PayloadType::Bool};
    case ParamType::Integer:
    case ParamType::Numeric: return DeclaredHole{&lit.hole_name(), *declared, PayloadType::Real};
    case ParamType::Frequency: return DeclaredHole{&lit.hole_name(), *declared, PayloadType::Str};
    case ParamType::String:
    case ParamType::Symbol: break;
  }
  return std::nullopt;
}

std::string declared_gives(const DeclaredHole& h) {
  return fmt::format("parameter `{}` is declared `{}`, which gives a {} value", *h.name, h.declared.name(),
                     runtime::payload_type_name(h.output));
}

}  // namespace

std::vector<Child> children(const NodeSpec& node) {
  std::vector<Child> out;
  (void)for_each_child(node, [&](const expr::SlotRow& s, const NodeSpec& c) -> Status {
    // The address is that of the child inside `node`, so the result is valid only while the parent
    // lives unchanged.
    out.push_back(Child{s.name, s.expect, &c});
    return {};
  });
  return out;
}

Status check_immediate(const NodeSpec& node) {
  return for_each_child(node, [&](const expr::SlotRow& s, const NodeSpec& child) -> Status {
    if (s.expect.admits_anything()) return {};
    // This has to come before output_type(), which gives none for a placeholder literal and would
    // let it pass. A slot that admits only Bool thus refuses a placeholder declared `integer`,
    // whose output is Real.
    if (const auto hole = declared_hole(child); hole && !slot_admits(s.expect, hole->output))
      return fail(fmt::format("{}'s `{}` expects a {} source, but {}", snake_tag(node.variant()), s.name,
                              slot_admitted_text(s.expect), declared_gives(*hole)));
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
  // A declared placeholder is judged first, since output_type() can't see its declaration. One
  // declared `bool` fails where Real is required; one declared `string` falls through and is
  // accepted as unknown.
  if (const auto hole = declared_hole(node); hole && hole->output != required) {
    const std::string_view field = undefined::current_field();
    if (field.empty())
      return fail(fmt::format("a {}-valued expression is required here, but {}", runtime::payload_type_name(required),
                              declared_gives(*hole)));
    return fail(fmt::format("`{}` takes a {}-valued expression, but {}", field, runtime::payload_type_name(required),
                            declared_gives(*hole)));
  }
  const auto t = output_type(node);
  if (!t || *t == required) return {};
  return fail(fmt::format("{} produces {}, but a {}-valued expression is required here", snake_tag(node.variant()),
                          runtime::payload_type_name(*t), runtime::payload_type_name(required)));
}

}  // namespace kavora::spec::typecheck
