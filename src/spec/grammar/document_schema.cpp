/*
 * Builds the JSON Schema for a whole strategy document. The entry point starts from the expression
 * definitions, adds the sides, the universe, the portfolio child and the five document shapes
 * under their own names, then offers those shapes, null and one schema per preset as alternatives.
 * Two helpers turn lists of entries into schemas, one for records keyed by name and one for
 * records written by position, and both widen a key's schema for placeholders and nulls.
 * References go by name, so a definition renamed here must be renamed wherever it is referenced.
 */
#include <initializer_list>
#include <string>

#include "spec/grammar/schema.hpp"
#include "spec/expr/parse.hpp"
#include "spec/expr/tag_table.hpp"
#include "spec/root/root.hpp"
#include "spec/single/preset.hpp"

namespace kavora::spec::grammar {

namespace {

// Appended to kSchemaSite to form the schema's $id, so changing it changes the identity by which
// other schemas refer to this one.
constexpr std::string_view kDocumentSchemaPath = "/spec/0.95.0/document.schema.json";

// Filled by position in the lists below: a third value of true makes the key required, and a
// fourth of false withholds the null alternative.
struct Entry {
  Json schema;
  std::string_view key;
  bool required = false;
  // An optional key written null is read as absent, except where noted.
  bool null_is_absent = true;
};

// Tells whether a null alternative would add nothing. A schema holding only a $comment asserts
// nothing, so meta_ref() counts. A boolean counts whatever its value, so pass true and not false.
bool admits_anything(const Json& schema) {
  return schema.is_boolean() || (schema.is_object() && schema.size() == 1 && schema.contains("$comment"));
}

// Looks only at the schema itself and the direct alternatives of its anyOf; a node reference
// nested deeper is not found. The anyOf case is what recognizes defaulted_root_ref().
bool admits_placeholder_already(const Json& schema) {
  if (schema.is_boolean()) return true;  // `true` admits anything
  if (schema == def_ref("node")) return true;
  if (schema.is_object() && schema.contains("anyOf"))  // a root key: a symbol or any node
    for (const Json& alt : schema["anyOf"])
      if (alt == def_ref("node")) return true;
  return schema.is_object() && schema.size() == 1 && schema.contains("$comment");  // no assertion
}

// An object schema over exactly the listed keys. A load-time placeholder can
// stand for any value, so a key's schema admits one unless it is a node
// (which admits placeholders itself) or admits anything already.
Json object(std::initializer_list<Entry> entries) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Entry& e : entries) {
    Json schema = admits_placeholder_already(e.schema) ? e.schema : or_placeholder(e.schema);
    // Null is added only for an optional key that reads it as absent: "exit" on a side gains it,
    // "enter" does not. A schema that admits anything was left unwrapped by the step above, so
    // this test still recognizes it.
    if (!e.required && e.null_is_absent && !admits_anything(schema)) schema = or_null(std::move(schema));
    properties[std::string(e.key)] = std::move(schema);
    if (e.required) required.push_back(e.key);
  }
  // Unlisted keys are refused, so a misspelled optional key fails validation instead of being
  // silently accepted.
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"properties", std::move(properties)},
              {"required", std::move(required)}};
}

Json meta_ref() { return Json{{"$comment", "Free-form metadata; kavora never interprets it."}}; }

// A signal of a single-asset or pairs document, read as a Bool expression.
Json signal() { return slot_node(false, true); }
// A slot of a basket, multi-asset or portfolio template, whose type the
// build settles: any expression, a string constant or a calendar word.
Json template_slot() { return slot_node(true, true); }

// Entry and exit are read as Bool signals, while the two stops take a plain node. Only "enter"
// must be present.
Json side_def() {
  return object({{signal(), "enter", true},
                 {signal(), "exit", false},
                 {def_ref("node"), "stop_loss", false},
                 {def_ref("node"), "take_profit", false}});
}

// A record written as a list of its values by position: at least
// `min_items` of them, each as its key's schema (null for an optional key).
Json positional(std::initializer_list<Entry> entries, std::size_t min_items) {
  // Null holds the place of a skipped value: [enter, null, stop] gives a side its stop_loss
  // without an exit. null_is_absent is not consulted here. prefixItems does not demand that a
  // position be present, so min_items must reach the last required entry.
  Json items = Json::array();
  for (const Entry& e : entries) {
    Json schema = admits_placeholder_already(e.schema) ? e.schema : or_placeholder(e.schema);
    items.push_back(e.required || admits_anything(schema) ? std::move(schema) : or_null(std::move(schema)));
  }
  // Read before items is moved from in the initializer below; taken later, the count would come
  // from the moved-from value and maxItems would be wrong.
  const std::size_t n = items.size();
  return Json{
      {"type", "array"}, {"prefixItems", std::move(items)}, {"items", false}, {"minItems", min_items}, {"maxItems", n}};
}

// Has the keys of side_def(), but each is a template slot, so the stops also accept the wider slot
// forms.
Json template_side_def() {
  const Json slot = template_slot();
  return object(
      {{slot, "enter", true}, {slot, "exit", false}, {slot, "stop_loss", false}, {slot, "take_profit", false}});
}

// A record's definition, or its values by position.
Json or_positional(std::string_view def, Json by_position) {
  // The name passed as def must be a key that spec_document_json_schema() puts in its definitions,
  // or the reference has no target.
  return Json{{"anyOf", Json::array({def_ref(def), std::move(by_position)})}};
}

// The positions repeat the key order of template_side_def(); keep the two in step. A minimum of 1
// lets [enter] stand alone.
Json multi_side() {
  const Json slot = template_slot();
  return or_positional("multi_side", positional({{slot, "enter", true},
                                                 {slot, "exit", false},
                                                 {slot, "stop_loss", false},
                                                 {slot, "take_profit", false}},
                                                1));
}

// Both values are optional, so the minimum is 0 and an empty list is admitted.
Json basket_side() {
  const Json slot = template_slot();
  return or_positional("basket_side", positional({{slot, "stop_loss", false}, {slot, "take_profit", false}}, 0));
}

// A pairs side, also written by position.
Json pairs_side() {
  // Shares the "side" definition with single-asset documents, which refer to it directly and so
  // accept only the keyed form.
  return or_positional("side", positional({{signal(), "enter", true},
                                           {signal(), "exit", false},
                                           {def_ref("node"), "stop_loss", false},
                                           {def_ref("node"), "take_profit", false}},
                                          1));
}

Json defaulted_root_ref(const RootKey& key) {
  // In JSON Schema "default" is an annotation: validation does not fill the key in. The default
  // tree and the parameter name in the comment both come from the same RootKey, so they agree.
  return Json{{"anyOf", Json::array({Json{{"type", "string"}}, def_ref("node")})},
              {"default", key.default_tree()},
              {"$comment",
               "The traded series: a bare symbol, or `!pick { symbol, freq }`. Optional — omitted, it reads "
               "`!pick { symbol: !param " +
                   std::string(key.param) + ", freq: !param FREQ }`, and an unset placeholder drops its key."}};
}

// A preset written as the whole document: its name over a body of its keys.
Json preset_document(StrategyPreset::Kind kind) {
  Json props = Json::object();
  Json required = Json::array();
  // The key table supplies type labels as text. A label with no branch here falls to the last one
  // and becomes optional, unchecked metadata, so a new label that needs checking needs its own
  // branch.
  for (const auto& [key, type] : StrategyPreset::body_keys(kind)) {
    Json schema;
    if (type == "root") {
      schema = defaulted_root_ref(RootKey::kRoot);
    } else if (type == "count") {
      // Zero passes and -1 fails; a placeholder may stand in for the number, but the key itself
      // must be present.
      schema = or_placeholder(Json{{"type", "integer"}, {"minimum", 0}});
      required.push_back(key);
    } else if (type == "float") {
      schema = or_placeholder(Json{{"type", "number"}});
      required.push_back(key);
    } else {
      schema = meta_ref();
    }
    props[std::string(key)] = std::move(schema);
  }
  return single_key(StrategyPreset::name_of(kind), Json{{"type", "object"},
                                                        {"additionalProperties", false},
                                                        {"properties", std::move(props)},
                                                        {"required", std::move(required)}});
}

}  // namespace

Json spec_document_json_schema() {
  // Taken first because "node" and "selection" are referenced below but not defined here. The
  // assignments that follow replace an existing definition of the same name.
  Json::object_t defs = expression_defs();
  const Json node = def_ref("node");
  defs["side"] = side_def();
  const Json tslot = template_slot();
  defs["basket_side"] = object({{tslot, "stop_loss", false}, {tslot, "take_profit", false}});
  defs["multi_side"] = template_side_def();
  const Json symbols = type_fragment("symbol_list");
  defs["universe"] = Json{{"oneOf", Json::array({single_key("all_of", symbols), single_key("any_of", symbols)})}};
  // An embedded strategy is any document the loader reads: an object (an
  // empty one is an empty single-asset document), or null for that.
  const Json strategy = Json{{"type", Json::array({"object", "null"})}};
  // The strategy key is required, yet its value may be null because its own type list admits that.
  // Nothing inside an embedded strategy is checked by this schema.
  defs["portfolio_child"] = object({{Json{{"type", "string"}}, "name", false},
                                    {Json{{"type", "string"}}, "group", false},
                                    {strategy, "strategy", true},
                                    {meta_ref(), "meta", false}});
  // Strategy is the third value, hence the minimum of 3: [null, null, {}] is accepted, with name
  // and group skipped and meta left off.
  const Json child = or_positional("portfolio_child", positional({{Json{{"type", "string"}}, "name", false},
                                                                  {Json{{"type", "string"}}, "group", false},
                                                                  {strategy, "strategy", true},
                                                                  {meta_ref(), "meta", false}},
                                                                 3));
  // The fourth value on root withholds the added null alternative; leaving the key out is how the
  // default is chosen.
  defs["single"] = object({{defaulted_root_ref(RootKey::kRoot), "root", false, false},
                           {def_ref("side"), "long", false},
                           {def_ref("side"), "short", false},
                           {node, "sizing", false},
                           {signal(), "rebalance_on", false},
                           {meta_ref(), "meta", false}});
  // No key is required here, nor in single or multi, so an empty object matches all three. The
  // shapes therefore have to be joined by anyOf, since oneOf would reject it.
  defs["pairs"] = object({{defaulted_root_ref(RootKey::kLeft), "left", false, false},
                          {defaulted_root_ref(RootKey::kRight), "right", false, false},
                          {signal(), "enter", false},
                          {signal(), "exit", false},
                          {node, "stop_loss", false},
                          {node, "take_profit", false},
                          {pairs_side(), "long_spread", false},
                          {pairs_side(), "short_spread", false},
                          {node, "sizing", false},
                          {signal(), "rebalance_on", false},
                          {meta_ref(), "meta", false}});
  // balance_sides accepts a boolean or a placeholder but gets no null alternative, unlike the
  // other optional keys.
  defs["basket"] = object({{def_ref("selection"), "selection", true},
                           {tslot, "score", true},
                           {tslot, "sizing", true},
                           {def_ref("universe"), "universe", false},
                           {tslot, "rebalance_on", false},
                           {Json{{"type", "boolean"}}, "balance_sides", false, false},
                           {basket_side(), "long", false},
                           {basket_side(), "short", false},
                           {meta_ref(), "meta", false}});
  defs["multi"] = object({{multi_side(), "long", false},
                          {multi_side(), "short", false},
                          {tslot, "sizing", false},
                          {def_ref("universe"), "universe", false},
                          {tslot, "rebalance_on", false},
                          {meta_ref(), "meta", false}});
  // Each child is wrapped for placeholders here because object() widens only the value of
  // "children" as a whole, not its items. An empty list fails. rebalance_policy takes any value,
  // so its content goes unchecked.
  defs["portfolio"] =
      object({{Json{{"type", "array"}, {"items", or_placeholder(child)}, {"minItems", 1}}, "children", true},
              {Json{{"anyOf", Json::array({tslot, single_key("fixed", type_fragment("literal"))})}}, "weights", false},
              {tslot, "rebalance_on", false},
              {Json(true), "rebalance_policy", false},
              {meta_ref(), "meta", false}});
  // The five shapes, then an empty document and a preset written whole.
  Json shapes =
      Json::array({def_ref("single"), def_ref("pairs"), def_ref("basket"), def_ref("multi"), def_ref("portfolio")});
  shapes.push_back(Json{{"type", "null"}});
  // The cast relies on the preset kinds being numbered from 0 to kKinds - 1 without gaps; each
  // also needs a name and a key table.
  for (std::size_t k = 0; k < StrategyPreset::kKinds; ++k)
    shapes.push_back(preset_document(static_cast<StrategyPreset::Kind>(k)));
  return Json{{"$schema", kMetaSchema},
              {"$id", std::string(kSchemaSite) + std::string(kDocumentSchemaPath)},
              {"$comment",
               "Validates the JSON bridge form of a whole kavora strategy document. Shape is an anyOf over "
               "single/pairs/basket/multi/portfolio: a document that omits the optional `root:` is both a single and a "
               "multi, so the shape comes from the caller (the CLI prefix, Python's kind=), not the document. "
               "Structure only."},
              {"title", "kavora spec document"},
              {"anyOf", std::move(shapes)},
              {"$defs", std::move(defs)}};
}

}  // namespace kavora::spec::grammar
