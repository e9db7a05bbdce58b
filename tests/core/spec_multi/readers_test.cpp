// The pairs, basket and multi-asset readers on their roads, the selection
// rules and the universe declarations.
#include "fixtures.hpp"

namespace kavora::testing::multi {
namespace {

using spec::DocumentKind;
using spec::roads::Road;

// The tests match this text in full, on loading and in a check pass, so a change to the reader's
// wording has to be made here too.
constexpr const char* kNeither =
    "a pairs document wires neither direction — give `long_spread:` (or the flat `enter:`) to trade the spread from "
    "the cheap tail, and/or `short_spread:` to trade it from the rich one";
// Only the long side has two spellings, so flat keys next to `short_spread:` do not trigger this
// message. Any one of the flat keys beside `long_spread:` does, as the `stop_loss` and `exit` rows
// show.
constexpr const char* kBoth =
    "a pairs document sets both the flat `enter`/`exit`/`stop_loss`/`take_profit` keys and a `long_spread:` block — "
    "they are two spellings of the same side (long left / short right); keep one";
// The close names its source because a pairs document holds more than one asset. Without the
// `source:` the text still reads, but the trial build in a check pass refuses it, as CheckRoad
// shows further down.
constexpr const char* kSig = "!gt {lhs: !close {source: !pick {symbol: A}}, rhs: 1}";

// Each pass searches from the start again, so the loop ends only because kSig itself does not
// contain the upper-case text "SIG". The match is plain text, so a symbol or key containing those
// letters would be replaced as well.
std::string with_sig(std::string text) {
  for (std::size_t at; (at = text.find("SIG")) != std::string::npos;) text.replace(at, 3, kSig);
  return text;
}

// Each document goes through from_json and its whole error text is compared, so the order in which
// the reader detects problems counts as much as the wording.
TEST(PairsReader, JsonRoadCases) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An empty error means the document reads. `long_spread: null` counts as absent and so wires
  // nothing, while a flat `exit` alone is enough to count as the long side. In the array form a
  // position stands for a field in the order the unknown-field message lists them: the seventh is
  // `long_spread`, and with eleven fields a twelfth element is one too many.
  const std::vector<Case> cases = {
      {"left: A\nright: B", kNeither},
      {"{}", kNeither},
      {"[]", kNeither},
      {"left: A\nright: B\nlong_spread: null", kNeither},
      {with_sig("left: A\nright: B\nshort_spread: {enter: SIG}"), ""},
      {with_sig("left: A\nright: B\nenter: SIG\nlong_spread: {enter: SIG}"), kBoth},
      {with_sig("left: A\nright: B\nstop_loss: !close\nlong_spread: {enter: SIG}"), kBoth},
      {with_sig("left: A\nright: B\nexit: SIG\nlong_spread: {enter: SIG}"), kBoth},
      {with_sig("left: A\nright: B\nenter: SIG\nshort_spread: {enter: SIG}"), ""},
      {with_sig("left: A\nright: B\nexit: SIG"), ""},
      {with_sig("left: A\nright: B\nlong: {enter: SIG}"),
       "unknown field `long`, expected one of `left`, `right`, `enter`, `exit`, `stop_loss`, `take_profit`, "
       "`long_spread`, `short_spread`, `sizing`, `rebalance_on`, `meta`"},
      {"left: A\nright: B\nbogus: 1",
       "unknown field `bogus`, expected one of `left`, `right`, `enter`, `exit`, `stop_loss`, `take_profit`, "
       "`long_spread`, `short_spread`, `sizing`, `rebalance_on`, `meta`"},
      {with_sig("[A, B, null, null, null, null, {enter: SIG}]"), ""},
      {"[A, B, null, null, null, null, null, null, null, null, null, null]",
       "invalid length 12, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct PairsStrategySpecRaw"},
      {"7", "invalid type: integer `7`, expected struct PairsStrategySpecRaw"},
  };
  // The document is streamed after the comparison because the rows share one line, and a failure
  // would otherwise not say which of them broke.
  for (const Case& c : cases) EXPECT_EQ(error_of(spec::PairsStrategySpec::from_json(tree(c.text))), c.error) << c.text;

  // A Real where a Bool is required (and the reverse) is the expression reader's refusal.
  EXPECT_NE(error_of(spec::PairsStrategySpec::from_json(tree("left: A\nright: B\nenter: !close"))).find("Bool"),
            std::string::npos);
  // SIG is a comparison and so yields a Bool, which `sizing` cannot take. Only the type name is
  // searched for, which leaves the rest of the message free to change.
  EXPECT_NE(error_of(spec::PairsStrategySpec::from_json(tree(with_sig("left: A\nright: B\nenter: SIG\nsizing: SIG"))))
                .find("Real"),
            std::string::npos);

  // The array form wires the long side by its block; a leg left out is the sole series.
  auto arr = spec::PairsStrategySpec::from_json(tree(with_sig("[A, B, null, null, null, null, {enter: SIG}]")));
  // The asserts stop the test before the result is dereferenced, which would not be valid on an
  // error.
  ASSERT_TRUE(arr.ok());
  EXPECT_TRUE(arr->long_spread.has_value());
  auto sole = spec::PairsStrategySpec::from_json(tree(with_sig("short_spread: {enter: SIG}")));
  ASSERT_TRUE(sole.ok());
  // With `left` omitted the field still holds a pick, but one with no symbol. Code that uses a leg
  // must therefore allow for the missing symbol.
  EXPECT_FALSE(sole->left.as_pick()->symbol.has_value());

  // Loading puts the kind's prefix before the reader's message.
  EXPECT_EQ(error_of(docs::load("left: A\nright: B")), std::string("parsing pairs strategy: ") + kNeither);
}

TEST(PairsReader, CheckRoad) {
  // A hole for the whole document reads as a document with no keys, so it meets the same refusal
  // as `{}` does on loading.
  auto whole = check("!param DOC", DocumentKind::Pairs);
  EXPECT_EQ(check_error(whole), kNeither);
  // A hole for a side reads as a block that is present but empty. The side therefore counts as
  // wired, and the error moves on to its required `enter`.
  auto side = check("left: A\nright: B\nshort_spread: !param S", DocumentKind::Pairs);
  EXPECT_EQ(check_error(side), "missing field `enter`");

  auto holes =
      check(with_sig("left: !param L\nshort_spread: {enter: !param E}\nsizing: !param Z"), DocumentKind::Pairs);
  ASSERT_TRUE(holes.ok()) << check_error(holes);
  // The demand comes from where the hole stands: a leg takes a symbol, so L demands exactly that
  // and no other type.
  EXPECT_EQ(demands(*holes, "L"), std::vector<RequiredType>{RequiredType::Symbol});
  EXPECT_TRUE(demands(*holes, "E").empty());  // an expression demand only
  // L, E and Z each stand for one hole. The bound is a minimum, so further recorded holes would
  // not fail the test.
  EXPECT_TRUE(holes->holes.size() >= 3u);

  // A concrete document is trial-built; a leaf without a source fails that build.
  auto built = check(with_sig("left: A\nright: B\nshort_spread: {enter: SIG}"), DocumentKind::Pairs);
  // The check can succeed without a trial build, so success and the `built` flag are tested
  // separately.
  ASSERT_TRUE(built.ok()) << check_error(built);
  EXPECT_TRUE(built->built);
  // This text passes the reader, since `!close` gives the Real that `!gt` compares. The refusal
  // comes from the trial build, which cannot tell which of the two legs the close belongs to.
  auto unsourced = check("left: A\nright: B\nenter: !gt {lhs: !close, rhs: 1}", DocumentKind::Pairs);
  EXPECT_NE(check_error(unsourced).find("a pairs document holds more than one asset"), std::string::npos);
}

// One rule text read on a road.
std::string rule_error(std::string_view text, Road road) {
  // The JSON road starts from a parsed tree that from_tree converts, while the other roads take
  // the YAML value directly. The conversion is dereferenced unchecked, so the text passed in has
  // to be convertible.
  if (road == Road::Json) {
    auto y = spec::roads::from_tree(tree(text));
    return error_of(spec::SelectionRuleSpec::read(std::move(*y), road));
  }
  auto y = docs::yaml(text);
  return error_of(spec::SelectionRuleSpec::read(std::move(y), road));
}

// Rules are compared through their debug text, which shows nested rules and filled-in defaults in
// one string.
TEST(SelectionRules, ReadDebugAndBuild) {
  struct Case {
    std::string text;
    std::string debug_or_error;  // the debug text, or the error after "!"
  };
  // The first rows spell one rule as a bare word, a tag and a single-key map, and all give the
  // same value. An omitted `of` becomes Everything, but an explicit `of: null` is refused. Counts
  // must be whole numbers, so 2.0 fails, whereas quantiles accept an integer and widen it, 1 to
  // 1.0. Reading does not limit quantiles to 0 to 1: 1.5 and -0.2 pass.
  const std::vector<Case> cases = {
      {"everything", "Everything"},
      {"!everything", "Everything"},
      {"{everything: null}", "Everything"},
      {"!top_bottom {longs: 2, shorts: 2}", "TopBottom { longs: 2, shorts: 2, of: Everything }"},
      {"{top_bottom: {longs: 3, shorts: 2}}", "TopBottom { longs: 3, shorts: 2, of: Everything }"},
      {"{top_bottom: {longs: 1, shorts: 1}, threshold: {long_min: 0, short_max: 0}}",
       "!invalid value: map, expected map with a single key"},
      {"top_bottom", "!invalid type: unit variant, expected struct variant"},
      {"!top_bottom {longs: 2}", "!missing field `shorts`"},
      {"!top_bottom {}", "!missing field `longs`"},
      {"!threshold {short_max: 1}", "!missing field `long_min`"},
      {"!top_bottom {longs: 2.0, shorts: 1}", "!invalid type: floating point `2.0`, expected usize"},
      {"!top_bottom {longs: -1, shorts: 1}", "!invalid value: integer `-1`, expected usize"},
      {"!top_bottom {longs: \"3\", shorts: 1}", "!invalid type: string \"3\", expected usize"},
      {"!quantile {long_q: 1, short_q: 0}", "Quantile { long_q: 1.0, short_q: 0.0, of: Everything }"},
      {"!quantile {long_q: 1.5, short_q: -0.2}", "Quantile { long_q: 1.5, short_q: -0.2, of: Everything }"},
      {"!top_bottom {longs: 1, shorts: 1, count: 3}",
       "!unknown field `count`, expected one of `longs`, `shorts`, `of`"},
      {"!top_n {longs: 1, shorts: 1}",
       "!unknown variant `top_n`, expected one of `everything`, `top_bottom`, `threshold`, `quantile`"},
      {"!TopBottom {longs: 1, shorts: 1}",
       "!unknown variant `TopBottom`, expected one of `everything`, `top_bottom`, `threshold`, `quantile`"},
      {"!top_bottom {longs: 1, shorts: 1, of: null}", "!invalid type: null, expected string or map"},
      {"!everything {a: 1}", "!invalid type: map, expected unit"},
      {"!top_bottom {longs: 2, shorts: 1, of: !quantile {long_q: 0.5, short_q: 0.5, of: !threshold {long_min: 0.5, "
       "short_max: -0.5}}}",
       "TopBottom { longs: 2, shorts: 1, of: Quantile { long_q: 0.5, short_q: 0.5, of: Threshold { long_min: 0.5, "
       "short_max: -0.5, of: Everything } } }"},
      {"!top_bottom {longs: 2, shorts: 1, of: !quantile {long_q: 0.5, short_q: 0.5, of: !threshold {long_min: x, "
       "short_max: -0.5}}}",
       "!invalid type: string \"x\", expected f64"},
      {"7", "!invalid type: integer `7`, expected string or map"},
  };
  // The text column may also begin with "!", where it is a YAML tag. Only in the second column
  // does it mark an expected error.
  for (const Case& c : cases) {
    auto y = spec::roads::from_tree(tree(c.text));
    ASSERT_TRUE(y.ok());
    auto r = spec::SelectionRuleSpec::read(std::move(*y), Road::Json);
    // The front character is read without an emptiness check, so each row needs a non-empty second
    // column.
    if (c.debug_or_error.front() == '!') {
      EXPECT_EQ(error_of(r), c.debug_or_error.substr(1)) << c.text;
    } else {
      // A failed assert ends the whole test here, so later rows are not run after a rule that
      // should have read is refused.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(r->debug(), c.debug_or_error);
      (void)r->build();  // every read rule builds
    }
  }
  // The plain YAML road names the tagged form it expects.
  EXPECT_EQ(rule_error("{a: 1}", Road::Plain), "invalid type: map, expected a Value::Tagged enum");
  // This refusal has the same text as the matching row on the JSON road. The two roads differ over
  // the untagged map above, not over what a tag may contain.
  EXPECT_EQ(rule_error("!everything {a: 1}", Road::Plain), "invalid type: map, expected unit");
}

// With one long and one short to fill, C has the highest score, 7, and goes long, and B has the
// lowest, -1, and goes short. A, at 3, ends up on neither side.
TEST(SelectionRules, BuiltRulesSelect) {
  auto y =
      spec::roads::from_tree(tree("!top_bottom {longs: 1, shorts: 1, of: !threshold {long_min: 0, short_max: 5}}"));
  auto rule = spec::SelectionRuleSpec::read(std::move(*y), Road::Json);
  ASSERT_TRUE(rule.ok());
  strategies::ScoreMap scores{{market::Symbol("A"), 3.0}, {market::Symbol("B"), -1.0}, {market::Symbol("C"), 7.0}};
  const strategies::Sides sides = rule->build().select(scores);
  EXPECT_EQ(sides.longs, (strategies::SymbolSet{market::Symbol("C")}));
  EXPECT_EQ(sides.shorts, (strategies::SymbolSet{market::Symbol("B")}));
}

TEST(SelectionRules, CheckRoad) {
  // `seen` receives the holes met during a read. Each call starts the list afresh, which is why
  // the checks below can look at seen[0] after every read without clearing it.
  const auto read = [](std::string_view text, std::vector<spec::undefined::HoleTypes>& seen) {
    return docs::under_check(
        text, [](YamlValue v) { return spec::SelectionRuleSpec::read(std::move(v), Road::Check); }, seen);
  };
  std::vector<spec::undefined::HoleTypes> seen;
  // A hole needs some value for the read to go on: a count hole reads as 1 here, and the quantile
  // hole further down as 0.0. These show up in the debug text, while the recorded demand is Number
  // in both cases.
  auto counts = read("!top_bottom {longs: !param N, shorts: 1}", seen);
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(counts->debug(), "TopBottom { longs: 1, shorts: 1, of: Everything }");
  // The size is asserted first because indexing an empty vector would be undefined.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].demanded(), std::vector<RequiredType>{RequiredType::Number});
  auto q = read("!quantile {long_q: !param Q, short_q: 0.5}", seen);
  EXPECT_EQ(q->debug(), "Quantile { long_q: 0.0, short_q: 0.5, of: Everything }");
  EXPECT_EQ(seen[0].demanded(), std::vector<RequiredType>{RequiredType::Number});
  // The hole is recorded as demanding a table before the missing field is reported, so the demand
  // can be read even though the call failed.
  EXPECT_EQ(error_of(read("{top_bottom: !param B}", seen)), "missing field `longs`");
  EXPECT_EQ(seen[0].demanded(), std::vector<RequiredType>{RequiredType::Table});
  // Loading refuses this bare word as a unit variant. The check pass instead treats it as a table
  // with no fields and names the first one missing.
  EXPECT_EQ(error_of(read("top_bottom", seen)), "missing field `longs`");
  // A hole for the whole rule demands a table and reads as the default.
  auto whole = read("!param RULE", seen);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->debug(), "Everything");
  EXPECT_EQ(seen[0].demanded(), std::vector<RequiredType>{RequiredType::Table});
  // What loading refuses, the check refuses with loading's text.
  EXPECT_EQ(error_of(read("!everything {a: 1}", seen)), "invalid type: map, expected unit");
  // The two-key map is refused before either variant is read, so valid contents under both keys do
  // not help.
  EXPECT_EQ(error_of(read("{top_bottom: {longs: 1, shorts: 1}, everything: null}", seen)),
            "invalid value: map, expected map with a single key");
}

// Each text is read on both roads, because the two share their rules but not all their messages.
TEST(Universes, RoadsTable) {
  struct Case {
    std::string text;
    std::string json;   // debug or "!error" on loading's road
    std::string check;  // the same in a check pass
  };
  // Lists keep order and duplicates, so [A, B, A] stays three names. The roads differ in how they
  // name a null and in what they expected in place of a list or number. Holes differ most: loading
  // sees an ordinary map and refuses it, while the check reads an empty list, a placeholder symbol
  // or, for the whole declaration, no universe at all.
  const std::vector<Case> cases = {
      {"!all_of []", "AllOf([])", "AllOf([])"},
      {"!any_of [A, B, A]", "AnyOf([SymbolName(\"A\"), SymbolName(\"B\"), SymbolName(\"A\")])",
       "AnyOf([SymbolName(\"A\"), SymbolName(\"B\"), SymbolName(\"A\")])"},
      {"all_of", "!invalid type: unit variant, expected newtype variant",
       "!invalid type: unit variant, expected newtype variant"},
      {"{all_of: null}", "!invalid type: null, expected a sequence", "!invalid type: unit value, expected a sequence"},
      {"{all_of: [A], any_of: [B]}", "!invalid value: map, expected map with a single key",
       "!invalid value: map, expected map with a single key"},
      {"{any_of: A}", "!invalid type: string \"A\", expected a sequence",
       "!invalid type: string \"A\", expected a sequence"},
      {"{any_of: [1]}", "!invalid type: integer `1`, expected a string",
       "!invalid type: integer `1`, expected a string"},
      {"{some_of: [A]}", "!unknown variant `some_of`, expected `all_of` or `any_of`",
       "!unknown variant `some_of`, expected `all_of` or `any_of`"},
      {"[A]", "!invalid type: sequence, expected string or map",
       "!invalid type: sequence, expected a Value::Tagged enum"},
      {"3", "!invalid type: integer `3`, expected string or map",
       "!invalid type: integer `3`, expected a Value::Tagged enum"},
      {"{all_of: !param LIST}", "!invalid type: map, expected a sequence", "AllOf([])"},
      {"!all_of [A, !param S]", "!invalid type: map, expected a string",
       "AllOf([SymbolName(\"A\"), SymbolName(\"__kavora_hole__\")])"},
      {"!param U", "!unknown variant `__kavora_param_hole__`, expected `all_of` or `any_of`", "None"},
  };
  for (const Case& c : cases) {
    // Substituting with no values turns each `!param` into its hole map before loading's road sees
    // it. That is why the JSON column can name `__kavora_param_hole__` as an unknown variant.
    auto holed = spec::params::substitute_for_check(tree(c.text), {});
    ASSERT_TRUE(holed.ok());
    // There are three outcomes to tell apart: an error, a successful read with no universe, and a
    // universe. The "!" prefix keeps an error from being taken for debug text.
    const auto render = [](const Result<std::optional<spec::UniverseSpec>>& r) {
      if (!r) return "!" + r.error();
      return *r ? (*r)->debug() : std::string("None");
    };
    auto y = spec::roads::from_tree(*holed);
    EXPECT_EQ(render(spec::UniverseSpec::read(std::move(*y), Road::Json)), c.json) << c.text;
    std::vector<spec::undefined::HoleTypes> seen;
    // This side starts again from the raw text, since under_check takes the document as text and
    // not the substituted tree.
    auto r = docs::under_check(
        c.text, [](YamlValue v) { return spec::UniverseSpec::read(std::move(v), Road::Check); }, seen);
    EXPECT_EQ(render(r), c.check) << c.text;
  }
  std::vector<spec::undefined::HoleTypes> seen;
  (void)docs::under_check(
      "{all_of: !param LIST}", [](YamlValue v) { return spec::UniverseSpec::read(std::move(v), Road::Check); }, seen);
  // The demand follows the position of the hole: the value of `all_of` needs a list, an element
  // needs a symbol and the whole declaration a table. Using at() makes a hole that was not
  // recorded throw instead of reading out of bounds.
  EXPECT_EQ(seen.at(0).demanded(), std::vector<RequiredType>{RequiredType::List});
  (void)docs::under_check(
      "!any_of [!param S]", [](YamlValue v) { return spec::UniverseSpec::read(std::move(v), Road::Check); }, seen);
  EXPECT_EQ(seen.at(0).demanded(), std::vector<RequiredType>{RequiredType::Symbol});
  (void)docs::under_check(
      "!param U", [](YamlValue v) { return spec::UniverseSpec::read(std::move(v), Road::Check); }, seen);
  EXPECT_EQ(seen.at(0).demanded(), std::vector<RequiredType>{RequiredType::Table});
}

// These are the three required fields and nothing else. The closing newline matters, because cases
// append further keys straight after it.
constexpr const char* kBasketBase = "selection: everything\nscore: !close\nsizing: !value 0.5\n";

TEST(BasketReader, Cases) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Missing fields are reported in the order selection, score, sizing, but an unknown key is
  // reported ahead of them, as the `bogus` row shows with score and sizing both absent. An array
  // of two lacks the required sizing and fails, and a tenth element exceeds the nine fields.
  const std::vector<Case> cases = {
      {"{}", "missing field `selection`"},
      {"selection: everything", "missing field `score`"},
      {"selection: everything\nscore: !close", "missing field `sizing`"},
      {"selection: everything\nbogus: 1",
       "unknown field `bogus`, expected one of `selection`, `score`, `sizing`, `universe`, `rebalance_on`, "
       "`balance_sides`, `long`, `short`, `meta`"},
      {std::string(kBasketBase) + "balance_sides: null", "invalid type: null, expected a boolean"},
      {std::string(kBasketBase) + "long: {stop_loss: !close, target: 1}",
       "unknown field `target`, expected `stop_loss` or `take_profit`"},
      {std::string(kBasketBase) + "long: 3", "invalid type: integer `3`, expected struct BasketSideSpec"},
      {"[everything, {close: null}]", "invalid length 2, expected struct BasketStrategySpec with 9 elements"},
      {"[everything, {close: null}, {close: null}, null, null, true, null, null, null, 1]",
       "invalid length 10, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct BasketStrategySpec"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(spec::BasketStrategySpec::from_json(tree(c.text))), c.error) << c.text;
  // Only the fact of a refusal is checked here, not its wording: a null score is not treated as a
  // missing one that could be defaulted.
  EXPECT_NE(error_of(spec::BasketStrategySpec::from_json(tree("selection: everything\nscore: null\nsizing: !close"))),
            "");

  auto plain = spec::BasketStrategySpec::from_json(tree(kBasketBase));
  ASSERT_TRUE(plain.ok()) << plain.error();
  // The optional fields stay unset when omitted, while `balance_sides` is a plain flag that
  // defaults to true.
  EXPECT_FALSE(plain->universe || plain->rebalance_on || plain->long_side || plain->short_side || plain->meta);
  EXPECT_TRUE(plain->balance_sides);
  // `long: null` means no side at all, but `short: {}` creates a side with neither level set. Code
  // that tests for a side must not assume that it has a stop or a target.
  auto sides = spec::BasketStrategySpec::from_json(
      tree(std::string(kBasketBase) + "balance_sides: false\nlong: null\nshort: {}"));
  ASSERT_TRUE(sides.ok()) << sides.error();
  EXPECT_FALSE(sides->balance_sides);
  EXPECT_FALSE(sides->long_side);
  ASSERT_TRUE(sides->short_side);
  EXPECT_FALSE(sides->short_side->stop_loss || sides->short_side->take_profit);
  // Three elements cover the required fields, so the six after them may be left off the array.
  auto arr =
      spec::BasketStrategySpec::from_json(tree("[!top_bottom {longs: 3, shorts: 2}, {close: null}, {close: null}]"));
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->selection.debug(), "TopBottom { longs: 3, shorts: 2, of: Everything }");

  // Check mode: holes for a flag, a side, a template and the whole document.
  auto holed =
      check("selection: everything\nscore: !param S\nsizing: !close\nbalance_sides: !param B\nshort: !param SH",
            DocumentKind::Basket);
  ASSERT_TRUE(holed.ok()) << check_error(holed);
  EXPECT_EQ(demands(*holed, "B"), std::vector<RequiredType>{RequiredType::Bool});
  EXPECT_EQ(demands(*holed, "SH"), std::vector<RequiredType>{RequiredType::Table});
  // A check pass reads both a whole-document hole and a null as an empty document, so the first
  // required field is what it reports. Loading refuses the null by its type instead.
  EXPECT_EQ(check_error(check("!param DOC", DocumentKind::Basket)), "missing field `selection`");
  EXPECT_EQ(check_error(check("null", DocumentKind::Basket)), "missing field `selection`");
}

TEST(MultiReader, Cases) {
  struct Case {
    std::string text;
    std::string error;
  };
  // No field is required, so `{}` and `[]` both read, unlike a pairs document that wires no side.
  // A side that is present does need `enter`. Keys are read in document order: `short: 1` fails
  // before the unknown `zzz` is reached.
  const std::vector<Case> cases = {
      {"{}", ""},
      {"[]", ""},
      {"long: {enter: !gt {lhs: !close, rhs: 1}}", ""},
      {"short: {enter: !gt {lhs: !close, rhs: 1}}\nsizing: null\nuniverse: null\nmeta: null", ""},
      {"long: {exit: !gt {lhs: !close, rhs: 1}}", "missing field `enter`"},
      {"root: A\nlong: null",
       "unknown field `root`, expected one of `long`, `short`, `sizing`, `universe`, `rebalance_on`, `meta`"},
      {"short: 1\nmeta: 2\nzzz: 3", "invalid type: integer `1`, expected struct MultiSideSpec"},
      {"long: [!gt {lhs: !close, rhs: 1}]", ""},
      {"long: []", "invalid length 0, expected struct MultiSideSpec with 4 elements"},
      {"long: [null, null, null, null, null]", "invalid length 5, expected fewer elements in array"},
      {"[null, null, null, null, null, null, null]", "invalid length 7, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct MultiAssetStrategySpec"},
      {"long: {enter: !gt {lhs: !close, rhs: !slot SYM}}", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(spec::MultiAssetStrategySpec::from_json(tree(c.text))), c.error) << c.text;
  EXPECT_NE(error_of(spec::MultiAssetStrategySpec::from_json(tree("long: {enter: null}"))), "");

  // The same one-element array for a side is accepted by from_json in the table above. Only the
  // check pass insists on a map here.
  EXPECT_EQ(check_error(check("long: [!gt {lhs: !close, rhs: 1}]", DocumentKind::Multi)),
            "invalid type: sequence, expected struct MultiSideSpec");
  // With no required field, a hole for the whole document passes the check, where the pairs and
  // basket kinds fail. A hole for one side still fails on its `enter`.
  auto whole = check("!param DOC", DocumentKind::Multi);
  ASSERT_TRUE(whole.ok()) << check_error(whole);
  EXPECT_EQ(demands(*whole, "DOC"), std::vector<RequiredType>{RequiredType::Table});
  EXPECT_EQ(check_error(check("long: !param L", DocumentKind::Multi)), "missing field `enter`");
  auto sizing = check("sizing: !param Z", DocumentKind::Multi);
  ASSERT_TRUE(sizing.ok()) << check_error(sizing);
  // The null that from_json refuses above passes here, because the check pass reads it as an empty
  // document.
  EXPECT_TRUE(check("null", DocumentKind::Multi).ok());
}

}  // namespace
}  // namespace kavora::testing::multi
