// The YAML front, the tree form and the error trails.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "spec/text/convert.hpp"
#include "spec/text/diagnostics.hpp"
#include "spec/text/input.hpp"
#include "spec/text/yaml_reader.hpp"
#include "util/json.hpp"

namespace {

using kavora::Json;
using kavora::spec::YamlValue;
namespace input = kavora::spec::input;
namespace diag = kavora::spec::diagnostics;

// Checks the way from YAML text to a YamlValue and on to a JSON tree, with the error text at each
// stage. yaml() stops at the reader's value, tree() goes on to JSON and tree_error() returns the
// rendered failure, so a case chooses the stage it pins. On an unexpected outcome these helpers
// record a failure and return an empty result, which lets a table loop go on to its next row.
// Tests call read_yaml directly where they need the bare message and its mark. Marks count lines
// and columns from 0, while rendered places count from 1.
YamlValue yaml(const std::string& text) {
  auto v = kavora::spec::read_yaml(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().message);
  return v.ok() ? std::move(*v) : YamlValue();
}

// The full rendering of a failed parse_value_at.
std::string tree_error(const std::string& text, const char* label = "L") {
  auto r = input::parse_value_at(text, label);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().render();
}

Json tree(const std::string& text) {
  auto r = input::parse_value_at(text, "L");
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().render());
  return r.ok() ? std::move(*r) : Json();
}

// An unquoted scalar gets its kind from its spelling: 0x1F is 1*16+15 = 31, but 0o8 has no octal
// reading and stays a string. Whole numbers from zero up are uint, -0 included, and negative ones
// are integer. A whole number outside the 64-bit ranges becomes a double: 2^64-1 still fits, 2^64
// does not, and 0x10000000000000001 (2^64+1) rounds to 2^64.
TEST(YamlScalars, CoreSchema) {
  // 1e400 is beyond the largest double, about 1.8e308, and is expected to read as infinity rather
  // than fail; 1e-400 likewise drops to 0.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    YamlValue want;
  } cases[] = {
      {"yes", YamlValue::string("yes")},
      {"no", YamlValue::string("no")},
      {"~", YamlValue()},
      {"null", YamlValue()},
      {"NULL", YamlValue()},
      {"True", YamlValue::boolean(true)},
      {"FALSE", YamlValue::boolean(false)},
      {"0x1F", YamlValue::uint(31)},
      {"0o7", YamlValue::uint(7)},
      {"0o8", YamlValue::string("0o8")},
      {"1_000", YamlValue::string("1_000")},
      {".5", YamlValue::number(0.5)},
      {"-.5", YamlValue::number(-0.5)},
      {"1.", YamlValue::number(1.0)},
      {"1e3", YamlValue::number(1000.0)},
      {"+12", YamlValue::uint(12)},
      {"-0", YamlValue::uint(0)},
      {"3", YamlValue::uint(3)},
      {"-3", YamlValue::integer(-3)},
      {"3.0", YamlValue::number(3.0)},
      {"\"1\"", YamlValue::string("1")},
      {"'true'", YamlValue::string("true")},
      {".inf", YamlValue::number(inf)},
      {"-.Inf", YamlValue::number(-inf)},
      {"1e400", YamlValue::number(inf)},
      {"-1e400", YamlValue::number(-inf)},
      {"1e-400", YamlValue::number(0.0)},
      {"18446744073709551615", YamlValue::uint(18446744073709551615ULL)},
      {"18446744073709551616", YamlValue::number(18446744073709551616.0)},
      {"-9223372036854775808", YamlValue::integer(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", YamlValue::number(-9223372036854775808.0)},
      {"0x10000000000000001", YamlValue::number(18446744073709551616.0)},
      {"0o2000000000000000000001", YamlValue::number(18446744073709551616.0)},
      {"inf", YamlValue::string("inf")},
      {"0x", YamlValue::string("0x")},
      {"1.2.3", YamlValue::string("1.2.3")},
      {"", YamlValue()},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml(c.text), c.want) << c.text;
  // A NaN double is unequal to itself, so this text is checked by kind and isnan instead of by a
  // row in the table.
  const YamlValue nan = yaml(".NaN");
  ASSERT_EQ(nan.kind(), YamlValue::Kind::Float);
  EXPECT_TRUE(std::isnan(nan.as_float()));
  // As doubles -0.0 and 0.0 compare equal, so only signbit shows that the sign was kept. The text
  // -0, without a point, is uint 0 in the table.
  EXPECT_TRUE(std::signbit(yaml("-0.0").as_float()));
}

// A local tag stays as a wrapper around its normally resolved body, so !every 3 holds uint 3 and
// !name '3' holds a string. A core tag written with !! converts the scalar and leaves no wrapper:
// !!str 3 is just the string "3". A tag with nothing after it has a null body, except that !!str
// gives an empty string.
TEST(YamlTags, LocalAndCore) {
  struct Case {
    const char* text;
    YamlValue want;
  } cases[] = {
      {"!every 3", YamlValue::tagged("!every", YamlValue::uint(3))},
      {"!close", YamlValue::tagged("!close", YamlValue())},
      {"!name '3'", YamlValue::tagged("!name", YamlValue::string("3"))},
      {"! x", YamlValue::tagged("!", YamlValue::string("x"))},
      {"!<!verbatim> 1", YamlValue::tagged("!verbatim", YamlValue::uint(1))},
      {"!!str 3", YamlValue::string("3")},
      {"!!str", YamlValue::string("")},
      {"!!int \"12\"", YamlValue::uint(12)},
      {"!!int -0x1", YamlValue()},  // placeholder, refused below
      {"!!float 1", YamlValue::number(1.0)},
      {"!!bool True", YamlValue::boolean(true)},
      {"!!null ''", YamlValue()},
      {"!!seq [1]", YamlValue::sequence({YamlValue::uint(1)})},
      {"!sma {period: 3}",
       YamlValue::tagged("!sma", YamlValue::mapping({{YamlValue::string("period"), YamlValue::uint(3)}}))},
  };
  for (const auto& c : cases) {
    // The std::string is needed because == between two const char* would compare addresses, not
    // text.
    if (std::string(c.text) == "!!int -0x1") continue;
    EXPECT_EQ(yaml(c.text), c.want) << c.text;
  }

  // Three kinds of refusal are covered: text that does not fit the core tag, a tag the reader does
  // not support, and a core tag on the wrong sort of node. !!int accepts a quoted "12" above but
  // not a sign in front of a hex prefix.
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {"!!int abc", "\"abc\" cannot be read as !!int"},
      {"!!int -0x1", "\"-0x1\" cannot be read as !!int"},
      {"!!bool yes", "\"yes\" cannot be read as !!bool"},
      {"!!binary aGk=", "unsupported tag `!!binary`"},
      {"!!timestamp 2001-12-14", "unsupported tag `!!timestamp`"},
      {"!<tag:example.com,2000:x> 1", "unsupported tag `tag:example.com,2000:x`"},
      {"!!map [1]", "tag !!map cannot be given to a sequence"},
      {"!!seq 1", "tag !!seq cannot be given to a scalar"},
      {"!!str [1]", "tag !!str cannot be given to a sequence"},
  };
  for (const auto& b : bad) {
    auto r = kavora::spec::read_yaml(b.text);
    // ASSERT rather than EXPECT, because the lines below read error(), which only a failed result
    // has.
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error().message, b.message) << b.text;
    ASSERT_TRUE(r.error().mark.has_value()) << b.text;
    EXPECT_EQ(r.error().mark->line, 0u);
  }
}

// In a flow collection a closing bracket right after a tag name must end the name. {source: !high}
// therefore closes the mapping and leaves !high with a null body, which the tree form writes as
// {"high": null}.
TEST(YamlTags, TagEndsAtAClosingBracket) {
  EXPECT_EQ(tree("{source: !high}"), Json::parse(R"({"source": {"high": null}})"));
  EXPECT_EQ(tree("[!close]"), Json::parse(R"([{"close": null}])"));
  // With a space before the bracket the tag has an empty body too.
  EXPECT_EQ(tree("{source: !high }"), Json::parse(R"({"source": {"high": null}})"));
  // Outside a flow collection a tag still ends only at a blank; places in
  // errors after an amended bracket are those of the text.
  EXPECT_EQ(tree_error("a: !x}", "doc.yaml").rfind("doc.yaml:1:6: ", 0), 0u);
  // The stray c is at index 9, so column 10 counting from 1; counting anything added at the two
  // brackets would move it. rfind with start 0 can match only at the front, so a result of 0 means
  // "starts with" and leaves the rest of the message open.
  EXPECT_EQ(tree_error("[!a, !b] c", "doc.yaml").rfind("doc.yaml:1:10: ", 0), 0u);
}

// The mark must point at the second key, not at the first one or at the mapping: in {a: 1, a: 2}
// the repeat is at index 7. Keys are compared after they are resolved, so 1 and 0x1 collide. For
// an explicit key the place is that of the node, index 17 in the sequence row, not that of the
// question mark before it.
TEST(YamlMappings, DuplicateKeysAreRefusedWhereWritten) {
  struct Case {
    std::string text;
    const char* message;
    std::uint64_t line, column;  // from 0
  } cases[] = {
      {"{a: 1, a: 2}", "duplicate mapping key \"a\"", 0, 7},
      {"a: 1\nb: 2\na: 3\n", "duplicate mapping key \"a\"", 2, 0},
      {"{1: x, 0x1: y}", "duplicate mapping key Number(1)", 0, 7},
      {"{? [1, 2] : x, ? [1, 2] : y}", "duplicate mapping key Sequence [Number(1), Number(2)]", 0, 17},
      {"{!t a: 1, !t a: 2}", "duplicate mapping key TaggedValue { tag: !t, value: String(\"a\") }", 0, 10},
  };
  for (const auto& c : cases) {
    auto r = kavora::spec::read_yaml(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    ASSERT_TRUE(r.error().mark.has_value());
    EXPECT_EQ(r.error().mark->line, c.line) << c.text;
    EXPECT_EQ(r.error().mark->column, c.column) << c.text;
  }
  // Past the small-mapping scan the hashed index finds the repeat too.
  std::string big = "{";
  // The text ends in a comma after k39, so the same prefix can be closed by a bare bracket or by
  // one more entry.
  for (int i = 0; i < 40; ++i) big += "k" + std::to_string(i) + ": " + std::to_string(i) + ", ";
  // The 40 distinct keys have to pass on their own, so that the failure below can come only from
  // the added k17.
  EXPECT_TRUE(kavora::spec::read_yaml(big + "}").ok());
  auto r = kavora::spec::read_yaml(big + "k17: 0}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "duplicate mapping key \"k17\"");
  // Keys of different kinds are different keys, even when they read alike.
  EXPECT_TRUE(kavora::spec::read_yaml("{true: 1, 'true': 2, 1: a, '1': b, 1.0: c}").ok());
}

// The 300 brackets are never closed, yet the depth message is expected, so the limit has to act
// while nodes are being opened and not after a full parse. An alias inside its own anchor is
// refused because its expansion would have no end.
TEST(YamlLimits, HostileTextFailsFast) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {std::string(300, '['), "nesting deeper than 256 levels"},
      {"a: &a [1, [2, *a]]", "alias `*a` refers to its own anchor, whose node is not finished"},
      {"a: *nowhere", "unknown anchor `nowhere`"},
      {"a: 1\n---\nb: 2\n", "more than one document in the text"},
      {"--- 1\n--- 2\n", "more than one document in the text"},
  };
  for (const auto& c : cases) {
    auto r = kavora::spec::read_yaml(c.text);
    // The cut to 40 characters keeps the row of 300 brackets from filling the test output.
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(r.error().mark.has_value());
  }
  // 256 levels are allowed, and a tag is a level.
  const std::string ok = std::string(256, '[') + std::string(256, ']');
  EXPECT_TRUE(kavora::spec::read_yaml(ok).ok());
  auto tagged = kavora::spec::read_yaml("!t " + ok);
  // The tag adds one level to the 256 sequences, which makes 257.
  ASSERT_FALSE(tagged.ok());
  EXPECT_EQ(tagged.error().message, "nesting deeper than 256 levels");
  // An alias may not carry its anchor's depth past the limit either.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto via_alias =
      kavora::spec::read_yaml("- &d " + deep + "\n- " + std::string(100, '[') + "*d" + std::string(100, ']'));
  // The outer list, 100 brackets and the 200 levels behind the alias make 1+100+200 = 301. Neither
  // item reaches the limit as written, with 201 and 101 levels, so the depth of the anchored node
  // has to be added where the alias stands.
  ASSERT_FALSE(via_alias.ok());
  EXPECT_EQ(via_alias.error().message, "nesting deeper than 256 levels");
}

// Nine levels of twenty copies each: 5 * 10^12 values if expanded, about 1 KB of text.
std::string alias_bomb() {
  std::string s = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level names the one before it twenty times, so a1 stands for 20*10 = 200 scalars, a2 for
  // 4000 and a9 for 10*20^9, about 5.12*10^12.
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    s += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 20; ++k) s += (k ? ", " : "") + prev;
    s += "]\n";
  }
  return s;
}

// The count must be kept while aliases are resolved, since building the whole value first would
// need far too much memory. By scalars alone the million is passed inside a4: a3 holds 80000, and
// a4 would hold 1600000.
TEST(YamlLimits, AliasBombIsRefusedBeforeItExpands) {
  const std::string bomb = alias_bomb();
  // Keeps the text itself small, so that the refusal is due to the expansion and not to the length
  // of the input.
  EXPECT_LT(bomb.size(), 1200u);
  auto r = kavora::spec::read_yaml(bomb);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "more than 1000000 values after alias expansion");
  ASSERT_TRUE(r.error().mark.has_value());
  // One long string copied by many aliases runs into the text budget.
  std::string wide = "a: &s " + std::string(100000, 'y') + "\nb: [";
  // 200 copies of 100000 bytes are 20000000, over the budget of 16777216, which the 168th copy
  // passes. The number of values stays near 200, so the value limit cannot be what fails here.
  for (int i = 0; i < 200; ++i) wide += "*s, ";
  auto w = kavora::spec::read_yaml(wide + "]\n");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message, "aliases copy more than 16777216 bytes of text");
  // Aliases within the budget expand into copies.
  EXPECT_EQ(tree("a: &x [1, {b: 2}]\nc: *x\n"), Json::parse(R"({"a": [1, {"b": 2}], "c": [1, {"b": 2}]})"));
}

// Blank text, a lone comment and bare document markers all read as null and not as errors. The
// closing ... ends a document without starting a second one, so it does not set off the
// one-document rule.
TEST(YamlDocuments, EmptyTextIsNull) {
  for (const char* t : {"", "   \n", "# only a comment\n", "---\n", "--- \n...\n"}) EXPECT_TRUE(yaml(t).is_null()) << t;
  EXPECT_EQ(yaml("--- 5\n...\n"), YamlValue::uint(5));
}

// Error messages for duplicate and unsupported keys contain this form, so a change to it changes
// them too. Quotes inside strings are escaped, and infinity is written .inf here although the
// conversion error spells it inf.
TEST(YamlDebugForm, OneFixedForm) {
  EXPECT_EQ(kavora::spec::yaml_debug(yaml("{a: [1, -2, 1.5, .inf, ~, true, 'q\"'], !t b: !u }")),
            "Mapping {String(\"a\"): Sequence [Number(1), Number(-2), Number(1.5), Number(.inf), Null, Bool(true), "
            "String(\"q\\\"\")], TaggedValue { tag: !t, value: String(\"b\") }: TaggedValue { tag: !u, value: Null }}");
}

// A tag becomes a one-entry object under its name without the exclamation mark; a bare ! keeps it
// as the key. Scalar keys turn into text, so keys that differ in YAML can meet in JSON, and the
// later entry wins: {true: 1, 'true': 2} gives {"true": 2}.
TEST(TreeForm, Conversion) {
  struct Case {
    const char* text;
    const char* json;
  } cases[] = {
      {"!close", R"({"close": null})"},
      {"!sma {period: 3, source: !ema {period: 2}}", R"({"sma": {"period": 3, "source": {"ema": {"period": 2}}}})"},
      {"!param { key: SYMBOL, default: null, type: symbol }",
       R"({"param": {"default": null, "key": "SYMBOL", "type": "symbol"}})"},
      {"{true: 1, 'true': 2}", R"({"true": 2})"},
      {"{'true': 1, true: 2}", R"({"true": 2})"},
      {"{1: a, '1': b}", R"({"1": "b"})"},
      {"{.inf: a, -.inf: b, .nan: c, 1.5: d, 2.0: e, 1e20: f, -7: g, false: h}",
       R"({".inf": "a", "-.inf": "b", ".nan": "c", "1.5": "d", "2.0": "e", "1e20": "f", "-7": "g", "false": "h"})"},
      {"{b: 1, a: 2}", R"({"a": 2, "b": 1})"},
      {"!!x", nullptr},
      {"! {a: 1}", R"({"!": {"a": 1}})"},
  };
  for (const auto& c : cases) {
    // A null json pointer marks a row without an expected tree, and it has to be skipped before
    // Json::parse sees it.
    if (!c.json) continue;
    EXPECT_EQ(tree(c.text), Json::parse(c.json)) << c.text;
  }
  // JSON equality treats 3 and 3.0 as equal, so the number kinds are asked for one by one.
  const Json n = tree("[3, -3, 3.0, 18446744073709551615]");
  EXPECT_TRUE(n[0].is_number_unsigned());
  // is_number_integer is also true for unsigned numbers, hence the second condition.
  EXPECT_TRUE(n[1].is_number_integer() && !n[1].is_number_unsigned());
  EXPECT_TRUE(n[2].is_number_float());
  EXPECT_TRUE(n[3].is_number_unsigned());
  // The compact text shows what comparing trees would hide: keys in sorted order, the sign of
  // -0.0, and 3.0 kept apart from 3.
  EXPECT_EQ(kavora::json::compact(tree("{b: [3, 3.0], a: -0.0}")), R"({"a":-0.0,"b":[3,3.0]})");
}

// Infinity and NaN are refused as values but allowed as keys, where they turn into text such as
// ".inf". Null, sequence and tagged keys have no text form and are refused.
TEST(TreeForm, ConversionErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"a: .inf", "normalising YAML tags in L: non-finite number `inf` is not representable in JSON"},
      {"[-.inf]", "normalising YAML tags in L: non-finite number `-inf` is not representable in JSON"},
      {"!v .nan", "normalising YAML tags in L: non-finite number `NaN` is not representable in JSON"},
      {"{~: 1}", "normalising YAML tags in L: unsupported non-scalar mapping key: Null"},
      // The key fails before its value is converted.
      {"{? [1] : .inf}", "normalising YAML tags in L: unsupported non-scalar mapping key: Sequence [Number(1)]"},
      {"{!t k: 1}",
       "normalising YAML tags in L: unsupported non-scalar mapping key: TaggedValue { tag: !t, value: "
       "String(\"k\") }"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree_error(c.text), c.message) << c.text;
  auto r = input::parse_value_at("a: .inf", "L");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "normalising YAML tags in L");
  // The rendered line is made of two linked errors, the labelled context and its cause. The
  // pointer is checked before it is followed.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "non-finite number `inf` is not representable in JSON");
}

TEST(TreeForm, ReaderErrorsCarryLabelAndPlace) {
  const std::string e = tree_error("a: 1\nb: 2\nc: - d\n", "L");
  // The second dash-like entry sits on the third line at index 3, which renders as 3:4.
  EXPECT_EQ(e.rfind("L:3:4: ", 0), 0u) << e;
  const std::string e2 = tree_error("a: 1\nb: 2\n  c: [1, }", "L");
  // Only the line is pinned for this text; the column is left open.
  EXPECT_EQ(e2.rfind("L:3:", 0), 0u) << e2;
  // An error without a place: "label: message".
  const std::string e3 = tree_error(std::string("a: \xff\n"), "L");
  // The byte 0xff cannot occur in UTF-8. The blank straight after "L:" in the expected prefix
  // rules out a line number.
  EXPECT_EQ(e3.rfind("L: ", 0), 0u) << e3;
  EXPECT_EQ(input::yaml_parse_error({"m", kavora::spec::YamlMark{2, 4}}, "L").render(), "L:3:5: m");
  EXPECT_EQ(input::yaml_parse_error({"m", std::nullopt}, "L").render(), "L: m");
}

// A segment is an exclamation mark and a name followed by " > ", and splitting stops at the first
// part that is not one. In the first row the " > " before 0 therefore stays in the message, and !a
// without a separator is all message.
TEST(Trails, SplitAndReport) {
  struct Case {
    const char* text;
    std::vector<std::string> segments;
    const char* rest;
  } cases[] = {
      {"!sma > !ema > period must be > 0", {"!sma", "!ema"}, "period must be > 0"},
      {"!a b > x", {}, "!a b > x"},
      {"!a > ", {"!a"}, ""},
      {"! > x", {}, "! > x"},
      {"", {}, ""},
      {"plain message", {}, "plain message"},
      {"!gt > !bad tag > m", {"!gt"}, "!bad tag > m"},
      {"!x_1 > !y > ", {"!x_1", "!y"}, ""},
      {"!a", {}, "!a"},
  };
  for (const auto& c : cases) {
    auto t = diag::split_trail(c.text);
    std::vector<std::string> got(t.segments.begin(), t.segments.end());
    EXPECT_EQ(got, c.segments) << c.text;
    EXPECT_EQ(t.rest, c.rest) << c.text;
  }
  // The trail moves from before the message to a line of its own after it; without segments no
  // such line is added.
  EXPECT_EQ(diag::report("!gt > !ema > !sma > missing field `period`"),
            "missing field `period`\n  at: !gt > !ema > !sma");
  EXPECT_EQ(diag::report("no trail here"), "no trail here");
}

}  // namespace
