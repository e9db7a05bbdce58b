// The portfolio document and its children on the three roads: the tree
// form (JSON road), the check pass, and a plain YAML value.
#include "fixtures.hpp"
#include "spec/portfolio/document.hpp"
#include "spec/portfolio/weights.hpp"

namespace kavora::testing::multi {
namespace {

using spec::DocumentKind;
using spec::PortfolioSpec;
using spec::roads::Road;

// The tail of the unknown-field message; the cases put the offending key in front of it. The keys
// stand in the same order as the values of a portfolio written as a list.
constexpr const char* kPortfolioKeyList =
    "expected one of `children`, `weights`, `rebalance_on`, `rebalance_policy`, `meta`";
// The same tail for a child strategy that falls through to the multi-asset reader, which is how
// misplaced keys such as `left` and `children` are reported.
constexpr const char* kMultiKeyList = "expected one of `long`, `short`, `sizing`, `universe`, `rebalance_on`, `meta`";
// A complete child without placeholders, so the check pass can trial-build a portfolio made of it.
constexpr const char* kOneChild = "{strategy: {root: A, long: {enter: !gt {lhs: !close, rhs: 1}}}}";

// Fills in the child wherever the upper-case word CHILD stands. The search is case-sensitive, so
// the `children` key is left alone, but a longer word such as CHILD_INDEX would be cut into, and
// texts using that slot must not pass through here.
std::string with_child(std::string text) {
  // Each round searches from the start again and replaces the 5 characters of the word. The loop
  // ends because the inserted text does not contain the word itself.
  for (std::size_t at; (at = text.find("CHILD")) != std::string::npos;) text.replace(at, 5, kOneChild);
  return text;
}

// Reads one text by the chosen road and gives back the document or the reader's own error. The
// JSON road starts from the tree form, while the other two start from a YAML value, which is why
// null and list documents can fare differently on them.
Result<PortfolioSpec> read_on(std::string_view text, Road road) {
  if (road == Road::Json) return PortfolioSpec::from_json(tree(text));
  if (road == Road::Plain) return PortfolioSpec::read(docs::yaml(text), Road::Plain);
  // The check road: the check pass's own reader, without its trial build.
  std::vector<spec::undefined::HoleTypes> seen;
  // The holes gathered in `seen` are dropped on return, as the callers compare only errors or the
  // document read. Tests that care about holes go through `check` instead.
  return docs::under_check(
      text, [](YamlValue v) { return PortfolioSpec::read(std::move(v), Road::Check); }, seen);
}

TEST(PortfolioReader, DocumentCasesOnEveryRoad) {
  struct Case {
    std::string text;
    // An expected text containing "not found" is a marker and not a message: the loop then accepts
    // any non-empty error.
    std::string json, check, plain;  // the error on each road, "" when it reads
  };
  const std::string unknown = std::string("unknown field `root`, ") + kPortfolioKeyList;
  // The roads part mainly on null and on lists. A null document or null `children:` is refused on
  // the JSON road, while the YAML roads take null as empty: the document then lacks `children`,
  // and null `children:` reads. Lists are read by position on the JSON road alone, where one value
  // is enough, none is too few and six are too many for five fields.
  const std::vector<Case> cases = {
      {with_child("children: [CHILD]"), "", "", ""},
      {"children: []", "", "", ""},
      {with_child("children: [CHILD]\nweights: null\nrebalance_on: null\nrebalance_policy: null\nmeta: null"), "", "",
       ""},
      {"weights: !equal_weight\nrebalance_on: !never null", "missing field `children`", "missing field `children`",
       "missing field `children`"},
      {with_child("children: [CHILD]\nroot: A"), unknown, unknown, unknown},
      {with_child("children: [CHILD]\npolicy: largest_first"),
       std::string("unknown field `policy`, ") + kPortfolioKeyList,
       std::string("unknown field `policy`, ") + kPortfolioKeyList,
       std::string("unknown field `policy`, ") + kPortfolioKeyList},
      // Two faults: the child (key `children`) comes before the policy in byte order.
      {"children: [{name: 5, strategy: {}}]\nrebalance_policy: Bogus", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
      {with_child("children: [CHILD]\nrebalance_policy: largest_first"), "", "", ""},
      {with_child("children: [CHILD]\nrebalance_policy: !largest_first"), "", "", ""},
      {with_child("children: [CHILD]\nrebalance_policy: Largest_First"),
       "unknown variant `Largest_First`, expected `proportional` or `largest_first`",
       "unknown variant `Largest_First`, expected `proportional` or `largest_first`",
       "unknown variant `Largest_First`, expected `proportional` or `largest_first`"},
      // A policy carries no body on any road.
      {with_child("children: [CHILD]\nrebalance_policy: {largest_first: 1}"),
       "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit",
       "invalid type: map, expected a Value::Tagged enum"},
      {with_child("children: [CHILD]\nrebalance_policy: [largest_first]"),
       "invalid type: sequence, expected string or map", "invalid type: sequence, expected a Value::Tagged enum",
       "invalid type: sequence, expected a Value::Tagged enum"},
      {with_child("children: [CHILD]\nrebalance_policy: {}"), "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key", "invalid type: map, expected a Value::Tagged enum"},
      {with_child("children: [CHILD]\nrebalance_on: !close null"), "", "", ""},
      {with_child("children: [CHILD]\nrebalance_on: !and {lhs: !close null, rhs: !never null}"), "not found",
       "not found", "not found"},
      {"null", "invalid type: null, expected struct PortfolioSpec", "missing field `children`",
       "missing field `children`"},
      {with_child("[[CHILD]]"), "", "invalid type: sequence, expected struct PortfolioSpec",
       "invalid type: sequence, expected struct PortfolioSpec"},
      {"[]", "invalid length 0, expected struct PortfolioSpec with 5 elements",
       "invalid type: sequence, expected struct PortfolioSpec",
       "invalid type: sequence, expected struct PortfolioSpec"},
      {"[[], null, null, null, null, null]", "invalid length 6, expected fewer elements in array",
       "invalid type: sequence, expected struct PortfolioSpec",
       "invalid type: sequence, expected struct PortfolioSpec"},
      {"children: null", "invalid type: null, expected a sequence", "", ""},
      {"children: 3", "invalid type: integer `3`, expected a sequence",
       "invalid type: integer `3`, expected a sequence", "invalid type: integer `3`, expected a sequence"},
  };
  for (const Case& c : cases) {
    // Runs parallel to `roads` below, so the index `r` picks an expected text and its road
    // together; both arrays must keep the same order.
    const std::string* expected[] = {&c.json, &c.check, &c.plain};
    const Road roads[] = {Road::Json, Road::Check, Road::Plain};
    for (int r = 0; r < 3; ++r) {
      // The check road reads a mapping; any other document goes to the plain reader there.
      const bool mapping = tree(c.text).is_object();
      // For null, a number or a list, the `check` column therefore holds the plain reader's
      // message. In the case `[]`, for example, both YAML columns say that a sequence was found,
      // while the JSON road complains about length 0.
      const Road road = roads[r] == Road::Check && !mapping ? Road::Plain : roads[r];
      const std::string got = error_of(read_on(c.text, road));
      // The wording of such an error belongs to the expression reader, so these tests do not tie
      // themselves to it. Every other row needs an exact match, with "" meaning success.
      if (expected[r]->find("not found") != std::string::npos) {
        EXPECT_NE(got, "") << c.text;  // an expression reader's own refusal
      } else {
        EXPECT_EQ(got, *expected[r]) << c.text << " on road " << r;
      }
    }
  }
}

TEST(PortfolioReader, ReadDocumentKeepsWhatWasWritten) {
  auto only = PortfolioSpec::from_json(tree(with_child("children: [CHILD]")));
  ASSERT_TRUE(only.ok()) << only.error();
  EXPECT_EQ(only->children.size(), 1u);
  // Reading fills in no defaults: a key left out stays empty in the document.
  EXPECT_FALSE(only->weights || only->rebalance_on || only->rebalance_policy || only->meta);

  auto full = PortfolioSpec::from_json(
      tree(with_child("children: [CHILD, CHILD]\nweights: !fixed [3, 1]\nrebalance_on: !every 5\n"
                      "rebalance_policy: !largest_first\nmeta: {owner: me, holes: !param X}")));
  ASSERT_TRUE(full.ok()) << full.error();
  // The sugar is gone after reading: `!fixed [3, 1]` is held as a `!value` list.
  EXPECT_EQ(json::compact(full->weights->tree()), R"({"value":[3,1]})");
  EXPECT_EQ(full->rebalance_policy, spec::RebalancePolicySpec::LargestFirst);
  // Under `meta` a placeholder is kept as plain data, here `{"param":"X"}`. The keys come out
  // sorted, so `holes` precedes `owner` although it was written second.
  EXPECT_EQ(json::compact(*full->meta), R"({"holes":{"param":"X"},"owner":"me"})");

  // By position the values are children, weights, rebalance_on, ...
  auto listed = PortfolioSpec::from_json(tree(with_child("[[CHILD], !equal_weight 4]")));
  // The second position is `weights`. Its `!equal_weight 4` is held as the value 1.0, and the
  // written count does not survive.
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(json::compact(listed->weights->tree()), R"({"value":1.0})");

  // Loading names the kind before the reader's message.
  EXPECT_EQ(error_of(docs::load("children: 3")),
            "parsing portfolio strategy: invalid type: integer `3`, expected a sequence");
  // No kind word is given here, so the kind is worked out from the document's keys.
  EXPECT_EQ(docs::load(with_child("children: [CHILD]"))->kind(), DocumentKind::Portfolio);
  // With the kind named by the caller, the reader's message comes back without the "parsing
  // portfolio strategy" prefix that loading adds.
  EXPECT_EQ(error_of(spec::spec_from_value(tree("children: 3"), "portfolio")),
            "invalid type: integer `3`, expected a sequence");
}

TEST(PortfolioReader, ChildCasesOnEveryRoad) {
  struct Case {
    std::string child;
    // One column serves both YAML roads because they must agree on each child. The JSON road
    // differs from them only for a null child and for children written as lists.
    std::string json, yaml;  // the error on the JSON road and on both YAML roads
  };
  // `left` without `right` does not make a pairs document: the strategy falls to the multi-asset
  // reader, which does not know the key.
  const std::string left = std::string("unknown field `left`, ") + kMultiKeyList;
  // A portfolio cannot be nested in a child, since `children` is not a key that selects a reader
  // there.
  const std::string nested = std::string("unknown field `children`, ") + kMultiKeyList;
  // A positional child lists name, group, strategy and meta. `[n, null, {}]` reads because the
  // trailing `meta` may be left out. Both `[n]` and `[n, null]` report length 2: a missing group
  // is tolerated, so the first value truly missed is the strategy at index 2. Five values are one
  // too many.
  const std::vector<Case> cases = {
      {kOneChild, "", ""},
      {"{name: n}", "missing field `strategy`", "missing field `strategy`"},
      {"{name: n, strategy: null}", "", ""},  // written: read as an empty single-asset document
      {"{name: 5, strategy: {}}", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string"},
      {"{group: [g], strategy: {}}", "invalid type: sequence, expected a string",
       "invalid type: sequence, expected a string"},
      {"{strategy: {}, tag: x}", "unknown field `tag`, expected one of `name`, `group`, `strategy`, `meta`",
       "unknown field `tag`, expected one of `name`, `group`, `strategy`, `meta`"},
      {"{strategy: {left: A}}", left, left},
      {"{strategy: {children: []}}", nested, nested},
      {"null", "invalid type: null, expected struct PortfolioChildSpec", "missing field `strategy`"},
      {"7", "invalid type: integer `7`, expected struct PortfolioChildSpec",
       "invalid type: integer `7`, expected struct PortfolioChildSpec"},
      {"[n, null, {}]", "", "invalid type: sequence, expected struct PortfolioChildSpec"},
      {"[n, null]", "invalid length 2, expected struct PortfolioChildSpec with 4 elements",
       "invalid type: sequence, expected struct PortfolioChildSpec"},
      {"[n]", "invalid length 2, expected struct PortfolioChildSpec with 4 elements",
       "invalid type: sequence, expected struct PortfolioChildSpec"},
      {"[n, null, {}, null, x]", "invalid length 5, expected fewer elements in array",
       "invalid type: sequence, expected struct PortfolioChildSpec"},
  };
  for (const Case& c : cases) {
    // The child sits inside a mapping whatever its own shape, so the check road applies to every
    // row without the detour that whole documents need.
    const std::string doc = "children: [" + c.child + "]";
    EXPECT_EQ(error_of(read_on(doc, Road::Json)), c.json) << c.child;
    EXPECT_EQ(error_of(read_on(doc, Road::Check)), c.yaml) << c.child;
    EXPECT_EQ(error_of(read_on(doc, Road::Plain)), c.yaml) << c.child;
  }

  // A positional child keeps its name; repeated and missing names both read.
  auto listed = read_on("children: [[n, null, {}], [n, null, {}], {strategy: {}}]", Road::Json);
  ASSERT_TRUE(listed.ok()) << listed.error();
  // Two children share this name and still read. Duplicate names are refused later, by
  // `try_build`.
  EXPECT_EQ(listed->children[0].name, "n");
  EXPECT_FALSE(listed->children[0].group);
  // The default name is built from the index passed in, so the third child, at index 2, becomes
  // `child_2`.
  EXPECT_EQ(listed->children[2].resolved_name(2), "child_2");
}

TEST(PortfolioReader, ChildStrategyShapes) {
  struct Case {
    std::string strategy;
    // Only the start of the debug text is compared, which shows the reader chosen without fixing
    // how the contents print.
    std::string variant;  // the debug variant of the child's strategy
  };
  const std::string sig = "!gt {lhs: !close, rhs: 1}";
  // The keys present decide the reader: both legs give pairs, `selection` a basket, `root` a
  // single asset, and a mapping with none of these falls to multi. The last two rows differ on
  // purpose: an empty mapping is a multi-asset document, but null is an empty single-asset one.
  const std::vector<Case> cases = {
      {"!buy_and_hold {root: A}", "Single(Preset("},
      {"{buy_and_hold: {root: A}}", "Single(Preset("},
      {"{left: A, right: B, short_spread: {enter: " + sig + "}}", "Pairs("},
      {"{selection: everything, score: !close, sizing: !value 1}", "Basket("},
      {"{root: A, long: {enter: " + sig + "}}", "Single(Spec("},
      {"{long: {enter: " + sig + "}}", "Multi("},
      {"{}", "Multi("},
      {"null", "Single(Spec("},
  };
  for (const Case& c : cases) {
    auto r = read_on("children: [{strategy: " + c.strategy + "}]", Road::Json);
    ASSERT_TRUE(r.ok()) << c.strategy << ": " << r.error();
    // `rfind` with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r->children[0].strategy.debug().rfind(c.variant, 0), 0u) << r->children[0].strategy.debug();
  }
  // `selection` makes a basket even beside `root`, which that reader refuses.
  EXPECT_EQ(error_of(read_on("children: [{strategy: {selection: everything, root: A, score: !close, sizing: !value "
                             "1}}]",
                             Road::Json))
                .rfind("unknown field `root`, expected one of `selection`", 0),
            0u);
  // A preset name alone is a preset whatever its value; beside another key it is not.
  EXPECT_NE(error_of(read_on("children: [{strategy: {buy_and_hold: 3}}]", Road::Json)), "");
  // With a second key present the preset name loses its special meaning and the multi-asset reader
  // refuses it as an unknown field.
  EXPECT_EQ(error_of(read_on("children: [{strategy: {buy_and_hold: {}, sizing: !value 1}}]", Road::Json)),
            std::string("unknown field `buy_and_hold`, ") + kMultiKeyList);
}

// The check pass over the portfolio kind: what each placeholder demands,
// and the parts a hole stands for whole read as their defaults.
TEST(PortfolioReader, CheckPassHoles) {
  struct Case {
    std::string text;
    std::string name;
    std::vector<RequiredType> used;
    std::string error;  // "" when the pass succeeds
  };
  using RT = RequiredType;
  // A hole does not excuse a required key. `!param DOC` stands for an empty document and fails for
  // want of `children`, and `[!param C]` fails for want of `strategy`, while a hole in place of
  // the whole list passes. Weights left open as a whole demand an expression, but a single entry
  // of the `!fixed` list demands a number.
  const std::vector<Case> cases = {
      {"!param DOC", "DOC", {RT::Table}, "missing field `children`"},
      {"children: !param C", "C", {RT::List}, ""},
      {"children: [!param C]", "C", {RT::Table}, "missing field `strategy`"},
      {with_child("children: [{name: !param N, group: !param G, strategy: {}}]"), "N", {RT::String}, ""},
      {"children: [{strategy: !param S}]", "S", {RT::Table}, ""},
      {with_child("children: [CHILD]\nweights: !param W"), "W", {RT::Expression}, ""},
      {with_child("children: [CHILD]\nweights: !fixed [1, !param W]"), "W", {RT::Number}, ""},
      {with_child("children: [CHILD]\nrebalance_on: !param G"), "G", {RT::Expression}, ""},
      {with_child("children: [CHILD]\nrebalance_policy: !param P"), "P", {RT::Table}, ""},
      {with_child("children: [CHILD]\nmeta: {a: !param M}"), "M", {}, ""},
      {"children: [{strategy: {root: A, long: {enter: !gt {lhs: !close, rhs: !param X}}}}]", "X", {RT::Expression}, ""},
  };
  for (const Case& c : cases) {
    auto out = check(c.text, DocumentKind::Portfolio);
    EXPECT_EQ(check_error(out), c.error) << c.text;
    // A refused document has no outcome to read holes from, so its row ends with the error
    // comparison.
    if (!out) continue;
    std::vector<RT> used;
    // Should a name be recorded in several holes, the last one is compared here.
    for (const auto& h : out->holes)
      if (h.name == c.name) used = h.used;
    EXPECT_EQ(used, c.used) << c.text;
  }
  // A whole child strategy left open is a stand-in, never trial-built.
  auto open = check("children: [{strategy: !param S}]", DocumentKind::Portfolio);
  ASSERT_TRUE(open.ok());
  EXPECT_FALSE(open->built);
  // A concrete document is trial-built once.
  auto concrete = check(with_child("children: [CHILD]"), DocumentKind::Portfolio);
  // The outcome is dereferenced on the next line, so a refusal must stop the test here.
  ASSERT_TRUE(concrete.ok()) << check_error(concrete);
  EXPECT_TRUE(concrete->built);
  // Children get no default root: one that names no symbol fails the trial build.
  EXPECT_EQ(check_error(check("children: [{strategy: !buy_and_hold {}}]", DocumentKind::Portfolio))
                .rfind("`root:` names no symbol", 0),
            0u);
  // A trailing metric's embedded document left open reads the same way.
  auto embedded = check(
      "children: [{strategy: {root: A, long: {enter: !gt {lhs: !sharpe {strategy: !param E, "
      "period: 3, bars_per_year: 252}, rhs: 0}}}}]",
      DocumentKind::Portfolio);
  ASSERT_TRUE(embedded.ok()) << check_error(embedded);
  EXPECT_EQ(demands(*embedded, "E"), std::vector<RT>{RT::Table});
  // One open part is enough to skip the trial build of the whole portfolio, even though the
  // placeholder sits deep inside a metric and the rest is concrete.
  EXPECT_FALSE(embedded->built);
}

TEST(PortfolioWeights, WrittenForms) {
  struct Case {
    std::string written;
    // The first character tells the two apart: a template starts with a brace, and anything else
    // is searched for inside the error. It must not be empty, as `front()` is called on it.
    std::string held;  // the template after the sugar, or the read's error
  };
  // The sugar is unfolded at the top of the expression only. There `!equal_weight` needs no count
  // and becomes 1.0, while under `!mul` it stays as written and must carry a positive count.
  // `!fixed` is likewise rewritten at the top and refused when nested, where a list has to be
  // written as `!value`.
  const std::vector<Case> cases = {
      {"!fixed [3, 1]", R"({"value":[3,1]})"},
      {"{fixed: [3, 1]}", R"({"value":[3,1]})"},
      {"!fixed 0.5", R"({"value":0.5})"},
      {"!equal_weight", R"({"value":1.0})"},
      {"!equal_weight 4", R"({"value":1.0})"},
      {"!value [1, 2, 3]", R"({"value":[1,2,3]})"},
      {"!mul {lhs: !value [1, 2, 3], rhs: 2}", R"({"mul":{"lhs":{"value":[1,2,3]},"rhs":2}})"},
      {"!mul {lhs: !equal_weight 4, rhs: 2}", R"({"mul":{"lhs":{"equal_weight":4},"rhs":2}})"},
      {"!mul {lhs: !slot CHILD_INDEX, rhs: 2}", R"({"mul":{"lhs":{"slot":"CHILD_INDEX"},"rhs":2}})"},
      {"!fixed [1, a]", "!value list element 1: expected number, got"},
      {"!mul {lhs: !fixed [1, 2], rhs: 2}", "fixed"},
      {"!mul {lhs: !equal_weight null, rhs: 2}", "!equal_weight: expected a positive integer leg count"},
  };
  for (const Case& c : cases) {
    auto w = spec::portfolio::deserialize_weights(tree(c.written));
    if (c.held.front() == '{') {
      ASSERT_TRUE(w.ok()) << c.written << ": " << w.error();
      EXPECT_EQ(json::compact((*w)->tree()), c.held) << c.written;
    } else {
      ASSERT_FALSE(w.ok()) << c.written;
      EXPECT_NE(w.error().find(c.held), std::string::npos) << c.written << ": " << w.error();
    }
  }
  // Null weights are a successful read that holds nothing: the star takes the result apart, and
  // the optional inside is empty.
  EXPECT_FALSE(*spec::portfolio::deserialize_weights(Json()));

  // The per-child rewrite: every `!value` list becomes the child's entry; a
  // list without that entry stays whole.
  using spec::portfolio::rewrite_value_list_by_index;
  // Two lists of different length, one under a mapping key and one inside a sequence, show that
  // the rewrite descends through both.
  const Json product = tree("!mul {lhs: !value [1, 2, 3], rhs: [!value [4, 5]]}");
  // Index 1 takes the second entry of each list: 2 out of [1, 2, 3] and 5 out of [4, 5].
  EXPECT_EQ(json::compact(rewrite_value_list_by_index(product, 1)),
            R"({"mul":{"lhs":{"value":2},"rhs":[{"value":5}]}})");
  // Index 2 exists only in the longer list, which becomes 3. The shorter list is kept as it is, so
  // a length mismatch remains visible in the result.
  EXPECT_EQ(json::compact(rewrite_value_list_by_index(product, 2)),
            R"({"mul":{"lhs":{"value":3},"rhs":[{"value":[4,5]}]}})");
  // A single number has no entries to choose from and applies to each child alike.
  EXPECT_EQ(json::compact(rewrite_value_list_by_index(tree("!value 7"), 0)), R"({"value":7})");

  // Only a `!value` number or list of numbers is constant.
  for (const auto& [text, constant] :
       std::vector<std::pair<std::string, bool>>{{"!value 2", true},
                                                 {"!value [1, 2]", true},
                                                 {"!value []", true},
                                                 {"!close null", false},
                                                 {"!mul {lhs: !value 1, rhs: 2}", false}})
    EXPECT_EQ(spec::portfolio::is_constant_weights(tree(text)), constant) << text;
}

}  // namespace
}  // namespace kavora::testing::multi
