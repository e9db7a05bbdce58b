// Expression templates: checked when their document is read, with every
// slot standing in as a hole, and built per asset from the driver's
// bindings.
#include <gtest/gtest.h>

#include <string>

#include "spec/template/spec_template.hpp"
#include "spec/text/input.hpp"
#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"

namespace kavora::spec {
namespace {

Json template_tree(std::string_view text) {
  auto t = input::parse_value_at(text, "test");
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().render());
  return t.ok() ? std::move(*t) : Json();
}

// "ok" or the refusal.
std::string check_text(std::string_view text) {
  auto r = SpecTemplate::checked(template_tree(text));
  return r ? "ok" : r.error();
}

TEST(SpecTemplates, CheckedWhenRead) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"!sma {period: !slot N}", "ok"},
      {"!sma {period: !slot 3, source: !close {source: !pick {symbol: !slot SYM}}}", "ok"},
      {"!gt {lhs: !close {source: !pick {symbol: !slot SYM}}, rhs: !slot LEVEL}", "ok"},
      {"!smaa {period: 3}", "!smaa > unknown variant `smaa`, expected one of"},
      {"!gt {lhs: !close, rhs: !has_column {name: x}}",
       "!gt's `rhs` expects a Real source, but !has_column produces Bool"},
      // A real error whose text merely contains a sentinel is still an error.
      {"!sma {period: 3, __kavora_slot_hole__x: 1}", "!sma > unknown field `__kavora_slot_hole__x`"},
  };
  for (const Case& c : cases) {
    const std::string got = check_text(c.text);
    EXPECT_TRUE(got.starts_with(c.want)) << c.text << ": " << got;
    EXPECT_FALSE(undefined::CHECK_MODE);
    EXPECT_TRUE(undefined::take_observations().empty());
  }
}

TEST(SpecTemplates, FailureRaisedAtAHoleIsIgnored) {
  // The body of !sma is a hole standing for the whole struct: the walk over
  // no pairs misses `period`, which is not raised at the hole itself.
  EXPECT_EQ(check_text("{sma: !slot B}"), "!sma > missing field `period`");
  EXPECT_EQ(check_text("!all [!slot X, !gt {lhs: !close {}, rhs: 1}]"), "ok");
  // A hole that a reader refuses outright: the failure is the hole's.
  EXPECT_EQ(check_text("!value [1, !slot X]"), "ok");
  EXPECT_EQ(check_text("{equal_weight: !slot N}"), "ok");
  EXPECT_EQ(check_text("!value [1, {a: 1}]"),
            "!value > !value list element 1: expected number, got Mapping {String(\"a\"): Number(1)}");
}

TEST(SpecTemplates, Build) {
  struct Case {
    const char* text;
    const char* bindings;
    const char* want;
  };
  const Case cases[] = {
      {"!sma {period: !slot {key: N, default: 14, type: integer}}", "{}",
       "Sma { period: 14, source: Close { source: None } }"},
      {"!sma {period: !slot N}", "{N: 5}", "Sma { period: 5, source: Close { source: None } }"},
      {"!sma {period: !slot N}", "{}",
       "error: slot `N` was not supplied by the driver (add a `default:` to make it optional)"},
      {"!sma {period: !slot 3}", "{}", "error: `slot` expects a key name or a `{ key: NAME }` object"},
      {"!sma {period: !slot {key: N, type: integer}}", "{N: BTC}", "error: slot `N` is declared `integer`"},
      {"!close {source: !pick {symbol: !slot SYM}}", "{SYM: ETH}",
       "Close { source: Some(Pick { symbol: Some(SymbolName(\"ETH\")), freq: None, stream: None }) }"},
  };
  for (const Case& c : cases) {
    auto t = SpecTemplate::checked(template_tree(c.text));
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error();
    params::ParamMap bindings;
    const Json given = template_tree(c.bindings);
    for (auto it = given.begin(); it != given.end(); ++it) bindings.emplace(it.key(), it.value());
    auto n = t->build(bindings);
    const std::string got = n ? n->debug() : "error: " + n.error();
    EXPECT_TRUE(got.starts_with(c.want)) << c.text << ": " << got;
    EXPECT_EQ(t->tree(), template_tree(c.text));  // the template is unchanged
  }
}

TEST(SpecTemplates, InsideACheckPassTheRecordsStay) {
  (void)undefined::take_observations();
  {
    const undefined::CheckModeScope pass;
    auto tree = template_tree("!sma {period: !slot N, source: !close {source: !pick {symbol: S}}}");
    tree["sma"]["period"] = undefined::sentinel("P");  // an unbound !param of the enclosing document
    ASSERT_TRUE(SpecTemplate::checked(std::move(tree)).ok());
    EXPECT_TRUE(undefined::CHECK_MODE);
    auto holes = undefined::take_observations();
    ASSERT_EQ(holes.size(), 1u);
    EXPECT_EQ(holes[0].name, "P");
  }
  ASSERT_TRUE(SpecTemplate::checked(template_tree("!sma {period: !slot N}")).ok());
  EXPECT_FALSE(undefined::CHECK_MODE);
  EXPECT_TRUE(undefined::take_observations().empty());
}

TEST(SpecTemplates, SlotHoles) {
  const Json holed = slots::substitute_for_check(
      template_tree("[!slot A, !slot {key: B, default: 1}, !slot {default: 1}, !slot 3, {param: X}]"));
  EXPECT_EQ(holed, Json::parse(R"([{"__kavora_slot_hole__": "A"}, {"__kavora_slot_hole__": "B"},
      {"__kavora_slot_hole__": "slot"}, {"__kavora_slot_hole__": "slot"}, {"param": "X"}])"));
}

}  // namespace
}  // namespace kavora::spec
