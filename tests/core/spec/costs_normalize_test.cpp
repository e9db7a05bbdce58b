/*
 * Runs JSON cost documents through normalize_cost_dict and compares the whole outcome. A leg
 * written as a single shorthand model is moved under `default`, the other accepted forms come back
 * unchanged, and a document with an unknown leg or model comes back as an error text. Both tests
 * are tables of input and expected text, so a new rule is covered by adding a row.
 */
#include <gtest/gtest.h>

#include "spec/costs/normalize.hpp"

namespace kavora::spec::costs {
namespace {

// The parse result is dereferenced unchecked, so the text passed in must be valid JSON.
Json parsed(const char* text) { return *json::parse(text); }

TEST(CostsNormalize, ShorthandLegsMoveUnderDefault) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {R"({"commission": {"percentage": {"rate": 0.001}}})",
       R"({"commission": {"default": {"percentage": {"rate": 0.001}}}})"},
      {R"({"spread": {"bps": {"bps": 2}}, "slippage": {"none": null}})",
       R"({"slippage": {"default": {"none": null}}, "spread": {"default": {"bps": {"bps": 2}}}})"},
      // Full forms, empty legs, several entries, a leg's own model that is no shorthand and non-objects pass as
      // written.
      {R"({"commission": {"default": {"fixed": {"amount": 1}}}})",
       R"({"commission": {"default": {"fixed": {"amount": 1}}}})"},
      {R"({"commission": {"percentage": {"rate": 0.1}, "by_symbol": {}}})",
       R"({"commission": {"percentage": {"rate": 0.1}, "by_symbol": {}}})"},
      {R"({"commission": {}})", R"({"commission": {}})"},
      {R"({"commission": {"fixed": {}, "max": {}}})", R"({"commission": {"fixed": {}, "max": {}}})"},
      {R"({"carry": {"funding": {}}})", R"({"carry": {"funding": {}}})"},
      {R"({"commission": "none"})", R"({"commission": "none"})"},
  };
  for (const Case& c : cases) {
    // A lone `percentage` goes under `default`, but beside `by_symbol` it stays where it is. Being
    // the only key is not enough either: `funding` under carry is left alone.
    auto r = normalize_cost_dict(parsed(c.in));
    // ASSERT ends the test on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(*r, parsed(c.out)) << c.in;
  }
}

TEST(CostsNormalize, Refusals) {
  struct Case {
    const char* in;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "TradingCostsConfig expects a dict mapping (e.g. {'commission': {'percentage': ...}})"},
      {"3", "TradingCostsConfig expects a dict mapping (e.g. {'commission': {'percentage': ...}})"},
      {R"({"meta": {}})", "TradingCostsConfig: unknown leg `meta` (expected commission/spread/slippage/carry)"},
      // The first unknown key in byte order is the one named.
      {R"({"zeta": 1, "commission": {}, "beta": 2})",
       "TradingCostsConfig: unknown leg `beta` (expected commission/spread/slippage/carry)"},
      // One key that is no model of the leg: what the leg takes.
      {R"({"carry": {"funding_rate": {}}})",
       "unknown carry model `funding_rate` — a carry leg is one model (`none`, `funding`, `annual`, `both`) or written "
       "in full (`default`, `by_symbol`, `by_interval`, `scoped`)"},
      {R"({"slippage": {"bogus": {"bps": 1}}})",
       "unknown slippage model `bogus` — a slippage leg is one model (`none`, `bps`, `volume_participation`) or "
       "written in full (`default`, `by_symbol`, `by_interval`, `scoped`)"},
  };
  for (const Case& c : cases) {
    auto r = normalize_cost_dict(parsed(c.in));
    ASSERT_FALSE(r) << c.in;
    // The full text is compared, so a change to the wording, or to the models listed or their
    // order, has to be made here too.
    EXPECT_EQ(r.error(), c.message);
  }
}

}  // namespace
}  // namespace kavora::spec::costs
