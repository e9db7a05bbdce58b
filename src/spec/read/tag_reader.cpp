/*
 * Reads tagged YAML values into expression nodes, driven by the field tables of each tag. The path
 * runs from deserialize, which looks up the tag, through read_variant, which picks a body shape,
 * to read_fields, which matches keys to rows and hands values to read_field. Child fields go back
 * through NodeSpec::try_from, so nested expressions are read one level at a time. Values are moved
 * along this path and consumed, and the first error ends the read.
 */
#include "spec/read/tag_reader.hpp"

#include <fmt/format.h>

#include "spec/read/texts.hpp"
#include "spec/text/convert.hpp"
#include "spec/undefined/observations.hpp"

namespace kavora::spec::read {

using expr::FieldKind;
using expr::FieldRow;
using expr::Need;
using expr::Shape;
using expr::Tag;

namespace {

// read_case_body takes the values by position, so `when` must stay first and `value` second.
constexpr std::array<FieldRow, 2> kMatchCaseFields = {
    expr::rows::field("when", FieldKind::Literal, Need::Required),
    expr::rows::child("value"),
};

// "one of `close`, `high`, ..., `has_column`", made once.
const std::string& tag_list() {
  // A function-local static is built on first use, safely across threads, so later refusals reuse
  // the same text.
  static const std::string list = texts::expected_names(expr::kTagNames);
  return list;
}

bool is_absent_value(const YamlValue& v) { return v.is_null(); }

template <class T>
Result<T> refuse_type(const YamlValue& v, std::string_view expected) {
  // Wrong-type refusals in these readers pass through here, which hands the refused value to
  // noted_refusal along with the message. Returning a plain fail instead would bypass that step.
  return fail(undefined::noted_refusal(v, texts::invalid_type(texts::describe(v), expected)));
}

// The key loop and the absent fields of a struct body, over `fields`, each
// value read by `read_value`.
Result<std::vector<FieldValue>> read_fields(std::span<const FieldRow> fields, undefined::UndefinedMap pairs,
                                            FieldReader read_value) {
  // One slot per row, in row order, whatever order the keys were written in; callers rely on slot
  // i belonging to fields[i].
  std::vector<FieldValue> values(fields.size());
  // Sized by kMaxFields, so a row list longer than that would index past the end.
  std::array<bool, expr::kMaxFields> filled{};
  while (auto key = pairs.next_key()) {
    auto at = identify_field(std::move(*key), fields);
    if (!at) return fail(std::move(at).error());
    const std::size_t i = *at;
    // Checked before the value is taken, so a repeated key is reported even when its second value
    // is malformed.
    if (filled[i]) return fail(texts::duplicate_field(fields[i].name));
    auto v = read_value(fields[i].kind, pairs.next_value());
    if (!v) return fail(std::move(v).error());
    values[i] = std::move(*v);
    filled[i] = true;
  }
  // Runs after all keys are read. With several required fields absent, the error names the first
  // in row order; a field written as null already counts as filled and gets no default here.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (filled[i]) continue;
    if (fields[i].need == Need::Required) return fail(texts::missing_field(fields[i].name));
    values[i] = default_value(fields[i]);
  }
  return values;
}

// A node of `tag` holding `values`, one per field.
NodeSpec node_from_fields(Tag tag, std::vector<FieldValue> values) {
  NodeSpec n(tag);
  for (std::size_t i = 0; i < values.size(); ++i) n.set(i, std::move(values[i]));
  return n;
}

Result<FieldValue> boxed_node(Result<NodeSpec> r) {
  if (!r) return fail(std::move(r).error());
  return FieldValue(Box<NodeSpec>(std::move(*r)));
}

template <class T, class F>
Result<std::vector<T>> read_yaml_list(YamlValue v, F&& read_one) {
  strip_tags(v);
  std::vector<T> out;
  // Null after untagging is an empty list, so a list field written with no value is accepted.
  if (v.is_null()) return out;
  if (!v.is_sequence()) return refuse_type<std::vector<T>>(v, texts::kSequence);
  YamlSequence& items = v.as_sequence();
  out.reserve(items.size());
  for (YamlValue& item : items) {
    auto r = read_one(std::move(item));
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

void strip_tags(YamlValue& v) {
  while (v.is_tagged()) {
    // The inner value is first moved into a local because `v` owns it: assigning straight from
    // inside `v` could destroy the source during the assignment. The loop peels nested tags, so
    // `!a !b 3` ends as 3.
    YamlValue inner = std::move(*v.as_tagged().value);
    v = std::move(inner);
  }
}

YamlValue untag(YamlValue v) {
  strip_tags(v);
  return v;
}

Result<Tag> lookup_node_tag(std::string_view name) {
  if (auto t = expr::find_tag(name)) return *t;
  // The lookup is by exact name, and the refusal lists the known tags.
  return fail(undefined::noted_refusal(name, fmt::format("unknown variant `{}`, expected {}", name, tag_list())));
}

Result<std::size_t> identify_field(YamlValue key, std::span<const FieldRow> fields) {
  strip_tags(key);
  // Keys may carry tags, which are stripped first, but a number or a null as a key is refused
  // rather than turned into text.
  if (!key.is_string()) return refuse_type<std::size_t>(key, texts::kFieldIdentifier);
  const std::string& name = key.as_string();
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == name) return i;
  // Built only on the failing path; the span passed on is cut to fields.size() so the unused blank
  // entries stay out of the message.
  std::array<std::string_view, expr::kMaxFields> names{};
  for (std::size_t i = 0; i < fields.size(); ++i) names[i] = fields[i].name;
  return fail(undefined::noted_refusal(name, texts::unknown_field(name, std::span(names.data(), fields.size()))));
}

Result<std::uint64_t> read_nonzero_count(YamlValue v) {
  strip_tags(v);
  switch (v.kind()) {
    case YamlValue::Kind::UInt:
      // A value of 5 held as UInt returns 5. Zero falls through to the Int case and is refused as
      // an invalid value, not as a wrong type.
      if (v.as_uint() > 0) return v.as_uint();
      [[fallthrough]];
    case YamlValue::Kind::Int: return fail(texts::invalid_value(texts::describe(v), texts::kCount));  // no hole
    default: return refuse_type<std::uint64_t>(v, texts::kCount);
  }
}

Result<double> read_number(YamlValue v) {
  strip_tags(v);
  switch (v.kind()) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case YamlValue::Kind::UInt: return static_cast<double>(v.as_uint());
    case YamlValue::Kind::Int: return static_cast<double>(v.as_int());
    case YamlValue::Kind::Float: return v.as_float();
    default: return refuse_type<double>(v, texts::kNumber);
  }
}

Result<std::string> read_text(YamlValue v) {
  strip_tags(v);
  // There is no conversion to text: an unquoted 123 that was parsed as a number is refused.
  if (!v.is_string()) return refuse_type<std::string>(v, texts::kString);
  return std::move(v.as_string());
}

Result<std::vector<NodeSpec>> read_node_list(YamlValue v) {
  return read_yaml_list<NodeSpec>(std::move(v), [](YamlValue item) { return NodeSpec::try_from(std::move(item)); });
}

Result<std::vector<SymbolName>> read_symbol_list(YamlValue v) {
  return read_yaml_list<SymbolName>(std::move(v), [](YamlValue item) -> Result<SymbolName> {
    auto s = read_text(std::move(item));
    if (!s) return fail(std::move(s).error());
    return SymbolName{std::move(*s)};
  });
}

Result<std::vector<MatchCase>> read_match_cases(YamlValue v) {
  return read_yaml_list<MatchCase>(std::move(v), [](YamlValue item) { return read_match_case(std::move(item)); });
}

Result<MatchCase> read_match_case(YamlValue v) {
  strip_tags(v);
  // A null case becomes an empty mapping, so the error names the missing `when` field instead of
  // complaining about the type.
  if (v.is_null()) v = YamlValue::mapping();
  if (!v.is_mapping()) return refuse_type<MatchCase>(v, texts::kStructMatchCase);
  return read_case_body(undefined::UndefinedMap(std::move(v.as_mapping())), read_field);
}

// The field reader is a parameter, so another source of values can reuse the key loop. It must
// return a ValueLit for the first field and a boxed node for the second, otherwise std::get
// throws.
Result<MatchCase> read_case_body(undefined::UndefinedMap pairs, FieldReader read_value) {
  auto values = read_fields(kMatchCaseFields, std::move(pairs), read_value);
  if (!values) return fail(std::move(values).error());
  auto& f = *values;
  return MatchCase{std::move(std::get<ValueLit>(f[0])), std::move(std::get<Box<NodeSpec>>(f[1]))};
}

Result<FieldValue> read_field(FieldKind kind, YamlValue v) {
  const bool optional = kind == FieldKind::OptChild || kind == FieldKind::OptNumber || kind == FieldKind::OptText ||
                        kind == FieldKind::Symbol || kind == FieldKind::Freq;
  // For these kinds null means no value and must be caught before the switch: read_text and
  // read_number would refuse it as a wrong type. The plain Number, Text and Count kinds get no
  // such exemption.
  if (optional && is_absent_value(v)) return FieldValue(std::monostate{});
  switch (kind) {
    case FieldKind::Child:
    // Both kinds yield a boxed node; by now an OptChild is known not to be null.
    case FieldKind::OptChild: return boxed_node(NodeSpec::try_from(std::move(v)));
    case FieldKind::ChildList: {
      auto r = read_node_list(std::move(v));
      if (!r) return fail(std::move(r).error());
      return FieldValue(std::move(*r));
    }
    case FieldKind::Cases: {
      auto r = read_match_cases(std::move(v));
      if (!r) return fail(std::move(r).error());
      return FieldValue(std::move(*r));
    }
    case FieldKind::Count: {
      auto r = read_nonzero_count(std::move(v));
      if (!r) return fail(std::move(r).error());
      return FieldValue(*r);
    }
    case FieldKind::Number:
    case FieldKind::OptNumber: {
      auto r = read_number(std::move(v));
      if (!r) return fail(std::move(r).error());
      return FieldValue(*r);
    }
    case FieldKind::Text:
    case FieldKind::OptText:
    case FieldKind::Symbol:
    case FieldKind::Freq: {
      auto r = read_text(std::move(v));
      if (!r) return fail(std::move(r).error());
      // The same text is wrapped by kind, so that later code can tell a symbol or a frequency from
      // ordinary text by the type held in the FieldValue.
      if (kind == FieldKind::Symbol) return FieldValue(SymbolName{std::move(*r)});
      if (kind == FieldKind::Freq) return FieldValue(FreqToken{std::move(*r)});
      return FieldValue(std::move(*r));
    }
    case FieldKind::Literal: {
      auto r = ValueLit::try_from(std::move(v));
      if (!r) return fail(std::move(r).error());
      return FieldValue(std::move(*r));
    }
    case FieldKind::Strategy: {
      auto r = AnyStrategyRef::try_from(std::move(v));
      if (!r) return fail(std::move(r).error());
      return FieldValue(std::move(*r));
    }
  }
  // Reached only if `kind` matches no case above, as when a new kind is added without a reader.
  return fail("unreadable field kind");
}

Result<NodeSpec> read_tagged_body(Tag tag, YamlValue body) {
  // A null body is refused even if the tag's fields could all be defaulted, unlike a null match
  // case, which reads as an empty mapping.
  if (!body.is_mapping()) return refuse_type<NodeSpec>(body, texts::kStructVariant);
  return read_struct_body(tag, undefined::UndefinedMap(std::move(body.as_mapping())), read_field);
}

Result<NodeSpec> read_struct_body(Tag tag, undefined::UndefinedMap pairs, FieldReader read_value) {
  // The rows come from the tag's own table entry, so the values line up with the field indexes
  // that node_from_fields sets.
  auto values = read_fields(expr::row(tag).fields(), std::move(pairs), read_value);
  if (!values) return fail(std::move(values).error());
  return node_from_fields(tag, std::move(*values));
}

Result<NodeSpec> read_variant(Tag tag, YamlValue body) {
  const expr::TagRow& row = expr::row(tag);
  // A struct tag takes a mapping of fields, a unit tag takes nothing but null, and a newtype tag
  // passes its whole body to read_field as one payload. With an optional payload kind, a null body
  // therefore gives an empty value rather than an error.
  switch (row.shape) {
    case Shape::Struct: return read_tagged_body(tag, std::move(body));
    case Shape::Unit:
      if (!body.is_null()) return refuse_type<NodeSpec>(body, texts::kUnit);
      return NodeSpec(tag);
    case Shape::Newtype: {
      auto v = read_field(row.payload, std::move(body));
      if (!v) return fail(std::move(v).error());
      return NodeSpec::newtype(tag, std::move(*v));
    }
  }
  return fail("unreadable body shape");
}

Result<NodeSpec> deserialize(YamlValue v) {
  // An untagged value is refused here, so any shorthand without a tag has to be dealt with before
  // this call.
  if (!v.is_tagged()) return refuse_type<NodeSpec>(v, texts::kTagged);
  YamlTagged& t = v.as_tagged();
  // Only the outermost tag is consumed; tags inside the body are left for the field readers. The
  // name is resolved first, so an unknown tag is reported before its body is examined.
  auto tag = lookup_node_tag(convert::tag_name(t.tag));
  if (!tag) return fail(std::move(tag).error());
  return read_variant(*tag, std::move(*t.value));
}

Result<std::optional<RealNode>> read_opt_real(YamlValue v) {
  if (v.is_null()) return std::optional<RealNode>();
  auto r = RealNode::try_from(std::move(v));
  if (!r) return fail(std::move(r).error());
  return std::optional<RealNode>(std::move(*r));
}

Result<std::optional<BoolNode>> read_opt_bool(YamlValue v) {
  if (v.is_null()) return std::optional<BoolNode>();
  auto r = BoolNode::try_from(std::move(v));
  if (!r) return fail(std::move(r).error());
  return std::optional<BoolNode>(std::move(*r));
}

// Null means the expression is absent. Anything else must read as a full node, and its error is
// passed on rather than being treated as absence.
Result<std::optional<NodeSpec>> read_opt_node(YamlValue v) {
  if (v.is_null()) return std::optional<NodeSpec>();
  auto r = NodeSpec::try_from(std::move(v));
  if (!r) return fail(std::move(r).error());
  return std::optional<NodeSpec>(std::move(*r));
}

}  // namespace kavora::spec::read
