// Reading expressions: the loose shapes, the sugar, the tag reader and its
// messages, the type rules and the readers over the tree form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spec/expr/parse.hpp"
#include "spec/expr/typecheck.hpp"
#include "spec/read/tag_reader.hpp"
#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"
#include "spec_read_fixtures.hpp"

namespace {

using kavora::Json;
using kavora::spec::BoolNode;
using kavora::spec::FieldValue;
using kavora::spec::NodeSpec;
using kavora::spec::RealNode;
using kavora::spec::ValueLit;
using kavora::spec::YamlValue;
namespace expr = kavora::spec::expr;
namespace typecheck = kavora::spec::typecheck;
namespace undefined = kavora::spec::undefined;
using namespace kavora::spec::testing;
using PT = kavora::runtime::PayloadType;

// Success and failure share one text field, so a row that unexpectedly fails prints the error
// message right beside the node it should have produced.
struct ReadCase {
  const char* text;
  const char* expected;  // the node's debug text, or "error: " and the message
};

// `tree` chooses the route: false reads the YAML with its tags, true first turns the text into the
// tree form, where a tag is a mapping with one entry. Failures do not stop the loop, so one run
// shows each row that is off.
void expect_reads(const std::vector<ReadCase>& cases, bool tree) {
  for (const ReadCase& c : cases)
    EXPECT_EQ(tree ? read_tree_text(c.text) : read_yaml_text(c.text), c.expected)
        << (tree ? "tree: " : "yaml: ") << c.text;
}

// A bare word that names a tag is read as that tag with an empty body, which is why `sma` lacks
// its `period`; another word, such as `bull`, becomes a string constant. Calendar words expand to
// a change of a date field and ignore their body, as `!weekly {x: 1}` shows. `!equal_weight 4` is
// folded at once into the constant 1/4 = 0.25.
TEST(ReadShapes, LooseFormsAndSugar) {
  // The same in the tagged form and through the tree form.
  const std::vector<ReadCase> both = {
      {"!crosses_above { lhs: !sma { period: 10 }, rhs: !sma { period: 50 } }",
       "CrossesAbove { lhs: Sma { period: 10, source: Close { source: None } }, rhs: Sma { period: 50, source: Close "
       "{ source: None } } }"},
      {"close", "Close { source: None }"},
      {"!close", "Close { source: None }"},
      {"!close {source: null}", "Close { source: None }"},
      {"70", "Value(Real(70.0))"},
      {"-2", "Value(Real(-2.0))"},
      {"true", "Value(Bool(true))"},
      {"[1, 2.5]", "Value(List([1.0, 2.5]))"},
      {"[]", "Value(List([]))"},
      {"bull", "Value(Str(\"bull\"))"},
      {"entry", "Entry"},
      {"!entry {}", "Entry"},
      {"!entry", "Entry"},
      {"{entry: null}", "Entry"},
      {"daily", "Changed(Day { source: None })"},
      {"!daily", "Changed(Day { source: None })"},
      {"!weekly {x: 1}", "Changed(WeekOfYear { source: None })"},
      {"annually", "Changed(Year { source: None })"},
      {"!equal_weight 4", "Value(Real(0.25))"},
      {"!equal_weight 3", "Value(Real(0.3333333333333333))"},
      {"!equal_weight 0", "error: !equal_weight: leg count must be strictly positive"},
      {"!equal_weight -2", "error: !equal_weight: expected a positive integer leg count, got -2"},
      {"!equal_weight 2.5", "error: !equal_weight: expected a positive integer leg count, got 2.5"},
      {"!equal_weight x", "error: !equal_weight: expected a positive integer leg count, got String(\"x\")"},
      {"sma", "error: !sma > missing field `period`"},
      {"!sma", "error: !sma > missing field `period`"},
      {"{sma: {period: 3}}", "Sma { period: 3, source: Close { source: None } }"},
      {"!changed {source: !gt {lhs: close, rhs: 1}}",
       "Changed(Gt { lhs: Close { source: None }, rhs: Value(Real(1.0)), epsilon: None })"},
      {"{changed: {gt: {lhs: close, rhs: 1}}}",
       "Changed(Gt { lhs: Close { source: None }, rhs: Value(Real(1.0)), epsilon: None })"},
      {"!became_true {source: never}", "BecameTrue(Never)"},
      // The keyed form returns the child's error alone, the bare form the
      // ordinary reading's, behind the wrapper's tag.
      {"!changed {source: !sma {}}", "error: !sma > missing field `period`"},
      {"{changed: {sma: {}}}", "error: !changed > !sma > missing field `period`"},
      {"{unstable: {sma: {period: 2}}}", "Unstable { source: Sma { period: 2, source: Close { source: None } } }"},
      {"{unstable: {sma: {}}}", "error: !unstable > unknown field `sma`, expected `source`"},
      {"!unstable {source: close}", "Unstable { source: Close { source: None } }"},
      {"!gt { lhs: !ema { period: 0 }, rhs: 1 }",
       "error: !gt > !ema > invalid value: integer `0`, expected a nonzero usize"},
  };
  expect_reads(both, false);
  // The second pass holds the tree route to identical text, messages included. A row whose wording
  // depends on the route cannot go into this table.
  expect_reads(both, true);

  // Only a bare word falls back to a string; a tagged unknown tag is an error.
  const std::string unknown = read_yaml_text("!nope {}");
  // `rfind` with position 0 only tests how the message starts. The full list of tags is too long
  // to repeat, so its beginning is checked here and its last two names below.
  EXPECT_EQ(unknown.rfind("error: !nope > unknown variant `nope`, expected one of `close`, `high`, ", 0), 0u);
  EXPECT_EQ(unknown.substr(unknown.size() - 26), "`is_weekend`, `has_column`");
  // Tag names are case-sensitive, so `EMA` is unknown although `ema` exists.
  EXPECT_EQ(read_yaml_text("!EMA {period: 3}").rfind("error: !EMA > unknown variant `EMA`, expected one of ", 0), 0u);
  // A lone `!` is taken as a tag named `!`, and the message puts its usual mark in front, which
  // gives `!!`.
  EXPECT_EQ(read_yaml_text("! {}").rfind("error: !! > unknown variant `!`, expected one of ", 0), 0u);
}

TEST(ReadShapes, RefusedShapes) {
  // A tag without a body counts as holding an empty mapping, so `!all` and `!not` complain about a
  // map and `!value` prints `Mapping {}`. A mapping without a tag is an expression only if it has
  // exactly one entry. `!all []`, `!every 3` and `!value 5` do read; they mark the border next to
  // the refusals. These rows run through the tagged route only.
  expect_reads(
      {
          {"null", "error: invalid type: unit value, expected a Value::Tagged enum"},
          {"[1, true]", "error: invalid type: sequence, expected a Value::Tagged enum"},
          {"{a: 1, b: 2}", "error: invalid type: map, expected a Value::Tagged enum"},
          {"{}", "error: invalid type: map, expected a Value::Tagged enum"},
          {"''", "error: empty YAML tag is not allowed"},
          {"{'': {}}", "error: empty YAML tag is not allowed"},
          {"{'!entry': null}", "error: !entry > invalid type: map, expected unit"},
          {"!entry 1", "error: !entry > invalid type: integer `1`, expected unit"},
          {"!entry {a: 1}", "error: !entry > invalid type: map, expected unit"},
          {"!ema [1]", "error: !ema > invalid type: sequence, expected struct variant"},
          {"!ema 5", "error: !ema > invalid type: integer `5`, expected struct variant"},
          {"!all", "error: !all > invalid type: map, expected a sequence"},
          {"!all []", "All([])"},
          {"!all [never, !sma {}]", "error: !all > !sma > missing field `period`"},
          {"!not", "error: !not > invalid type: map, expected a Value::Tagged enum"},
          {"!every 0", "error: !every > invalid value: integer `0`, expected a nonzero usize"},
          {"!every 3", "Every(3)"},
          {"!value",
           "error: !value > !value takes a number (a constant scalar), a bool (a constant signal), a string (a "
           "constant string, for !eq / !ne), or a list of numbers (a per-child weight vector), got Mapping {}"},
          {"!value 5", "Value(Real(5.0))"},
          {"!value [1, x]", "error: !value > !value list element 1: expected number, got String(\"x\")"},
      },
      false);
}

// Unknown, duplicate and badly typed fields are reported in the order they are written: `{x: 1,
// period: 0}` fails on `x`, the reverse on `period`. Missing fields come last, so `{source: close,
// x: 1}` complains about `x` and not about `period`. Tags on keys and values are dropped, which
// makes `!k period` a duplicate and `!n 14` a plain 14. A null is fine for an optional field like
// `epsilon`, but not for a `source` that has a default. Errors inside a case carry the `!match`
// tag alone.
TEST(TagReader, FieldMessages) {
  // Bodies as typed; each first error is in document order.
  expect_reads(
      {
          {"!ema {}", "error: !ema > missing field `period`"},
          {"!close {x: 1}", "error: !close > unknown field `x`, expected `source`"},
          {"!close {Source: close}", "error: !close > unknown field `Source`, expected `source`"},
          {"!ema {perod: 3}", "error: !ema > unknown field `perod`, expected `period` or `source`"},
          {"!pick {sym: A}", "error: !pick > unknown field `sym`, expected one of `symbol`, `freq`, `stream`"},
          {"!ema {period: 3, !k period: 4}", "error: !ema > duplicate field `period`"},
          {"!ema {period: 0}", "error: !ema > invalid value: integer `0`, expected a nonzero usize"},
          {"!ema {period: -3}", "error: !ema > invalid value: integer `-3`, expected a nonzero usize"},
          {"!ema {period: 2.0}", "error: !ema > invalid type: floating point `2.0`, expected a nonzero usize"},
          {"!ema {period: \"14\"}", "error: !ema > invalid type: string \"14\", expected a nonzero usize"},
          {"!ema {period: null}", "error: !ema > invalid type: unit value, expected a nonzero usize"},
          {"!ema {period: !n 14}", "Ema { period: 14, source: Close { source: None } }"},
          {"!ema {1: 3}", "error: !ema > invalid type: integer `1`, expected field identifier"},
          {"!ema {x: 1, period: 0}", "error: !ema > unknown field `x`, expected `period` or `source`"},
          {"!ema {period: 0, x: 1}", "error: !ema > invalid value: integer `0`, expected a nonzero usize"},
          {"!ema {source: close, x: 1}", "error: !ema > unknown field `x`, expected `period` or `source`"},
          {"!ema {period: 3, source: null}", "error: !ema > invalid type: unit value, expected a Value::Tagged enum"},
          {"!gt {lhs: close, rhs: 1, epsilon: null, !t epsilon: 1}", "error: !gt > duplicate field `epsilon`"},
          {"!above {source: close, level: 3}", "Above { source: Close { source: None }, level: 3.0 }"},
          {"!above {source: close, level: true}", "error: !above > invalid type: boolean `true`, expected f64"},
          {"!above {source: close, level: \"3\"}", "error: !above > invalid type: string \"3\", expected f64"},
          {"!pick {symbol: \"\", freq: nonsense, stream: s}",
           "Pick { symbol: Some(SymbolName(\"\")), freq: Some(FreqToken(\"nonsense\")), stream: Some(\"s\") }"},
          {"!pick {symbol: 42}", "error: !pick > invalid type: integer `42`, expected a string"},
          {"!get {source: close}", "error: !get > missing field `key`"},
          {"!get {key: 5}", "error: !get > invalid type: integer `5`, expected a string"},
          {"!and {lhs: !gt {lhs: !ema {period: 0}, rhs: 1}, rhs: never}",
           "error: !and > !gt > !ema > invalid value: integer `0`, expected a nonzero usize"},
          {"!stddev {period: 0}", "error: !stddev > invalid value: integer `0`, expected a nonzero usize"},
          {"!match {on: close, cases: [{when: 1, value: 2}], default: 0}",
           "Match { on: Close { source: None }, cases: [MatchCase { when: Real(1.0), value: Value(Real(2.0)) }], "
           "default: Value(Real(0.0)) }"},
          {"!match {on: close, cases: [{}], default: 0}", "error: !match > missing field `when`"},
          {"!match {on: close, cases: [null], default: 0}", "error: !match > missing field `when`"},
          {"!match {on: close, cases: [{when: 1}], default: 0}", "error: !match > missing field `value`"},
          {"!match {on: close, cases: [x], default: 0}",
           "error: !match > invalid type: string \"x\", expected struct MatchCase"},
          {"!match {on: close, cases: [{when: 1, value: 2, x: 3}], default: 0}",
           "error: !match > unknown field `x`, expected `when` or `value`"},
          {"!match {on: close, cases: 3, default: 0}",
           "error: !match > invalid type: integer `3`, expected a sequence"},
      },
      false);
}

// The check belongs to the parent, so its message starts with `!and's` and not with a path; only
// tags further out are put in front, as in `!sma > !z_score's`. Type messages use the canonical
// name (`!std_dev` for `!stddev`), while reading errors repeat the tag as typed. The hint about a
// string constant appears for the bare word `bull` but not for an explicit `!value close`. `!get`
// has no fixed type, so it fits any slot.
TEST(TypeRules, ImmediateChecks) {
  expect_reads(
      {
          {"!and {lhs: close, rhs: never}", "error: !and's `lhs` expects a Bool source, but !close produces Real"},
          {"!and {lhs: bull, rhs: never}",
           "error: !and's `lhs` expects a Bool source, but !value produces Str \u2014 `bull` names no tag, so it was "
           "read as a string constant"},
          {"!and {lhs: !value close, rhs: never}",
           "error: !and's `lhs` expects a Bool source, but !value produces Str"},
          {"!eq {lhs: close, rhs: !pick {}}",
           "error: !eq's `rhs` expects a Real or Str source, but !pick produces Atom"},
          {"!and {lhs: !stddev {period: 3}, rhs: never}",
           "error: !and's `lhs` expects a Bool source, but !std_dev produces Real"},
          {"!sma {period: 3, source: !zscore {period: 2, source: never}}",
           "error: !sma > !z_score's `source` expects a Real source, but !never produces Bool"},
          {"!if_else {cond: close, then: never, otherwise: 1}",
           "error: !if_else's `cond` expects a Bool source, but !close produces Real"},
          {"!if_else {cond: never, then: never, otherwise: 1}",
           "error: !if_else's `then` expects a Real source, but !never produces Bool"},
          {"!gt {lhs: close, rhs: !get {key: k}}",
           "Gt { lhs: Close { source: None }, rhs: Get { key: \"k\", source: None }, epsilon: None }"},
          {"!all [never, close]", "error: !all's `item` expects a Bool source, but !close produces Real"},
          {"!match {on: close, cases: [{when: 1, value: never}], default: 0}",
           "error: !match's `case value` expects a Real source, but !never produces Bool"},
          {"!atr {period: 3, source: close}",
           "error: !atr's `source` expects a Candle source, but !close produces Real"},
          {"!close {source: close}", "error: !close's `source` expects a Atom source, but !close produces Real"},
          {"!changed {source: !pick {}}",
           "error: !changed's `source` expects a Bool or Real source, but !pick produces Atom"},
      },
      false);
  // The same rule holds on the tree route, for a child nested as a mapping.
  EXPECT_EQ(read_tree_text("{not: {pick: {}}}"),
            "error: !not's `source` expects a Bool source, but !pick produces Atom");
}

TEST(TypeRules, OutputTypes) {
  struct Case {
    const char* text;
    std::optional<PT> type;
  };
  // Wrappers pass on the type of what they hold: `!resample` over a comparison is Bool, and
  // `!unstable` over `!volume_bars` over `!sma` is Real. An empty optional means that the node
  // alone does not settle a type, as with a list of weights or `!get`.
  const std::vector<Case> cases = {
      {"!resample {every: 2, inner: !gt {lhs: close, rhs: 1}}", PT::Bool},
      {"!unstable {source: !volume_bars {threshold: 10, inner: !sma {period: 2}}}", PT::Real},
      {"[1, 2]", std::nullopt},
      {"!get {key: k}", std::nullopt},
      {"current", PT::Candle},
      {"!pick {}", PT::Atom},
      {"time", PT::Time},
      {"bull", PT::Str},
      {"strategy_book", std::nullopt},
  };
  for (const Case& c : cases) {
    auto n = NodeSpec::try_from(yaml_of(c.text));
    ASSERT_TRUE(n) << c.text << ": " << n.error();
    EXPECT_EQ(typecheck::output_type(*n), c.type) << c.text;
  }
  // The output loop holds for deep wrappers (deeper than any document).
  NodeSpec n(expr::Tag::Never);
  // Built by hand because the reader refuses expressions beyond 256 levels. Each round moves the
  // node so far into field 0 of a new wrapper, so the innermost `never` has to give the answer,
  // Bool, from 5000 levels down.
  for (int i = 0; i < 5000; ++i) {
    NodeSpec u(expr::Tag::Unstable);
    u.set(0, kavora::spec::Box<NodeSpec>(std::move(n)));
    n = std::move(u);
  }
  EXPECT_EQ(typecheck::output_type(n), PT::Bool);
}

TEST(TypeRules, ChildrenAndOutputDemand) {
  auto m =
      NodeSpec::try_from(yaml_of("!match {on: close, cases: [{when: 1, value: 2}, {when: 2, value: 3}], default: 0}"));
  ASSERT_TRUE(m);
  std::vector<std::string> slots;
  for (const auto& c : typecheck::children(*m)) slots.emplace_back(c.slot);
  // Slots come in a fixed order and not as written: `default` precedes the cases although the text
  // has it last, and each case adds one entry under the same slot name.
  EXPECT_EQ(slots, (std::vector<std::string>{"on", "default", "case value", "case value"}));
  auto v = NodeSpec::try_from(yaml_of("!vol_target {target: 0.1, window: 5, bars_per_year: 252}"));
  ASSERT_TRUE(v);
  // A node with nothing but numbers in its fields has no children, and the list is then empty.
  EXPECT_TRUE(typecheck::children(*v).empty());

  // The comparison itself reads without error; it is the demand for a Real at the outside that
  // turns it down. The message therefore has no path and names the type produced.
  auto r = RealNode::try_from(yaml_of("!gt {lhs: close, rhs: 1}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "!gt produces Bool, but a Real-valued expression is required here");
  // With an unsettled type `!get` is accepted under both demands; a refusal here would make stored
  // values unusable at the root.
  EXPECT_TRUE(RealNode::try_from(yaml_of("!get {key: k}")));
  EXPECT_TRUE(BoolNode::try_from(yaml_of("!get {key: k}")));
  auto b = BoolNode::try_from(yaml_of("!stddev {period: 3}"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "!std_dev produces Real, but a Bool-valued expression is required here");
}

// The unknown-tag message doubles as a list of the known tags. The test reads the names back out
// of it and expects the same names in the same order as `known_node_tags`, so a change to the
// wording or the quoting breaks it.
TEST(TypeRules, KnownTagsParseBackFromTheUnknownVariantMessage) {
  auto r = NodeSpec::parse_unchecked(yaml_of("!__kavora_no_such_tag__ {}"));
  ASSERT_FALSE(r);
  const std::string& msg = r.error();
  const auto at = msg.find("expected one of ");
  ASSERT_NE(at, std::string::npos);
  // 16 is the length of "expected one of ", so `rest` starts at the first backtick.
  const std::string rest = msg.substr(at + 16);
  std::vector<std::string> names;
  std::size_t i = 0;
  bool inside = false;
  std::string cur;
  for (; i < rest.size(); ++i) {
    // Each backtick flips between inside and outside a name. A closing one stores what was
    // gathered, and the commas and blanks between names are skipped because they lie outside.
    if (rest[i] == '`') {
      if (inside) names.push_back(cur);
      cur.clear();
      inside = !inside;
    } else if (inside) {
      cur += rest[i];
    }
  }
  // A tag added to or removed from the list changes this count, so it has to be updated together
  // with the table.
  EXPECT_EQ(names.size(), 157u);
  EXPECT_EQ(names, typecheck::known_node_tags());
}

// Every tag read from its smallest valid body holds the table's defaults.
TEST(TagReader, EveryTagFromItsSmallestBody) {
  // Picks a child expression that passes the type check of the given field, going by the first
  // type its slot accepts. `close` serves for the remaining types, for slots that accept anything
  // and for fields without a slot; without this the smallest body would fail on types before any
  // default could be compared.
  auto child_for = [](const expr::TagRow& r, std::size_t field) -> std::string {
    for (const auto& s : r.slots()) {
      if (s.field != field || s.expect.admits_anything()) continue;
      switch (s.expect.list()[0]) {
        case PT::Bool: return "never";
        case PT::Candle: return "current";
        case PT::Atom: return "!pick {}";
        default: return "close";
      }
    }
    return "close";
  };
  for (const expr::TagRow& r : expr::kTagTable) {
    std::string text = "!" + std::string(r.name);
    std::vector<std::size_t> given;
    // A newtype tag has its payload directly behind the name, such as `!every 3`, and no field
    // names.
    if (r.shape == expr::Shape::Newtype) {
      switch (r.payload) {
        case expr::FieldKind::Literal: text += " 1"; break;
        case expr::FieldKind::ChildList: text += " []"; break;
        case expr::FieldKind::Count: text += " 3"; break;
        default: text += " " + child_for(r, 0); break;
      }
    } else if (r.shape == expr::Shape::Struct) {
      // Only required fields are written out, so whatever else the node holds afterwards must have
      // come from the defaults. `given` also tells whether a comma is due before the next field.
      text += " {";
      for (std::size_t i = 0; i < r.field_count; ++i) {
        const expr::FieldRow& f = r.field_rows[i];
        if (f.need != expr::Need::Required) continue;
        given.push_back(i);
        text += given.size() > 1 ? ", " : "";
        text += std::string(f.name) + ": ";
        switch (f.kind) {
          case expr::FieldKind::Count: text += "7"; break;
          case expr::FieldKind::Number: text += "0.5"; break;
          case expr::FieldKind::Text: text += "k"; break;
          case expr::FieldKind::Cases: text += "[]"; break;
          case expr::FieldKind::Strategy: text += "{root: BTC}"; break;
          case expr::FieldKind::Literal: text += "1"; break;
          default: text += child_for(r, i); break;
        }
      }
      text += "}";
    }
    // Both routes read the same text, so a default that only one of them fills in shows up here.
    for (bool tree : {false, true}) {
      auto n = tree ? [&] {
        auto j = kavora::spec::input::parse_value_at(text, "test");
        return expr::node_from_json(*j);
      }()
                    : NodeSpec::try_from(yaml_of(text));
      ASSERT_TRUE(n) << text << ": " << n.error();
      ASSERT_EQ(n->tag(), r.tag) << text;
      for (std::size_t i = 0; i < r.field_count; ++i) {
        const expr::FieldRow& f = r.field_rows[i];
        const FieldValue& v = n->field(i);
        // Required fields got arbitrary values above, so there is no default to compare. The
        // others split three ways: an optional field stays unset, a count or number equals the
        // table's value, and what remains must be a default child.
        if (f.need == expr::Need::Required) continue;
        if (f.need == expr::Need::Optional) {
          EXPECT_FALSE(n->has(i)) << text << " " << f.name;
        } else if (f.def == expr::DefaultKind::Count) {
          EXPECT_EQ(n->count(i), expr::default_count(f)) << text << " " << f.name;
        } else if (f.def == expr::DefaultKind::Number) {
          EXPECT_EQ(n->number(i), expr::default_number(f)) << text << " " << f.name;
        } else {
          ASSERT_NE(n->child(i), nullptr) << text;
          // The child is a node of its own, not the table's entry, so the two are compared by
          // their debug text.
          EXPECT_EQ(n->child(i)->debug(), NodeSpec(expr::default_leaf(f)).debug()) << text << " " << f.name;
        }
        (void)v;
      }
    }
  }
}

TEST(TagReader, DefaultsAsDocumented) {
  // A default fills only a field that is absent: leaving out `pct` gives 0.5, but `pct: null` is a
  // type error. When several required fields are missing, the message names one of them:
  // `!correlation {period: 3}` reports `lhs`. A whole number for a float field is widened, so
  // `pct: 1` prints as 1.0.
  expect_reads(
      {
          {"!rsi", "Rsi { period: 14, source: Close { source: None } }"},
          {"!percentile {period: 20}", "Percentile { period: 20, pct: 0.5, source: Close { source: None } }"},
          {"!percentile {period: 20, pct: 1}", "Percentile { period: 20, pct: 1.0, source: Close { source: None } }"},
          {"!percentile {period: 20, pct: null}", "error: !percentile > invalid type: unit value, expected f64"},
          {"!percentile {pct: 0.5}", "error: !percentile > missing field `period`"},
          {"!bars_since {}", "error: !bars_since > missing field `source`"},
          {"!correlation {period: 3}", "error: !correlation > missing field `lhs`"},
          {"!variance_ratio {period: 30}", "VarianceRatio { period: 30, lag: 2, source: Close { source: None } }"},
          {"!cci", "Cci { period: 20, source: Close { source: None } }"},
          {"!stoch_rsi {stoch_period: 3}",
           "StochRsi { rsi_period: 14, stoch_period: 3, source: Close { source: None } }"},
          {"!stoch_rsi {period: 3}",
           "error: !stoch_rsi > unknown field `period`, expected one of `rsi_period`, `stoch_period`, `source`"},
          {"!macd_signal", "MacdSignal { fast: 12, slow: 26, signal: 9, source: Close { source: None } }"},
          {"!keltner_lower",
           "KeltnerLower { ema_period: 20, atr_period: 10, multiplier: 2.0, source: Close { source: None }, "
           "candle_source: Current { source: None } }"},
          {"!donchian_upper", "DonchianUpper { period: 20, high: High { source: None }, low: Low { source: None } }"},
          {"!sma {foo: 1, period: 0}", "error: !sma > unknown field `foo`, expected `period` or `source`"},
      },
      false);
}

// Both averages leave out `source` and get a default `close` in field 1. Each must own a separate
// node, since sharing one would let a change in one branch reach the other.
TEST(TagReader, DefaultNodesAreFreshPerRecord) {
  auto n = NodeSpec::try_from(yaml_of("!add {lhs: !sma {period: 2}, rhs: !ema {period: 3}}"));
  ASSERT_TRUE(n);
  const NodeSpec* a = n->child(0)->child(1);
  const NodeSpec* b = n->child(1)->child(1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
}

TEST(ReadShapes, HolesStandForWholeExpressions) {
  (void)undefined::take_observations();
  const std::string p(undefined::kParamKey);
  // FAST stands in for a whole expression, while the hole S is the body of an explicit `value`.
  // Both read as a constant that holds a hole.
  const Json doc = {
      {"gt", {{"lhs", undefined::sentinel("FAST")}, {"rhs", {{"value", undefined::slot_sentinel("S")}}}}}};
  auto n = expr::node_from_json(doc);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->debug(), "Gt { lhs: Value(Hole(\"FAST\")), rhs: Value(Hole(\"S\")), epsilon: None }");
  // A hole passes the demand for a Real because its type is not known yet.
  EXPECT_TRUE(expr::real_from_json(undefined::undefined_sentinel("U")));
  const auto seen = undefined::take_observations();
  // Three holes were read but only two are recorded: S came from a slot sentinel and leaves no
  // observation. FAST is noted as used where an expression is required.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "FAST");
  EXPECT_EQ(seen[0].used, std::vector<undefined::RequiredType>{undefined::RequiredType::Expression});
  EXPECT_EQ(seen[1].name, "U");

  // The leg-count sugar does not tolerate holes.
  undefined::CheckModeScope check;
  // Even with check mode switched on, a hole is refused here, as the sugar needs the number at
  // once to compute 1/n. Only the start of the message is compared, because it goes on to print
  // the hole's mapping.
  auto w = expr::node_from_json(Json{{"equal_weight", undefined::sentinel("N")}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().rfind("!equal_weight: expected a positive integer leg count, got Mapping", 0), 0u);
  (void)undefined::take_observations();
}

TEST(ReadShapes, NestingIsBounded) {
  // Each level adds two mappings to the tree, one for the tag and one for its fields. The 300
  // levels below thus make about 600, under the tree limit of 1024, so it is the expression limit
  // that is hit.
  auto nest = [](int levels) {
    Json j = "close";
    for (int i = 0; i < levels; ++i) j = Json{{"abs", {{"source", std::move(j)}}}};
    return j;
  };
  // 255 wrappers and the innermost `close` make 256 levels, the deepest expression that still
  // reads.
  EXPECT_TRUE(expr::node_from_json(nest(255)));
  auto r = expr::node_from_json(nest(300));
  ASSERT_FALSE(r);
  const std::string tail = "expression nests deeper than 256 levels";
  // The tags passed on the way down stand in front of the message, so its end and its start are
  // checked separately.
  EXPECT_EQ(r.error().substr(r.error().size() - tail.size()), tail);
  EXPECT_EQ(r.error().rfind("!abs > !abs > ", 0), 0u);
  // A tree nested past any expression is refused before it is walked.
  Json deep = Json::array();
  for (int i = 0; i < 100000; ++i) deep = Json::array({std::move(deep)});
  auto d = expr::node_from_json(deep);
  ASSERT_FALSE(d);
  // No tag path in front, unlike above: the depth is refused for the tree as a whole, before an
  // expression is looked for.
  EXPECT_EQ(d.error(), "tree nests deeper than 1024 levels");
}

TEST(TreeReaders, OptionalAndSymbolBodies) {
  // The star unwraps the result, so these lines demand a successful read that yields an empty
  // optional; a null means "not given" and is no error.
  EXPECT_FALSE(*expr::opt_node_from_json(Json()));
  EXPECT_FALSE(*expr::opt_real_from_json(Json()));
  // Being optional does not loosen the type: a value that is present must still produce a Real.
  auto bad = expr::opt_real_from_json(Json("never"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "!never produces Bool, but a Real-valued expression is required here");
  const Json list = Json::array({"BTC", "ETH"});
  auto s = expr::symbols_from_json(&list);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[1].name, "ETH");
  // One element that is not a string spoils the whole list; the valid name before it is not
  // returned.
  const Json mixed = Json::array({"BTC", 3});
  EXPECT_FALSE(expr::symbols_from_json(&mixed));
  // A missing list is refused and not read as an empty one, in contrast to the optional readers
  // above.
  EXPECT_FALSE(expr::symbols_from_json(nullptr));
}

}  // namespace
