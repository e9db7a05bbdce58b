/*
 * Turns the static tag table into GrammarTag records and renders default values as bare tag
 * fragments. NodeSpec::grammar_tags walks the table row by row; a row is joined with its prose,
 * its main shape becomes the first form, and an alternative spelling, if the row has one, becomes
 * the second. Leaf defaults pass through default_expr_of, which gives a fragment only for a value
 * that a bare tag can express in full. The strings of field_type_name are the ones type_fragment
 * matches on when the schema is built, so the two must change together.
 */
#include "spec/grammar/node_catalogue.hpp"

#include <vector>

#include "spec/expr/tag_docs.hpp"
#include "spec/expr/trail.hpp"
#include "util/unicode.hpp"

namespace kavora::spec {

namespace {

using expr::FieldKind;
using expr::Shape;
using grammar::GrammarField;
using grammar::GrammarForm;
using grammar::GrammarTag;

bool is_default_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Two cases give nothing: a field with no default, and a leaf default that no bare tag can
// express. The record looks the same in both, and map_body then lets an optional key of either
// sort be null.
std::optional<grammar::GrammarDefault> catalogue_default(const expr::FieldRow& f) {
  switch (f.def) {
    case expr::DefaultKind::Count: return grammar::GrammarDefault::of_literal(Json(expr::default_count(f)));
    case expr::DefaultKind::Number: return grammar::GrammarDefault::of_literal(Json(expr::default_number(f)));
    case expr::DefaultKind::Leaf: {
      auto fragment = grammar::default_expr_of(NodeSpec(expr::default_leaf(f)));
      if (fragment) return grammar::GrammarDefault::of_expr(std::move(*fragment));
      return std::nullopt;
    }
    case expr::DefaultKind::None: break;
  }
  return std::nullopt;
}

// Leaves node_output unset; map_body widens a node slot to texts or calendar words only once that
// list is filled.
GrammarField catalogue_field(const expr::FieldRow& f, std::string_view doc) {
  GrammarField out;
  out.name = std::string(f.name);
  out.type = std::string(grammar::field_type_name(f.kind));
  out.required = f.need == expr::Need::Required;
  out.default_value = catalogue_default(f);
  out.doc = std::string(doc);
  return out;
}

// A ChildList gives "seq" with payload "node_list"; any other kind gives "newtype", so Count
// becomes "newtype" with "positive_uint".
GrammarForm positional_form(FieldKind payload) {
  GrammarForm form;
  form.shape = payload == FieldKind::ChildList ? "seq" : "newtype";
  form.payload = std::string(grammar::field_type_name(payload));
  return form;
}

GrammarTag catalogue_record(const expr::TagRow& r) {
  const expr::TagDocs& docs = expr::tag_docs(r.tag);
  GrammarTag tag;
  tag.name = std::string(r.name);
  tag.group = "node";
  tag.kind = std::string(expr::catalogue_kind_text(r.kind));
  tag.output = std::string(expr::label_text(r.label));
  tag.doc = std::string(docs.doc);
  tag.since = std::string(docs.since);
  switch (r.shape) {
    case Shape::Unit: tag.forms.push_back(GrammarForm{"unit", {}, {}, {}, {}, {}}); break;
    case Shape::Newtype: tag.forms.push_back(positional_form(r.payload)); break;
    case Shape::Struct: {
      GrammarForm form;
      form.shape = "map";
      const auto fields = r.fields();
      form.fields.reserve(fields.size());
      // docs.fields runs parallel to the row's fields: entry i is the prose of field i. Reordering
      // one table without the other attaches the wrong text.
      for (std::size_t i = 0; i < fields.size(); ++i) form.fields.push_back(catalogue_field(fields[i], docs.fields[i]));
      tag.forms.push_back(std::move(form));
      break;
    }
  }
  // The alternative goes in after the main shape, because the first form is taken as the canonical
  // one.
  if (r.alt == expr::AltForm::BareNewtype) {
    GrammarForm bare = positional_form(FieldKind::Child);
    bare.doc = std::string(docs.alt_doc);
    tag.forms.push_back(std::move(bare));
  } else if (r.alt == expr::AltForm::KeyedSource) {
    GrammarForm keyed;
    keyed.shape = "map";
    keyed.fields.push_back(catalogue_field(expr::rows::child("source"), docs.alt_field_doc));
    keyed.doc = std::string(docs.alt_doc);
    tag.forms.push_back(std::move(keyed));
  }
  return tag;
}

}  // namespace

std::vector<GrammarTag> NodeSpec::grammar_tags() {
  std::vector<GrammarTag> out;
  out.reserve(expr::kTagCount);
  for (const expr::TagRow& r : expr::kTagTable) out.push_back(catalogue_record(r));
  return out;
}

namespace grammar {

std::optional<std::string> default_expr_of(const VariantShape& value) {
  if (value.variant.empty()) return std::nullopt;
  const char first = value.variant.front();
  const bool alnum = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9');
  // A bare tag has no room for a body, so a positional value or a set field would be lost if it
  // were written as one.
  if (!alnum || value.positional || value.any_field_set) return std::nullopt;
  return expr::snake_tag(value.variant);
}

std::optional<std::string> default_expr_of(NodeSpec node) {
  const NodeSpec released = std::move(node);  // consumed whatever the answer
  bool any_set = false;
  for (std::size_t i = 0; i < released.field_count() && !any_set; ++i) any_set = released.has(i);
  return default_expr_of(VariantShape{released.variant(), released.row().shape == Shape::Newtype, any_set});
}

// Splits at every comma without regard to nesting, which is enough because only "None" is accepted
// as a value. "{ a: None, b: None }" passes; "{ a: Some(x, y) }" is cut into "a: Some(x" and fails
// on its first piece.
bool all_fields_defaulted(std::string_view rest) noexcept {
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest.front() != '{' || rest.back() != '}') return false;
  std::string_view inner = rest.substr(1, rest.size() - 2);
  while (true) {
    const std::size_t comma = inner.find(',');
    const std::string_view piece = inner.substr(0, comma);
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view key = unicode::trim(piece.substr(0, colon));
    if (key.empty()) return false;
    for (char c : key)
      if (!is_default_key_char(c)) return false;
    if (unicode::trim(piece.substr(colon + 1)) != "None") return false;
    // Has to come before the advance below: npos + 1 wraps to 0, so the view would never shrink
    // and the loop would not end.
    if (comma == std::string_view::npos) return true;
    inner.remove_prefix(comma + 1);
  }
}

// Optional kinds share the name of their required counterpart; whether a key may be left out
// travels in GrammarField::required.
std::string_view field_type_name(expr::FieldKind k) noexcept {
  switch (k) {
    case FieldKind::Child:
    case FieldKind::OptChild: return "node";
    case FieldKind::ChildList: return "node_list";
    case FieldKind::Cases: return "match_cases";
    case FieldKind::Count: return "positive_uint";
    case FieldKind::Number:
    case FieldKind::OptNumber: return "number";
    case FieldKind::Text:
    case FieldKind::OptText: return "str";
    case FieldKind::Symbol: return "symbol";
    case FieldKind::Freq: return "frequency";
    case FieldKind::Literal: return "literal";
    case FieldKind::Strategy: return "strategy";
  }
  // An unlisted kind ends up with an empty name, which type_fragment turns into a schema that
  // admits anything.
  return "";
}

}  // namespace grammar

}  // namespace kavora::spec
