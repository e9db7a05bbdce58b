// The node catalogue, the descriptor, the grammar document and the slot
// demands: vocabulary counts that catch a slip in any row, golden records,
// and the edge cases of the default renderer and the demand table.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "spec/expr/node.hpp"
#include "spec/expr/typecheck.hpp"
#include "spec/grammar/descriptor.hpp"
#include "spec/grammar/document.hpp"
#include "spec/grammar/node_catalogue.hpp"
#include "spec/grammar/schema.hpp"
#include "spec/typecheck/demand_table.hpp"

namespace kavora::spec {
namespace {

using grammar::GrammarTag;
using runtime::PayloadType;

// Tallies every record, form and field in one pass and then compares whole histograms, so a
// changed row shows up as a shifted bucket even when the number of records stays the same. The
// totals cross-check each other: the kinds, outputs and since maps each sum to 157, shapes to 161,
// types and defaults to 299.
TEST(GrammarCatalogue, VocabularyCountsOverEveryRecordFormAndField) {
  const std::vector<GrammarTag> tags = NodeSpec::grammar_tags();
  // Both size checks are fatal because the loop below reads `known[i]` with an index taken from
  // `tags`; a shorter list would be read past its end.
  ASSERT_EQ(tags.size(), 157u);
  // Capacity equal to size means the vector was allocated once for the exact count; growing it by
  // push_back would normally leave spare room.
  EXPECT_EQ(tags.capacity(), 157u);
  const std::vector<std::string> known = typecheck::known_node_tags();
  ASSERT_EQ(known.size(), 157u);
  std::map<std::string, int> kinds, outputs, since, shapes, payloads, types, defaults;
  int forms = 0, fields = 0, required = 0, two_forms = 0;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const GrammarTag& t = tags[i];
    EXPECT_EQ(t.name, known[i]);
    EXPECT_EQ(t.group, "node");
    // These records come straight from `NodeSpec`, before `spec_grammar()` puts a category on each
    // one, so an empty category is right here and wrong in the descriptor test.
    EXPECT_TRUE(t.category.empty() && t.projections.empty() && !t.host_affecting);
    ASSERT_TRUE(t.doc && !t.doc->empty()) << t.name;
    ++kinds[t.kind], ++outputs[t.output], ++since[t.since];
    // The comparison adds 0 or 1. With 157 records and 4 of them holding two forms, the expected
    // form total is 157 + 4 = 161.
    two_forms += t.forms.size() == 2;
    for (std::size_t k = 0; k < t.forms.size(); ++k) {
      const auto& f = t.forms[k];
      ++forms, ++shapes[f.shape];
      if (f.payload) ++payloads[*f.payload];
      EXPECT_FALSE(f.payload_output || f.scope) << t.name;
      // The first form is described by the record's own doc; an alternative spelling after it has
      // to carry its own.
      EXPECT_EQ(f.doc.has_value(), k > 0) << t.name;
      for (const auto& field : f.fields) {
        ++fields, ++types[field.type];
        required += field.required;
        // A required field may not have a default, but the reverse is allowed: 172 fields have no
        // default and 130 are required, which leaves 42 that are optional with nothing filled in.
        EXPECT_FALSE(field.required && field.default_value) << t.name << "." << field.name;
        // Accepted outputs are absent at this stage; the records from `spec_grammar()` carry them,
        // as the golden records show.
        EXPECT_FALSE(field.node_output);
        EXPECT_TRUE(field.doc && !field.doc->empty());
        if (!field.default_value)
          ++defaults["none"];
        else if (field.default_value->kind == grammar::GrammarDefault::Kind::Literal)
          ++defaults["literal"];
        else
          ++defaults[field.default_value->expr];
      }
    }
  }
  EXPECT_EQ(forms, 161);
  EXPECT_EQ(fields, 299);
  EXPECT_EQ(required, 130);
  EXPECT_EQ(two_forms, 4);
  using M = std::map<std::string, int>;
  // The parentheses around each `M{...}` are needed: the preprocessor does not treat braces as
  // grouping, so the commas inside would split the macro's arguments.
  EXPECT_EQ(kinds, (M{{"source", 35}, {"indicator", 62}, {"function", 5}, {"operator", 37}, {"predicate", 18}}));
  EXPECT_EQ(outputs,
            (M{{"scalar", 122}, {"bool", 24}, {"any", 6}, {"book", 2}, {"candle", 1}, {"atom", 1}, {"time", 1}}));
  EXPECT_EQ(since, (M{{"0.46", 136}, {"0.64", 1}, {"0.69", 18}, {"0.78", 2}}));
  EXPECT_EQ(shapes, (M{{"map", 144}, {"unit", 8}, {"newtype", 7}, {"seq", 2}}));
  // The nine payloads equal the seven newtype and two seq forms counted above; map and unit forms
  // add none.
  EXPECT_EQ(payloads, (M{{"node", 5}, {"node_list", 2}, {"literal", 1}, {"positive_uint", 1}}));
  EXPECT_EQ(types, (M{{"node", 172},
                      {"positive_uint", 79},
                      {"number", 37},
                      {"strategy", 5},
                      {"str", 3},
                      {"symbol", 1},
                      {"frequency", 1},
                      {"match_cases", 1}}));
  // Literals share one bucket whatever their value, while expression defaults are counted by their
  // text, so changing a default from `!close` to `!high` moves two counts.
  EXPECT_EQ(defaults, (M{{"none", 172}, {"literal", 58}, {"!close", 38}, {"!current", 25}, {"!high", 3}, {"!low", 3}}));
}

// Returns a reference into `tags`, so the caller must keep the vector alive; passing a temporary
// would leave the result dangling.
const GrammarTag& find(const std::vector<GrammarTag>& tags, std::string_view name) {
  for (const GrammarTag& t : tags)
    if (t.name == name) return t;
  // The exception fails the running test with the missing name, where a fallback record would
  // produce misleading mismatches.
  throw std::runtime_error("no record " + std::string(name));
}

// Golden records: the whole JSON object of a record (descriptor-complete).
TEST(GrammarCatalogue, GoldenRecords) {
  const std::vector<GrammarTag> tags = grammar::spec_grammar();
  // Returns a fresh JSON value on each call. Results that are indexed more than once are therefore
  // stored in a named variable first, which keeps references such as `pf` valid.
  const auto record = [&](std::string_view name) { return grammar::tag_json(find(tags, name)); };
  const Json source_doc =
      "Optional cross-asset source (e.g. `!pick { symbol: … }`); defaults to the strategy's own series.";
  EXPECT_EQ(record("close"),
            Json::parse(R"({"category":"candle leaves","doc":"The bar's close price.","forms":[{"fields":[
    {"default":null,"doc":"Optional cross-asset source (e.g. `!pick { symbol: … }`); defaults to the strategy's own series.",
     "name":"source","node_output":["atom"],"required":false,"type":"node"}],"payload":null,"shape":"map"}],
    "group":"node","host_affecting":false,"kind":"source","name":"close","output":"scalar","projections":[],"since":"0.46"})"));
  const Json pick = record("pick");
  EXPECT_EQ(pick["output"], "atom");
  const Json& pf = pick["forms"][0]["fields"];
  ASSERT_EQ(pf.size(), 3u);
  // A field without a default still writes `"default":null`, whereas `node_output` is left out
  // altogether for a field that does not take a node.
  EXPECT_EQ(
      pf[0],
      Json::parse(
          R"({"default":null,"doc":"Asset to project from the snapshot; defaults to the blessed series.","name":"symbol","required":false,"type":"symbol"})"));
  EXPECT_EQ(pf[1]["type"], "frequency");
  EXPECT_TRUE(pf[2]["doc"].get<std::string>().ends_with("every bar. StreamId: kavora::market::StreamId"));
  EXPECT_EQ(record("value")["forms"], Json::parse(R"([{"fields":[],"payload":"literal","shape":"newtype"}])"));
  const Json get = record("get");
  EXPECT_EQ(get["output"], "any");
  EXPECT_TRUE(get["doc"].get<std::string>().ends_with(
      "(the \"expected Real\" failure), the same failure mode as any other type clash in a document."));
  EXPECT_EQ(
      get["forms"][0]["fields"][0],
      Json::parse(
          R"({"default":null,"doc":"Overlay column name to read from each bar's side-channel data.","name":"key","required":true,"type":"str"})"));
  EXPECT_EQ(
      record("ema")["forms"][0]["fields"][1],
      Json::parse(
          R"({"default":{"expr":"!close"},"doc":"Series to read; defaults to the bar's `!close` when omitted.","name":"source","node_output":["scalar"],"required":false,"type":"node"})"));
  // Copied by value on purpose: `record()` yields a temporary, and a reference to an element
  // inside it would not outlive this statement.
  const Json pct = record("percentile")["forms"][0]["fields"][1];
  EXPECT_EQ(pct["default"]["literal"], Json(0.5));
  EXPECT_TRUE(pct["default"]["literal"].is_number_float());
  const Json corr = record("correlation");
  EXPECT_EQ(corr["category"], "rolling statistics");
  EXPECT_EQ(corr["forms"][0]["fields"][0]["node_output"], Json::parse(R"(["scalar"])"));
  EXPECT_EQ(
      corr["forms"][0]["fields"][2],
      Json::parse(
          R"({"default":null,"doc":"Lookback window, in bars.","name":"period","required":true,"type":"positive_uint"})"));
  const Json bb = record("bb_upper")["forms"][0]["fields"];
  EXPECT_EQ(bb[0]["default"], Json::parse(R"({"literal":20})"));
  // The number kind is checked apart from the value, since 2 and 2.0 can compare equal as JSON
  // numbers. The period above stays an integer 20 while this default must stay a float.
  EXPECT_TRUE(bb[1]["default"]["literal"].is_number_float());
  EXPECT_EQ(bb[1]["default"]["literal"], Json(2.0));
  const Json unstable = record("unstable");
  ASSERT_EQ(unstable["forms"].size(), 2u);
  // An empty array is not the same as a missing key: the slot is known but names no particular
  // output, which matches the empty demand for `unstable` in the demand table.
  EXPECT_EQ(unstable["forms"][0]["fields"][0]["node_output"], Json::array());
  EXPECT_EQ(unstable["forms"][1]["payload"], "node");
  EXPECT_EQ(unstable["forms"][1]["payload_output"], Json::array());
  EXPECT_TRUE(unstable["forms"][1]["doc"].get<std::string>().starts_with("The bare spelling:"));
  const Json changed = record("changed");
  // The bare spelling puts its accepted outputs in `payload_output`; the map spelling below
  // repeats the same list as `node_output` on its `source` field.
  EXPECT_EQ(changed["forms"][0],
            Json::parse(R"({"fields":[],"payload":"node","payload_output":["bool","scalar"],"shape":"newtype"})"));
  EXPECT_EQ(
      changed["forms"][1]["fields"],
      Json::parse(
          R"([{"default":null,"doc":"The wrapped expression.","name":"source","node_output":["bool","scalar"],"required":true,"type":"node"}])"));
  EXPECT_EQ(record("became_true")["forms"][1]["doc"], changed["forms"][1]["doc"]);
  const Json time = record("time");
  EXPECT_EQ(time["output"], "time");
  EXPECT_EQ(time["forms"][0]["fields"][0]["doc"], source_doc);
  // The one-word corrections of what the statistics compute.
  EXPECT_EQ(record("stddev")["doc"], "Rolling population standard deviation of `source` over `period`.");
  EXPECT_EQ(record("kurtosis")["doc"], "Rolling raw kurtosis of `source` over `period`.");
}

// A default can be written as text only when the tag name says everything. Once a field or payload
// is set, the result is nullopt, because `!close` alone would drop that content.
TEST(GrammarCatalogue, DefaultExprOfRendersOnlyBareValues) {
  EXPECT_EQ(grammar::default_expr_of(NodeSpec(expr::Tag::Close)), "!close");
  EXPECT_EQ(grammar::default_expr_of(NodeSpec(expr::Tag::Entry)), "!entry");
  EXPECT_EQ(grammar::default_expr_of(NodeSpec(expr::Tag::StrategyBook)), "!strategy_book");
  NodeSpec sourced(expr::Tag::Close);
  sourced.set("source", Box<NodeSpec>(NodeSpec(expr::Tag::Pick)));
  EXPECT_EQ(grammar::default_expr_of(std::move(sourced)), std::nullopt);
  EXPECT_EQ(grammar::default_expr_of(NodeSpec::newtype(expr::Tag::Value, ValueLit::real(5.0))), std::nullopt);
  NodeSpec ema(expr::Tag::Ema);
  ema.set("period", std::uint64_t{3});
  EXPECT_EQ(grammar::default_expr_of(std::move(ema)), std::nullopt);
  // A variant shape is judged by its text: a plain name is lowercased and prefixed with `!`, while
  // an empty or braced text gives no expression.
  EXPECT_EQ(grammar::default_expr_of(grammar::VariantShape{"Everything"}), "!everything");
  EXPECT_EQ(grammar::default_expr_of(grammar::VariantShape{""}), std::nullopt);
  EXPECT_EQ(grammar::default_expr_of(grammar::VariantShape{"{x}"}), std::nullopt);
}

TEST(GrammarCatalogue, AllFieldsDefaulted) {
  // The text is what follows a variant's name. Empty text counts as defaulted, but `{}` does not:
  // braces need at least one `name: None` pair, with no trailing comma and an exact capital
  // `None`. The last row shows that a no-break space and an em space are skipped like ordinary
  // blanks.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"{ source: None }", true},
      {"{ high: None, low: None }", true},
      {"{a_1:None}", true},
      {"{}", false},
      {"{", false},
      {"{ source: None, }", false},
      {"{ source: None, period: 14 }", false},
      {"{ : None }", false},
      {"{ source: none }", false},
      {"{ so urce: None }", false},
      {"(1)", false},
      {"{\u00a0source:\u2003None }", true},
  };
  for (auto [text, want] : cases) EXPECT_EQ(grammar::all_fields_defaulted(text), want) << text;
}

TEST(GrammarDescriptor, RecordsCategoriesAndOutputs) {
  const std::vector<GrammarTag> tags = grammar::spec_grammar();
  ASSERT_EQ(tags.size(), 169u);
  std::set<std::string> names;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    // Position carries meaning: indices 0 to 156 are the node records and the remaining 12 are the
    // hand-written ones, which other tests here reach by starting at 157.
    EXPECT_EQ(tags[i].group == "node", i < 157);
    EXPECT_FALSE(tags[i].category.empty()) << tags[i].name;
    EXPECT_EQ(tags[i].host_affecting, tags[i].name == "import");
    // `insert` reports false for a repeated name, so this proves names unique over both groups and
    // makes the first match in `find` the sole one.
    EXPECT_TRUE(names.insert(tags[i].name).second);
    if (i >= 157)
      for (const auto& f : tags[i].forms) {
        EXPECT_FALSE(f.payload_output);
        for (const auto& field : f.fields) EXPECT_FALSE(field.node_output);
      }
  }
  std::size_t members = 0;
  for (const auto& c : grammar::categories()) members += c.members.size();
  EXPECT_EQ(grammar::categories().size(), 34u);
  EXPECT_EQ(members, 169u);
  // The cases of match take the "case value" demand.
  const auto& match = find(tags, "match").forms[0].fields;
  EXPECT_EQ(match[1].type, "match_cases");
  // This field has outputs although its type is not `node`, an exception to the pattern of the
  // other records checked here.
  EXPECT_EQ(match[1].node_output, std::vector<std::string>{"scalar"});
  EXPECT_EQ(match[0].node_output, (std::vector<std::string>{"scalar", "str"}));
  // A node field without a demanded slot has no outputs (the book readers' source).
  EXPECT_FALSE(find(tags, "equity").forms[0].fields[0].node_output);
  // Fresh lists that compare equal.
  EXPECT_EQ(grammar::spec_grammar(), tags);
  // Labels map one to one and in order; the repeated Bool stays repeated, so three types give
  // three labels.
  EXPECT_EQ(grammar::demand_labels({PayloadType::Bool, PayloadType::Real, PayloadType::Bool}),
            (std::vector<std::string>{"bool", "scalar", "bool"}));
  EXPECT_TRUE(grammar::demand_labels({}).empty());
}

TEST(GrammarDescriptor, HandWrittenRecords) {
  const std::vector<GrammarTag> tags = grammar::spec_grammar();
  for (std::string_view name : {"equal_weight", "import", "param", "slot"}) {
    const GrammarTag& t = find(tags, name);
    ASSERT_EQ(t.forms.size(), 2u);
    EXPECT_FALSE(t.forms[0].doc);
    EXPECT_TRUE(t.forms[1].doc);
  }
  EXPECT_EQ(find(tags, "slot").forms[1].scope, "template");
  EXPECT_EQ(find(tags, "undefined").forms[0].scope, "internal");
  EXPECT_EQ(find(tags, "fixed").forms[0].scope, "portfolio_weights");
  for (std::string_view rule : {"top_bottom", "threshold", "quantile"}) {
    // The third field is the optional selection. Leaving it out means `!everything`, the same text
    // the default renderer gives for the `Everything` variant.
    const auto& of = find(tags, rule).forms[0].fields[2];
    EXPECT_EQ(of.type, "selection");
    EXPECT_FALSE(of.required);
    EXPECT_EQ(of.default_value, grammar::GrammarDefault::of_expr("!everything"));
  }
  // Whole field lists are compared, so an edit to the object form of `param` must be made to
  // `slot` as well.
  EXPECT_EQ(find(tags, "param").forms[1].fields, find(tags, "slot").forms[1].fields);
  for (std::size_t i = 157; i < tags.size(); ++i) EXPECT_EQ(tags[i].since, "0.46");
}

TEST(GrammarDocument, PresenceRulesAndKeyOrder) {
  const Json doc = grammar::spec_grammar_document();
  EXPECT_EQ(doc["schema_version"], Json(7u));
  ASSERT_EQ(doc["tags"].size(), 169u);
  EXPECT_EQ(doc["tags"].back()["name"], "undefined");
  // Points into `doc`, which outlives it; the loop iterates by reference, since the address of a
  // loop copy would dangle.
  const Json* import = nullptr;
  for (const Json& t : doc["tags"])
    if (t["name"] == "import") import = &t;
  ASSERT_TRUE(import);
  EXPECT_EQ((*import)["forms"][1]["fields"][0]["default"], nullptr);
  EXPECT_EQ((*import)["forms"][1]["fields"][0]["required"], true);
  // Absence is tested with `contains`, because indexing a const JSON object with a missing key is
  // not a valid way to ask.
  EXPECT_FALSE((*import)["forms"][1]["fields"][0].contains("node_output"));
  std::vector<std::string> keys;
  // Collects keys in iteration order, which pins the alphabetical order as well as the set of
  // members.
  for (auto it = doc["tags"][0].begin(); it != doc["tags"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"category", "doc", "forms", "group", "host_affecting", "kind", "name",
                                            "output", "projections", "since"}));
}

TEST(SlotDemands, EdgeCases) {
  using typecheck::slot_demand;
  using typecheck::slot_demands;
  using V = std::vector<PayloadType>;
  // One leading `!` is stripped before the lookup, and just one: `!!sma` below is looked up as
  // `!sma` and finds nothing.
  EXPECT_EQ(slot_demands("!sma"), slot_demands("sma"));
  ASSERT_EQ(slot_demands("sma").size(), 1u);
  EXPECT_EQ(slot_demands("sma")[0], (typecheck::SlotDemand{"source", V{PayloadType::Real}}));
  EXPECT_TRUE(slot_demands("!!sma").empty());
  EXPECT_TRUE(slot_demands("no_such_tag").empty());
  // Three answers must stay distinct: nullopt for a field that is not a demanded slot, an empty
  // list for a slot that names no type, and a filled list for one that does.
  EXPECT_EQ(slot_demand("sma", "period"), std::nullopt);
  EXPECT_EQ(slot_demand("unstable", "source"), V{});
  EXPECT_EQ(slot_demand("close", "source"), V{PayloadType::Atom});
  const auto keltner = slot_demands("keltner_upper");
  ASSERT_EQ(keltner.size(), 2u);
  EXPECT_EQ(keltner[1], (typecheck::SlotDemand{"candle_source", V{PayloadType::Candle}}));
  // A list payload has no field name, so its demand goes under the label `item`.
  EXPECT_EQ(slot_demands("all"), (std::vector<typecheck::SlotDemand>{{"item", V{PayloadType::Bool}}}));
  EXPECT_EQ(slot_demands("match"), (std::vector<typecheck::SlotDemand>{{"on", V{PayloadType::Real, PayloadType::Str}},
                                                                       {"default", V{PayloadType::Real}},
                                                                       {"case value", V{PayloadType::Real}}}));
  // Without filler text no prototype can be built for a strategy field, which is why such tags are
  // absent from the table compared below.
  EXPECT_EQ(typecheck::prototype_filler("strategy"), std::nullopt);
  EXPECT_EQ(typecheck::prototype_filler("node_list"), "[{ get: { key: probe } }]");
}

// The table the probes build is the tag table's slot column, first entry of
// each name, for every tag; the trailing metrics (an embedded strategy has
// no probe) have none.
TEST(SlotDemands, EqualTheTagTablesSlotColumn) {
  const typecheck::DemandTable& table = typecheck::demand_table();
  for (const expr::TagRow& r : expr::kTagTable) {
    std::vector<typecheck::SlotDemand> want;
    for (const expr::SlotRow& s : r.slots()) {
      // Keeps the first row of each slot name. If `source` were listed twice with different types,
      // the second row would be skipped, as the comparison expects.
      bool seen = false;
      for (const auto& d : want) seen = seen || d.first == s.name;
      const auto list = s.expect.list();
      if (!seen) want.emplace_back(std::string(s.name), std::vector<PayloadType>(list.begin(), list.end()));
    }
    bool strategy = false;
    for (const expr::FieldRow& f : r.fields()) strategy = strategy || f.kind == expr::FieldKind::Strategy;
    auto it = table.find(r.name);
    if (strategy) {
      // Tags with a strategy field must be absent, not present with an empty list; the `continue`
      // also avoids dereferencing the end iterator.
      EXPECT_EQ(it, table.end()) << r.name;
      continue;
    }
    ASSERT_NE(it, table.end()) << r.name;
    // Compares vectors, so the order of slots and of the types within each one has to match the
    // tag table too.
    EXPECT_EQ(it->second, want) << r.name;
  }
}

TEST(GrammarSchemas, RootMembersAndDefinitionCounts) {
  const Json node = grammar::spec_json_schema();
  std::vector<std::string> keys;
  for (auto it = node.begin(); it != node.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"$comment", "$defs", "$id", "$ref", "$schema", "title"}));
  EXPECT_EQ(node["$defs"].size(), 5u);
  EXPECT_EQ(node["$defs"]["node"]["oneOf"].size(), 170u);
  EXPECT_EQ(node["$defs"]["selection"]["oneOf"].size(), 4u);
  const Json doc = grammar::spec_document_json_schema();
  EXPECT_EQ(doc["$defs"].size(), 15u);
  EXPECT_FALSE(doc.contains("$ref"));
  // The five shapes, the empty document and the five presets written whole.
  ASSERT_EQ(doc["anyOf"].size(), 11u);
  // The order of the alternatives is fixed: indices 0 to 4 are the shapes, 5 is the empty document
  // and 6 to 10 are the presets, which makes 5 + 1 + 5 = 11.
  EXPECT_EQ(doc["anyOf"][0], Json::parse(R"({"$ref":"#/$defs/single"})"));
  EXPECT_EQ(doc["anyOf"][5], Json::parse(R"({"type":"null"})"));
  EXPECT_EQ(doc["anyOf"][6]["required"], Json::parse(R"(["buy_and_hold"])"));
  // A shape with no mandatory member still writes `required` as an empty array.
  EXPECT_EQ(doc["$defs"]["single"]["required"], Json::array());
  EXPECT_EQ(doc["$defs"]["basket"]["required"], Json::parse(R"(["selection","score","sizing"])"));
}

}  // namespace
}  // namespace kavora::spec
