/*
 * Stores parsed expression nodes as a tag plus one value per slot of the tag's table row, and
 * checks every value given to set() against that row. A node starts with all slots absent, or
 * holding defaults through with_defaults(), and set() then fills them one at a time. The typed
 * reads go through field() and compare the variant index with the alternative they expect, so the
 * order of alternatives in FieldValue is shared knowledge across holder_of(), set(), the reads and
 * the renderer. Misuse ends in stop() rather than in a returned error. Debug text is built by two
 * mutually recursive functions appending to one string.
 */
#include "spec/expr/node.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace kavora::spec {

using expr::FieldKind;
using expr::FieldRow;
using expr::Need;
using expr::Shape;
using expr::Tag;

namespace {

// The FieldValue alternative that holds a field of this kind.
constexpr std::size_t holder_of(FieldKind k) {
  // These numbers are positions in the FieldValue variant, so inserting or reordering an
  // alternative means changing them together with the std::get indices below. Optional kinds share
  // the index of their required twin: Number and OptNumber both give 5.
  switch (k) {
    case FieldKind::Child:
    case FieldKind::OptChild: return 1;
    case FieldKind::ChildList: return 2;
    case FieldKind::Cases: return 3;
    case FieldKind::Count: return 4;
    case FieldKind::Number:
    case FieldKind::OptNumber: return 5;
    case FieldKind::Text:
    case FieldKind::OptText: return 6;
    case FieldKind::Symbol: return 7;
    case FieldKind::Freq: return 8;
    case FieldKind::Literal: return 9;
    case FieldKind::Strategy: return 10;
  }
  // Index 0 is the absent alternative, which set() handles before it compares indices, so a kind
  // that fell through to here would match no present value.
  return 0;
}

// The kind and need of field i of a row (a newtype body is one required field).
struct Slot {
  FieldKind kind;
  Need need;
  std::string_view name;
};

// Does no bounds check of its own: set() tests the index against the node's slot count first. A
// newtype slot has an empty name because its row describes the body by payload kind alone.
Slot slot_of(const expr::TagRow& r, std::size_t i) {
  if (r.shape == Shape::Newtype) return {r.payload, Need::Required, {}};
  const FieldRow& f = r.fields()[i];
  return {f.kind, f.need, f.name};
}

std::size_t slots_in(const expr::TagRow& r) {
  switch (r.shape) {
    case Shape::Unit: return 0;
    case Shape::Newtype: return 1;
    case Shape::Struct: return r.field_count;
  }
  return 0;
}

void render_into(const NodeSpec& n, std::string& out);

void render_value(FieldKind kind, const FieldValue& v, std::string& out) {
  // Absence is tested before the kind, so a required field that has not been filled yet also
  // renders as None instead of failing.
  if (std::holds_alternative<std::monostate>(v)) {
    out += text::none();
    return;
  }
  // Symbol and Freq have no separate optional kind, yet a present value of either is wrapped as
  // well. An OptNumber of 0.5 gives Some(0.5), while a Number of 0.5 gives 0.5.
  const bool optional = kind == FieldKind::OptChild || kind == FieldKind::OptNumber || kind == FieldKind::OptText ||
                        kind == FieldKind::Symbol || kind == FieldKind::Freq;
  if (optional) out += "Some(";
  switch (v.index()) {
    case 1: render_into(*std::get<1>(v), out); break;
    case 2: {
      out += '[';
      bool first = true;
      for (const NodeSpec& c : std::get<2>(v)) {
        if (!first) out += ", ";
        first = false;
        render_into(c, out);
      }
      out += ']';
      break;
    }
    case 3: {
      out += '[';
      bool first = true;
      for (const MatchCase& c : std::get<3>(v)) {
        if (!first) out += ", ";
        first = false;
        out += c.debug();
      }
      out += ']';
      break;
    }
    case 4: out += std::to_string(std::get<4>(v)); break;
    case 5: out += text::debug_float(std::get<5>(v)); break;
    case 6: out += text::debug_str(std::get<6>(v)); break;
    case 7: out += "SymbolName(" + text::debug_str(std::get<7>(v).name) + ")"; break;
    case 8: out += "FreqToken(" + text::debug_str(std::get<8>(v).token) + ")"; break;
    case 9: out += std::get<9>(v).debug(); break;
    case 10: out += std::get<10>(v).debug(); break;
    default: break;
  }
  if (optional) out += ')';
}

void render_into(const NodeSpec& n, std::string& out) {
  const expr::TagRow& r = n.row();
  out += r.variant;
  switch (r.shape) {
    case Shape::Unit: return;
    case Shape::Newtype:
      out += '(';
      render_value(r.payload, n.field(0), out);
      out += ')';
      return;
    case Shape::Struct: {
      out += " { ";
      for (std::size_t i = 0; i < r.field_count; ++i) {
        if (i) out += ", ";
        out += r.field_rows[i].name;
        out += ": ";
        render_value(r.field_rows[i].kind, n.field(i), out);
      }
      out += " }";
      return;
    }
  }
}

// Being noreturn, it lets the typed reads call std::get straight after their index check with no
// further branch.
[[noreturn]] void wrong_field(const NodeSpec& n, std::size_t i, const char* what) {
  stop(fmt::format("field {} of {} is not {}", i, n.variant(), what));
}

}  // namespace

std::string ValueLit::debug() const {
  // kind() is the variant index cast to Kind, so the enumerators must stay in the order of the
  // variant's alternatives for each accessor here to match its case.
  switch (kind()) {
    case Kind::Real: return "Real(" + text::debug_float(as_real()) + ")";
    case Kind::Bool: return as_bool() ? "Bool(true)" : "Bool(false)";
    case Kind::Str: return "Str(" + text::debug_str(as_str()) + ")";
    case Kind::List: {
      std::string out = "List([";
      for (std::size_t i = 0; i < as_list().size(); ++i) {
        if (i) out += ", ";
        out += text::debug_float(as_list()[i]);
      }
      return out + "])";
    }
    case Kind::Hole: return "Hole(" + text::debug_str(hole_name()) + ")";
  }
  return "";
}

std::string MatchCase::debug() const {
  std::string out = "MatchCase { when: " + when.debug() + ", value: ";
  out += value->debug();
  return out + " }";
}

// The parentheses matter: they ask for that many absent values, whereas braces could select the
// initializer-list constructor and make a single element holding the number.
NodeSpec::NodeSpec(Tag tag) : tag_(tag), fields_(slots_in(expr::row(tag))) {}

NodeSpec NodeSpec::with_defaults(Tag tag) {
  NodeSpec n(tag);
  const expr::TagRow& r = n.row();
  // Writes the slots directly because set() would stop on an absent value for a required field,
  // which is what a field without a default gets here until a reader fills it.
  for (std::size_t i = 0; i < r.field_count; ++i) n.fields_[i] = default_value(r.field_rows[i]);
  return n;
}

NodeSpec NodeSpec::newtype(Tag tag, FieldValue body) {
  NodeSpec n(tag);
  // Without this test, a struct tag whose first field accepts the body would pass set() and yield
  // a node with only that field filled.
  if (n.row().shape != Shape::Newtype) stop(fmt::format("{} has no single-value body", n.variant()));
  n.set(0, std::move(body));
  return n;
}

NodeSpec NodeSpec::Changed(NodeSpec child) { return newtype(Tag::Changed, Box<NodeSpec>(std::move(child))); }
NodeSpec NodeSpec::BecameTrue(NodeSpec child) { return newtype(Tag::BecameTrue, Box<NodeSpec>(std::move(child))); }
NodeSpec NodeSpec::BecameFalse(NodeSpec child) { return newtype(Tag::BecameFalse, Box<NodeSpec>(std::move(child))); }

std::size_t NodeSpec::field_index(std::string_view name) const {
  const expr::TagRow& r = row();
  for (std::size_t i = 0; i < r.field_count; ++i)
    if (r.field_rows[i].name == name) return i;
  stop(fmt::format("{} has no field `{}`", variant(), name));
}

const FieldValue& NodeSpec::field(std::size_t i) const {
  if (i >= fields_.size()) stop(fmt::format("{} has no field {}", variant(), i));
  return fields_[i];
}

// The range check must precede slot_of(), which indexes the table row unchecked. Absence is judged
// by the slot's need and a present value by its kind, so a required field cannot be reset to
// absent. The zero test comes last because std::get<4> is valid only once the index is known to
// match.
void NodeSpec::set(std::size_t i, FieldValue v) {
  if (i >= fields_.size()) stop(fmt::format("{} has no field {}", variant(), i));
  const Slot s = slot_of(row(), i);
  if (std::holds_alternative<std::monostate>(v)) {
    if (s.need != Need::Optional) wrong_field(*this, i, "optional");
  } else if (v.index() != holder_of(s.kind)) {
    wrong_field(*this, i, "of this kind");
  } else if (s.kind == FieldKind::Count && std::get<4>(v) == 0) {
    stop(fmt::format("{}: a count cannot be zero", variant()));
  }
  fields_[i] = std::move(v);
}

// The pointer is borrowed from the node's own box, so it must not be used after this field is
// replaced or the node destroyed.
const NodeSpec* NodeSpec::child(std::size_t i) const {
  const FieldValue& v = field(i);
  if (std::holds_alternative<std::monostate>(v)) return nullptr;
  if (v.index() != 1) wrong_field(*this, i, "a child");
  return std::get<1>(v).get();
}

// Unlike child(), this has no result for absence: reading a list slot that is still unfilled
// stops. The same holds for cases, counts and literals.
const std::vector<NodeSpec>& NodeSpec::child_list(std::size_t i) const {
  const FieldValue& v = field(i);
  if (v.index() != 2) wrong_field(*this, i, "a child list");
  return std::get<2>(v);
}

const std::vector<MatchCase>& NodeSpec::cases(std::size_t i) const {
  const FieldValue& v = field(i);
  if (v.index() != 3) wrong_field(*this, i, "a case list");
  return std::get<3>(v);
}

std::uint64_t NodeSpec::count(std::size_t i) const {
  const FieldValue& v = field(i);
  if (v.index() != 4) wrong_field(*this, i, "a count");
  return std::get<4>(v);
}

// An empty result does not tell an omitted optional number from a required one not yet filled.
std::optional<double> NodeSpec::number(std::size_t i) const {
  const FieldValue& v = field(i);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (v.index() != 5) wrong_field(*this, i, "a number");
  return std::get<5>(v);
}

const std::string* NodeSpec::text(std::size_t i) const {
  const FieldValue& v = field(i);
  if (std::holds_alternative<std::monostate>(v)) return nullptr;
  if (v.index() != 6) wrong_field(*this, i, "a text");
  return &std::get<6>(v);
}

const ValueLit& NodeSpec::literal(std::size_t i) const {
  const FieldValue& v = field(i);
  if (v.index() != 9) wrong_field(*this, i, "a literal");
  return std::get<9>(v);
}

std::string NodeSpec::debug() const {
  std::string out;
  render_into(*this, out);
  return out;
}

FieldValue default_value(const FieldRow& f) {
  switch (f.def) {
    case expr::DefaultKind::None: return std::monostate{};
    case expr::DefaultKind::Count: return expr::default_count(f);
    case expr::DefaultKind::Number: return expr::default_number(f);
    // Each call boxes a new node, so no two parents share a default child. The leaf comes from the
    // plain constructor, which leaves any fields of its own absent rather than defaulted in turn.
    case expr::DefaultKind::Leaf: return Box<NodeSpec>(NodeSpec(expr::default_leaf(f)));
  }
  return std::monostate{};
}

std::vector<market::Symbol> to_symbols(std::span<const SymbolName> names) {
  std::vector<market::Symbol> out;
  out.reserve(names.size());
  for (const SymbolName& n : names) out.push_back(market::symbol(n.name));
  return out;
}

}  // namespace kavora::spec
