// The hole-tolerant reading of the check pass: the value readers, the enum
// read, the check-mode tag dispatch and the struct walk with its value
// policy, against the plain readers where both read a body.
#include <gtest/gtest.h>

#include <string>

#include "spec/expr/check_dispatch.hpp"
#include "spec/read/tag_reader.hpp"
#include "spec_read_fixtures.hpp"
#include "spec/undefined/deserializer.hpp"
#include "spec/undefined/observations.hpp"

namespace kavora::spec::undefined {
namespace {

using spec::testing::yaml_of;

// "origin name required" per observation drained, joined by "; ".
std::string drained() {
  // Taking the observations also empties the store, so a second call returns an empty string
  // unless something was read in between. A hole used in two ways prints once per use, for example
  // "param P number; param P string".
  std::string out;
  for (const HoleTypes& h : take_observations()) {
    for (RequiredType t : h.used) {
      if (!out.empty()) out += "; ";
      out += std::string(origin_name(h.origin)) + " " + h.name + " " + std::string(required_name(t));
    }
  }
  return out;
}

// Turns a read result into text so that values and errors fit one expected column. Strings are
// quoted, which tells an empty text (`""`) from an empty report, and a double prints without a
// forced fraction, so the placeholder number shows as `0`.
template <class T>
std::string shown(const Result<T>& r) {
  if (!r) return "error: " + r.error();
  // The choice has to be made at compile time: the last branch calls `debug()`, which a
  // `std::string` or a `double` does not have.
  if constexpr (std::is_same_v<T, std::string>)
    return "\"" + *r + "\"";
  else if constexpr (std::is_same_v<T, double>)
    return fmt::format("{}", *r);
  else if constexpr (std::is_same_v<T, SymbolName>)
    return r->name;
  else
    return r->debug();
}

// The observations outlive the read that made them, so one test could see holes left behind by
// another. The fixture therefore empties the store before and after each test, and the helpers
// report a node together with the observations its read left.
class CheckModeTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)take_observations(); }
  void TearDown() override { (void)take_observations(); }
  // One expression read with the check-mode flag set: "node | observations".
  static std::string read(std::string_view text) {
    // The scope object keeps the flag set until the function returns, so a helper call leaves no
    // raised flag to the next one.
    const CheckModeScope mode;
    auto r = NodeSpec::try_from(yaml_of(text));
    const std::string node = r ? r->debug() : "error: " + r.error();
    // The observations are drained after the read and also when it failed, because a hole met
    // before the error is still recorded. A row can therefore expect both an error and an
    // observation.
    return node + " | " + drained();
  }
  static std::string dispatch(std::string_view tag, std::string_view body_text) {
    const CheckModeScope mode;
    // An empty text stands for a tag with no body at all and is passed on as a default value. It
    // differs from `{}`, which would be a mapping without pairs.
    YamlValue body = body_text.empty() ? YamlValue() : yaml_of(body_text);
    auto r = expr::check_mode_dispatch(tag, std::move(body));
    const std::string node = r ? r->debug() : "error: " + r.error();
    return node + " | " + drained();
  }
};

// A parameter hole is an untagged mapping whose single reserved key carries the name as a string.
// If the name is a number, or the mapping has a tag, the value readers treat it as an ordinary map
// and refuse it.
constexpr const char* kP = "{__kavora_param_hole__: P}";
// A slot hole gives the same placeholder number as a parameter hole but leaves no observation.
constexpr const char* kS = "{__kavora_slot_hole__: S}";

// The test sets no check-mode flag, so the placeholders come from calling `UndefinedDeserializer`
// directly. A hole yields an empty text, 0 or `__kavora_hole__` according to the reader asked, and
// the observation names that reader's type.
TEST_F(CheckModeTest, ValueReaders) {
  enum class As { Text, Number, Symbol };
  struct Case {
    As as;
    const char* text;
    const char* want;
    const char* observed;
  };
  const Case cases[] = {
      {As::Text, kP, "\"\"", "param P string"},
      {As::Number, kP, "0", "param P number"},
      {As::Symbol, kP, "__kavora_hole__", "param P symbol"},
      {As::Number, kS, "0", ""},
      {As::Text, "!x abc", "\"abc\"", ""},
      {As::Number, "3", "3", ""},
      {As::Number, "true", "error: invalid type: boolean `true`, expected f64", ""},
      {As::Text, "{a: 1}", "error: invalid type: map, expected a string", ""},
      {As::Number, "{__kavora_param_hole__: 5}", "error: invalid type: map, expected f64", ""},
      {As::Number, "!t {__kavora_param_hole__: P}", "error: invalid type: map, expected f64", ""},
  };
  for (const Case& c : cases) {
    UndefinedDeserializer d(yaml_of(c.text));
    // The conditional runs just the chosen reader, so the deserializer is consumed once per row.
    const std::string got = c.as == As::Text     ? shown(std::move(d).text())
                            : c.as == As::Number ? shown(std::move(d).number())
                                                 : shown(std::move(d).symbol());
    EXPECT_EQ(got, c.want) << c.text;
    // This checks the row and also empties the store, so the next row starts without observations.
    // The error rows expect none: a refused map was not taken for a hole.
    EXPECT_EQ(drained(), c.observed) << c.text;
  }
}

// A null body is an absent node for the optional readers but an error for `node()`. A null under a
// tag is not absent: `!close ~` is a node whose source is left out.
TEST_F(CheckModeTest, OptionalNodesAndHoleNodes) {
  const CheckModeScope mode;
  auto none = UndefinedDeserializer(YamlValue()).opt_node();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto real_none = UndefinedDeserializer(YamlValue()).opt_real_node();
  ASSERT_TRUE(real_none.ok());
  EXPECT_FALSE(real_none->has_value());
  auto tagged_null = UndefinedDeserializer(yaml_of("!close ~")).opt_node();
  ASSERT_TRUE(tagged_null.ok()) << tagged_null.error();
  // The first dereference opens the result and the arrow opens the optional inside it.
  EXPECT_EQ((*tagged_null)->debug(), "Close { source: None }");
  EXPECT_FALSE(UndefinedDeserializer(YamlValue()).node().ok());
  auto hole = UndefinedDeserializer(yaml_of(kP)).node();
  ASSERT_TRUE(hole.ok());
  EXPECT_EQ(hole->debug(), "Value(Hole(\"P\"))");
  // One entry for the whole test shows that the null and tagged-null reads before the hole
  // recorded nothing.
  EXPECT_EQ(drained(), "param P expression");
}

TEST_F(CheckModeTest, MatchCases) {
  const CheckModeScope mode;
  // A hole in place of the whole case is recorded as a table and then read as one without fields,
  // so the required `when` is still reported as missing.
  EXPECT_EQ(shown(UndefinedDeserializer(yaml_of(kP)).match_case()), "error: missing field `when`");
  EXPECT_EQ(drained(), "param P table");
  const std::string a = shown(UndefinedDeserializer(yaml_of("{when: 1, value: !close ~}")).match_case());
  // Comparing the two readings with each other, not with a fixed text, pins that the order of the
  // fields makes no difference.
  EXPECT_EQ(shown(UndefinedDeserializer(yaml_of("{value: !close ~, when: 1}")).match_case()), a);
  // Keys are matched by their text, so a tag on the second `when` does not make it another field.
  EXPECT_EQ(shown(UndefinedDeserializer(yaml_of("{when: 1, !t when: 2, value: !close ~}")).match_case()),
            "error: duplicate field `when`");
  // Anything but a hole or an untagged mapping takes the plain case reader.
  EXPECT_EQ(shown(UndefinedDeserializer(yaml_of("!t ~")).match_case()), "error: missing field `when`");
  EXPECT_EQ(shown(UndefinedDeserializer(yaml_of("x")).match_case()),
            "error: invalid type: string \"x\", expected struct MatchCase");
  // The tag sends this body to the plain case reader, yet the hole under `when` still becomes a
  // node, because node fields go through the expression parser. The bare 1 becomes
  // `Value(Real(1.0))` in the same way.
  EXPECT_EQ(shown(UndefinedDeserializer(yaml_of(std::string("!t {when: ") + kP + ", value: 1}")).match_case()),
            "MatchCase { when: Hole(\"P\"), value: Value(Real(1.0)) }");
  // Nothing was drained since the first hole of this test, so the single entry also shows that the
  // reads in between recorded no hole.
  EXPECT_EQ(drained(), "param P expression");
  // A hole for the whole list is accepted as an empty list, unlike a hole for one case, since a
  // list has no required field to miss.
  auto cases = UndefinedDeserializer(yaml_of(kP)).case_list();
  ASSERT_TRUE(cases.ok());
  EXPECT_TRUE(cases->empty());
  EXPECT_EQ(drained(), "param P list");
}

// `enum_read` splits a value into a variant name and an optional body. A mapping with one string
// key and a tagged value give the same pair, and a bare string gives a name without a body. Two
// keys are refused, since neither could be chosen as the variant.
TEST_F(CheckModeTest, EnumRead) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"{ema: {period: 3}}", "ema map"},
      {"!ema {period: 3}", "ema map"},
      {"entry", "entry none"},
      {"{1: x}", "error: enum variant key must be a string"},
      {"{a: 1, b: 2}", "error: invalid type: map, expected a Value::Tagged enum"},
      {kP, "__kavora_param_hole__ string"},
  };
  for (const Case& c : cases) {
    // This reader does not recognise holes. For the last row it returns the reserved key as the
    // name and the string `P` as the body, so a caller that wants hole tolerance has to look for a
    // hole first.
    auto e = enum_read(yaml_of(c.text));
    const std::string got = e ? e->name + " " +
                                    (e->body ? (e->body->is_mapping()  ? "map"
                                                : e->body->is_string() ? "string"
                                                                       : "other")
                                             : "none")
                              : "error: " + e.error();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST_F(CheckModeTest, SymbolLists) {
  // A hole inside the list keeps its place as a placeholder symbol, so the length stays 2. A hole
  // for the whole list leaves no elements to count, and the list is empty.
  auto two = symbol_list_body(yaml_of(std::string("[BTC, ") + kP + "]"));
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].name, "BTC");
  EXPECT_EQ((*two)[1].name, "__kavora_hole__");
  EXPECT_EQ(drained(), "param P symbol");
  auto bad = symbol_list_body(yaml_of("[BTC, 5]"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid type: integer `5`, expected a string");
  auto whole = symbol_list_body(yaml_of(kP));
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(whole->empty());
  // The failed read of `[BTC, 5]` was not drained separately, so this also shows that it left no
  // observation.
  EXPECT_EQ(drained(), "param P list");
  // No body is accepted as an empty list and leaves nothing to report.
  auto absent = symbol_list_body(std::nullopt);
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE(absent->empty());
}

TEST_F(CheckModeTest, TagDispatch) {
  struct Case {
    const char* tag;
    const char* body;
    const char* want;
  };
  // A hole as the body of a struct tag counts as an empty table: `ema` then misses its required
  // period, while `rsi` succeeds on its defaults of 14 and close. For `every` the placeholder is
  // 1, not the 0 of the number reader, because a count of 0 is refused.
  const Case cases[] = {
      {"ema", kP, "error: missing field `period` | param P table"},
      {"rsi", kP, "Rsi { period: 14, source: Close { source: None } } | param P table"},
      {"ema", "", "error: missing field `period` | "},
      {"ema", "!m {}", "error: missing field `period` | "},
      {"ema", "5", "error: invalid type: integer `5`, expected struct variant NodeSpecRaw::Ema | "},
      {"stddev", "[1]", "error: invalid type: sequence, expected struct variant NodeSpecRaw::StdDev | "},
      {"entry", "{a: 1}", "error: invalid type: map, expected unit | "},
      {"entry", "", "Entry | "},
      {"never", "3", "error: invalid type: integer `3`, expected unit | "},
      // a placeholder may still be given no body
      {"never", kP, "Never | "},
      {"all", kP, "All([]) | param P list"},
      {"all", "", "All([]) | "},
      {"all", "3", "error: invalid type: integer `3`, expected a sequence | "},
      {"every", kP, "Every(1) | param P number"},
      {"every", "0", "error: invalid value: integer `0`, expected a nonzero usize | "},
      {"every", "2.5", "error: invalid type: floating point `2.5`, expected a nonzero usize | "},
      {"value", kP, "Value(Hole(\"P\")) | param P expression"},
      {"not", kP, "Not(Value(Hole(\"P\"))) | param P expression"},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatch(c.tag, c.body), c.want) << c.tag << " " << c.body;
  const std::string unknown = dispatch("smaa", "");
  // Only the two ends of the list of known tags are compared, so tags can be added in the middle
  // without touching this test.
  EXPECT_TRUE(unknown.starts_with("error: unknown variant `smaa`, expected one of `close`, `high`,")) << unknown;
  EXPECT_NE(unknown.find("`is_weekend`, `has_column` | "), std::string::npos);
}

TEST_F(CheckModeTest, StructBodies) {
  struct Case {
    const char* text;
    const char* want;
  };
  // These strings are named locals because the rows keep pointers into them. With temporaries the
  // pointers would dangle before the loop ran.
  const std::string p_period = std::string("!skewness {period: ") + kP + "}";
  const std::string p_then_unknown = std::string("!skewness {period: ") + kP + ", bogus: 1}";
  const std::string dup_hole = std::string("!skewness {period: 3, !t period: ") + kP + "}";
  const std::string pick_freq = std::string("!pick {symbol: BTC, freq: ") + kP + "}";
  // Pairs are handled in their written order. With `period` before `bogus` the hole is recorded
  // and then the unknown field fails, while `{bogus: 1, period: 0}` stops at `bogus` and does not
  // reach the zero. A repeated key is refused before its value is read, so the hole in `dup_hole`
  // leaves no observation.
  const Case cases[] = {
      {"!skewness {}", "error: !skewness > missing field `period` | "},
      {"!cci {}", "Cci { period: 20, source: Close { source: None } } | "},
      {"!stochastic {}", "Stochastic { period: 14, source: Close { source: None } } | "},
      {"!percentile {period: 5}", "Percentile { period: 5, pct: 0.5, source: Close { source: None } } | "},
      {"!correlation {period: 5}", "error: !correlation > missing field `lhs` | "},
      {"!skewness {bogus: 1, period: 0}", "error: !skewness > unknown field `bogus`, expected `period` or `source` | "},
      {"!bars_since {}", "error: !bars_since > missing field `source` | "},
      {"!close {}", "Close { source: None } | "},
      {p_period.c_str(), "Skewness { period: 1, source: Close { source: None } } | param P number"},
      {p_then_unknown.c_str(),
       "error: !skewness > unknown field `bogus`, expected `period` or `source` | param P number"},
      {dup_hole.c_str(), "error: !skewness > duplicate field `period` | "},
      {"!skewness {period: 0}", "error: !skewness > invalid value: integer `0`, expected a nonzero usize | "},
      {"!skewness {period: 2.5}", "error: !skewness > invalid type: floating point `2.5`, expected a nonzero usize | "},
      {"!skewness {1: 3}", "error: !skewness > invalid type: integer `1`, expected field identifier | "},
      {"!gt {lhs: !close, rhs: 1, epsilon: ~}",
       "Gt { lhs: Close { source: None }, rhs: Value(Real(1.0)), epsilon: None } | "},
      {"!gt {lhs: !close, rhs: 1, epsilon: !t ~}", "error: !gt > invalid type: unit value, expected f64 | "},
      {pick_freq.c_str(),
       "Pick { symbol: Some(SymbolName(\"BTC\")), freq: Some(FreqToken(\"1d\")), stream: None } | param P frequency"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.want) << c.text;
}

// A body under tags of its own, or none, takes the plain walk: no hole
// tolerance for the tag's own fields, while node fields still reach the
// parser, which turns a hole into a placeholder node.
TEST_F(CheckModeTest, TaggedBodiesTakeThePlainWalk) {
  struct Case {
    std::string text;
    const char* want;
  };
  // The same hole is refused as a map under `period`, which wants a count, and accepted under
  // `source`, which is a node. A tagged null body counts as having no fields: `close` succeeds and
  // `atr_risk` misses `risk_frac`. For `symbol`, a plain null means absent, but a tagged null is
  // an error.
  const Case cases[] = {
      {std::string("{ema: !t {period: ") + kP + "}}", "error: !ema > invalid type: map, expected a nonzero usize | "},
      {std::string("{ema: !t {period: 3, source: ") + kP + "}}",
       "Ema { period: 3, source: Value(Hole(\"P\")) } | param P expression"},
      {"{close: !t ~}", "Close { source: None } | "},
      {"{atr_risk: !t ~}", "error: !atr_risk > missing field `risk_frac` | "},
      {"{sharpe: !t {period: 3}}", "error: !sharpe > missing field `strategy` | "},
      {"{pick: !t {symbol: ~}}", "Pick { symbol: None, freq: None, stream: None } | "},
      {"{pick: !t {symbol: !u ~}}", "error: !pick > invalid type: unit value, expected a string | "},
      {"{ema: !t {period: 3, !k period: 4}}", "error: !ema > duplicate field `period` | "},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.want) << c.text;
}

// A body the plain walk reads (none, or one under tags of its own) and the
// hole-tolerant walk over no pairs give the same node for every tag.
TEST_F(CheckModeTest, EmptyBodyEqualsThePlainReaderForEveryStructTag) {
  const CheckModeScope mode;
  // The loop runs over the tag table itself, so a struct tag added there is compared without a
  // change here.
  for (const expr::TagRow& row : expr::kTagTable) {
    if (row.shape != expr::Shape::Struct) continue;
    // An `UndefinedMap` without pairs means that no field is read, so what is compared is how the
    // two walks fill defaults and report missing fields.
    auto checked = read::read_struct_body(row.tag, UndefinedMap(), read_field_checked);
    auto plain = read::read_tagged_body(row.tag, YamlValue::mapping());
    // This has to stop the test on a mismatch: the lines below open both results as values or both
    // as errors, according to the first one alone.
    ASSERT_EQ(checked.ok(), plain.ok()) << row.name;
    if (checked)
      EXPECT_EQ(checked->debug(), plain->debug()) << row.name;
    else
      EXPECT_EQ(checked.error(), plain.error()) << row.name;
  }
}

}  // namespace
}  // namespace kavora::spec::undefined
