/*
 * Turns the grammar records into JSON from the top down: the document function takes a fresh list
 * of records, and a tag's forms and a form's fields are each converted by their own helper. Absent
 * optional values come out in two ways, as an explicit null or as a missing key, so a change from
 * one to the other alters the output format.
 */
#include "spec/grammar/document.hpp"

#include "spec/grammar/descriptor.hpp"

namespace kavora::spec::grammar {

namespace {

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json field_json(const GrammarField& f) {
  Json out = Json::object();
  // Three outcomes stay distinct: no default gives a bare null, a literal is wrapped under
  // "literal", and the remaining kind is wrapped under "expr".
  if (!f.default_value)
    out["default"] = nullptr;
  else if (f.default_value->kind == GrammarDefault::Kind::Literal)
    out["default"] = {{"literal", f.default_value->literal}};
  else
    out["default"] = {{"expr", f.default_value->expr}};
  out["doc"] = optional_text(f.doc);
  out["name"] = f.name;
  // Left out when unset, unlike doc, whose key stays and holds null.
  if (f.node_output) out["node_output"] = *f.node_output;
  out["required"] = f.required;
  out["type"] = f.type;
  return out;
}

Json form_json(const GrammarForm& form) {
  Json out = Json::object();
  if (form.doc) out["doc"] = *form.doc;
  Json fields = Json::array();
  for (const GrammarField& f : form.fields) fields.push_back(field_json(f));
  out["fields"] = std::move(fields);
  out["payload"] = optional_text(form.payload);
  if (form.payload_output) out["payload_output"] = *form.payload_output;
  if (form.scope) out["scope"] = *form.scope;
  out["shape"] = form.shape;
  return out;
}

}  // namespace

Json tag_json(const GrammarTag& tag) {
  Json forms = Json::array();
  for (const GrammarForm& form : tag.forms) forms.push_back(form_json(form));
  Json out = Json::object();
  out["category"] = tag.category;
  out["doc"] = optional_text(tag.doc);
  out["forms"] = std::move(forms);
  out["group"] = tag.group;
  out["host_affecting"] = tag.host_affecting;
  out["kind"] = tag.kind;
  out["name"] = tag.name;
  out["output"] = tag.output;
  out["projections"] = tag.projections;
  out["since"] = tag.since;
  return out;
}

Json spec_grammar_document() {
  Json tags = Json::array();
  for (const GrammarTag& tag : spec_grammar()) tags.push_back(tag_json(tag));
  return Json{{"schema_version", kGrammarSchemaVersion}, {"tags", std::move(tags)}};
}

}  // namespace kavora::spec::grammar
