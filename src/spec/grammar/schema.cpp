/*
 * Builds the JSON Schema of one expression from the grammar records, small fragments first.
 * spec_json_schema wraps the definitions of expression_defs, which calls tag_schema for the node
 * and selection tags; that joins the form_schema of each form, and form_schema relies on map_body,
 * slot_node and type_fragment for the bodies. Nested expressions are written as references into
 * $defs and not expanded, which is what keeps the builders from recursing without end. Fragments
 * are owned values moved into their parent, so no state is shared between calls.
 */
#include "spec/grammar/schema.hpp"

#include <algorithm>
#include <string>

#include "spec/expr/parse.hpp"
#include "spec/expr/tag_table.hpp"
#include "spec/grammar/descriptor.hpp"
#include "spec/text/input.hpp"
#include "util/stop.hpp"

namespace kavora::spec::grammar {

namespace {

// Joined directly to kSchemaSite, which has no trailing slash, so the leading one is needed.
constexpr std::string_view kNodeSchemaPath = "/spec/0.95.0/node.schema.json";

// Objects are built member by member: a braced list would first build every
// (key, value) pair as a JSON array of its own, and these builders run
// thousands of times per schema.
Json typed(std::string_view type) {
  Json out(Json::value_t::object);
  out["type"] = type;
  return out;
}

Json array_of(Json items) {
  Json out = typed("array");
  out["items"] = std::move(items);
  return out;
}

// A list fragment whose items, and the list itself, may be placeholders.
Json placeholder_list(Json items) { return or_placeholder(array_of(or_placeholder(std::move(items)))); }

// The four alternatives have distinct JSON types, so oneOf can match at most one. Only the list
// form takes placeholders inside; the outer wrapper covers a placeholder for the whole literal.
Json literal_fragment() {
  return or_placeholder(Json{{"oneOf", Json::array({typed("number"), typed("string"), typed("boolean"),
                                                    array_of(or_placeholder(typed("number")))})}});
}

Json bare_word(std::string_view name) {
  Json out = typed("string");
  out["const"] = name;
  return out;
}

// The default an omitted expression key falls back to, as its JSON form: a
// bodiless tag becomes its bare word. Nothing when the fragment does not read.
std::optional<Json> expr_default(const std::string& fragment) {
  auto read = input::parse_value_at(fragment, "(input)");
  if (!read.ok()) return std::nullopt;
  Json value = std::move(*read);
  // If "!close" reads as {"close": null}, the result is the string "close". A tag with a body, or
  // a plain value, is kept as it was read.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return Json(value.begin().key());
  return value;
}

}  // namespace

Json def_ref(std::string_view name) {
  Json out(Json::value_t::object);
  out["$ref"] = "#/$defs/" + std::string(name);
  return out;
}

// Uses anyOf because a single-key object may satisfy the given schema and the placeholder
// definition at once, which oneOf would reject. or_null also relies on finding this anyOf to
// extend.
Json or_placeholder(Json schema) {
  Json any(Json::value_t::array);
  any.push_back(std::move(schema));
  any.push_back(def_ref("placeholder"));
  Json out(Json::value_t::object);
  out["anyOf"] = std::move(any);
  return out;
}

Json or_null(Json schema) {
  // The boolean schema that type_fragment produces is true, which already admits null.
  if (schema.is_boolean()) return schema;
  Json null_type(Json::value_t::object);
  null_type["type"] = "null";
  // A number field grows from two alternatives to three here, number, placeholder and null, and
  // any description or default already sits beside the anyOf.
  if (schema.is_object() && schema.contains("anyOf")) {
    schema["anyOf"].push_back(std::move(null_type));
    return schema;
  }
  // Prose stays beside the alternatives.
  Json out(Json::value_t::object);
  // For a node reference with a description, the text moves to the new outer object and the bare
  // reference stays as the first alternative, so the text describes the whole slot and not one
  // branch.
  for (const char* note : {"description", "default", "$comment"}) {
    if (auto it = schema.find(note); it != schema.end()) {
      out[note] = std::move(*it);
      schema.erase(note);
    }
  }
  Json any(Json::value_t::array);
  any.push_back(std::move(schema));
  any.push_back(std::move(null_type));
  out["anyOf"] = std::move(any);
  return out;
}

Json single_key(std::string_view key, Json body) {
  Json out = typed("object");
  out["additionalProperties"] = false;
  // The member starts out as null, and push_back turns a null into an array.
  out["required"].push_back(key);
  out["properties"][std::string(key)] = std::move(body);
  return out;
}

// Maps a type name from the grammar records to its schema. "node" and "node_list" get no
// placeholder wrapper because the node definition lists the placeholders itself, and "strategy"
// needs none because its definition admits anything.
Json type_fragment(std::string_view type) {
  if (type == "str") return or_placeholder(typed("string"));
  if (type == "bool") return or_placeholder(typed("boolean"));
  if (type == "number") return or_placeholder(typed("number"));
  if (type == "uint") return or_placeholder(Json{{"type", "integer"}, {"minimum", 0}});
  if (type == "positive_uint") return or_placeholder(Json{{"type", "integer"}, {"minimum", 1}});
  if (type == "symbol") return or_placeholder(Json{{"type", "string"}, {"format", "symbol"}});
  if (type == "frequency") return or_placeholder(Json{{"type", "string"}, {"format", "frequency"}});
  if (type == "node") return def_ref("node");
  if (type == "node_list") return array_of(def_ref("node"));
  if (type == "selection") return or_placeholder(def_ref("selection"));
  if (type == "strategy") return def_ref("strategy");
  if (type == "match_cases") return array_of(or_placeholder(def_ref("match_case")));
  if (type == "literal") return literal_fragment();
  if (type == "str_list") return placeholder_list(typed("string"));
  if (type == "number_list") return placeholder_list(typed("number"));
  if (type == "symbol_list") return placeholder_list(Json{{"type", "string"}, {"format", "symbol"}});
  // A name not listed above constrains nothing, so a new field type needs its own line to be
  // checked at all.
  return Json(true);
}

// Reserved words are excluded so that a bare tag name cannot pass as a constant. A tag whose body
// is mandatory is therefore still refused when written bare in a text slot, where a plain string
// schema would have let it through.
Json text_constant() {
  Json taken = Json::array();
  for (std::string_view name : expr::kTagNames) taken.push_back(name);
  for (std::string_view word : kPlaceholderTags) taken.push_back(word);
  for (std::string_view word : expr::calendar_words()) taken.push_back(word);
  return Json{{"type", "string"}, {"minLength", 1}, {"not", Json{{"enum", std::move(taken)}}}};
}

// With both flags off this is the plain node reference. The text flag adds one alternative; the
// calendar flag adds two for each calendar word, the bare word and the word as a single key.
Json slot_node(bool text, bool calendar) {
  if (!text && !calendar) return def_ref("node");
  Json any = Json::array({def_ref("node")});
  if (text) any.push_back(text_constant());
  if (calendar) {
    for (std::string_view word : expr::calendar_words()) {
      any.push_back(bare_word(word));
      any.push_back(single_key(word, Json(true)));
    }
  }
  return Json{{"anyOf", std::move(any)}};
}

Json map_body(const std::vector<GrammarField>& fields) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const GrammarField& f : fields) {
    Json fragment = type_fragment(f.type);
    if (f.type == "node" && f.node_output) {
      const auto admits = [&](std::string_view label) {
        return std::find(f.node_output->begin(), f.node_output->end(), label) != f.node_output->end();
      };
      // Replaces the fragment outright, so it must run before the description and default are
      // attached or they would be lost.
      fragment = slot_node(admits("str"), admits("bool"));
    }
    // The schema true cannot carry members, so a field of unlisted type loses its prose and
    // default here.
    if (fragment.is_object()) {
      if (f.doc) fragment["description"] = *f.doc;
      // If a default expression does not read, the schema shows no default, yet the field still
      // counts as having one below and null is not admitted.
      if (f.default_value) {
        if (f.default_value->kind == GrammarDefault::Kind::Literal) {
          fragment["default"] = f.default_value->literal;
        } else if (auto d = expr_default(f.default_value->expr)) {
          fragment["default"] = std::move(*d);
        }
      }
    }
    // A key with neither a default nor a requirement is optional, and null
    // leaves it out.
    if (!f.required && !f.default_value) fragment = or_null(std::move(fragment));
    properties[f.name] = std::move(fragment);
    if (f.required) required.push_back(f.name);
  }
  Json out = typed("object");
  out["additionalProperties"] = false;
  out["properties"] = std::move(properties);
  out["required"] = std::move(required);
  return out;
}

// Chooses the spellings by shape. The bare word is offered only where the body can be left out: a
// unit form named x admits "x", {"x": null} and {"x": {}}, whereas a newtype or a sequence admits
// only the keyed object.
Json form_schema(std::string_view name, const GrammarForm& form) {
  const auto null_or = [](Json body) { return Json{{"oneOf", Json::array({typed("null"), std::move(body)})}}; };
  if (form.shape == "unit")
    return Json{
        {"oneOf", Json::array({bare_word(name),
                               single_key(name, null_or(Json{{"type", "object"}, {"additionalProperties", false}}))})}};
  // Without payload_output both labels are refused and slot_node falls back to the plain node
  // reference.
  const auto payload_admits = [&](std::string_view label) {
    return form.payload_output &&
           std::find(form.payload_output->begin(), form.payload_output->end(), label) != form.payload_output->end();
  };
  if (form.shape == "newtype") {
    // An empty optional compares unequal to any text, so a form without a payload moves on to the
    // next line and admits any body.
    if (form.payload == "node") return single_key(name, slot_node(payload_admits("str"), payload_admits("bool")));
    return single_key(name, form.payload ? type_fragment(*form.payload) : Json(true));
  }
  // The payload name is not consulted: a sequence is taken to hold expression slots.
  if (form.shape == "seq") return single_key(name, array_of(slot_node(payload_admits("str"), payload_admits("bool"))));
  if (form.shape == "map") {
    bool any_required = false;
    for (const GrammarField& f : form.fields)
      if (f.required) {
        any_required = true;
        break;
      }
    // Once a key is required, neither the bare word nor a null body could supply it, so both
    // spellings are dropped.
    if (any_required) return single_key(name, map_body(form.fields));
    return Json{{"oneOf", Json::array({bare_word(name), single_key(name, null_or(map_body(form.fields)))})}};
  }
  return Json(true);
}

Json tag_schema(const GrammarTag& tag) {
  // front() below needs at least one form; an empty list stops the build instead of giving a
  // schema that matches nothing.
  if (tag.forms.empty()) throw Stop("every tag has a canonical form");
  if (tag.forms.size() == 1) return form_schema(tag.name, tag.forms.front());
  // Two forms of a tag may admit the same value, which anyOf tolerates and oneOf would reject.
  Json any = Json::array();
  for (const GrammarForm& form : tag.forms) any.push_back(form_schema(tag.name, form));
  return Json{{"anyOf", std::move(any)}};
}

// Sorts the tags into two unions by group; a tag of any other group is passed over. Bare literals
// and placeholders are then added to the node union, since they may stand wherever an expression
// does.
Json::object_t expression_defs() {
  Json nodes = Json::array();
  Json selections = Json::array();
  for (const GrammarTag& tag : spec_grammar()) {
    if (tag.group == "node")
      nodes.push_back(tag_schema(tag));
    else if (tag.group == "selection")
      selections.push_back(tag_schema(tag));
  }
  nodes.push_back(typed("number"));
  nodes.push_back(typed("boolean"));
  nodes.push_back(array_of(typed("number")));
  Json words = Json::array();
  for (std::string_view word : kPlaceholderTags) {
    nodes.push_back(bare_word(word));
    nodes.push_back(single_key(word, Json(true)));
    words.push_back(word);
  }
  Json::object_t defs;
  // oneOf demands exactly one match. Node tags must therefore have distinct names and differ from
  // the placeholder words, or two entries could match the same value and cause it to be refused.
  defs["node"] = Json{{"oneOf", std::move(nodes)}};
  defs["selection"] = Json{{"oneOf", std::move(selections)}};
  // Covers only the keyed spelling: {"param": …} matches, while the bare string "param" does not,
  // because the type must be object. The bare spelling is admitted through the node definition
  // alone.
  defs["placeholder"] = Json{{"type", "object"},
                             {"minProperties", 1},
                             {"maxProperties", 1},
                             {"propertyNames", Json{{"enum", std::move(words)}}}};
  defs["match_case"] =
      Json{{"type", "object"},
           {"additionalProperties", false},
           {"required", Json::array({"when", "value"})},
           {"properties",
            Json{{"when", or_placeholder(Json{{"oneOf", Json::array({typed("number"), typed("string")})}})},
                 {"value", def_ref("node")}}}};
  defs["strategy"] = Json(true);
  return defs;
}

// The root carries no constraint of its own beyond the $ref, so a document is valid exactly when
// the node definition accepts it. Draft 2020-12 allows $ref to stand beside other keywords.
Json spec_json_schema() {
  return Json{{"$schema", kMetaSchema},
              {"$id", std::string(kSchemaSite) + std::string(kNodeSchemaPath)},
              {"$comment",
               "Validates the JSON bridge form of a kavora expression (single-key {tag: body} objects + bare-literal "
               "shorthands + authored load-time placeholders), not the YAML !tag surface. Structure only; the type "
               "discipline stays in typecheck."},
              {"title", "kavora spec expression"},
              {"$ref", "#/$defs/node"},
              {"$defs", expression_defs()}};
}

}  // namespace kavora::spec::grammar
