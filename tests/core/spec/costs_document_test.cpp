/*
 * Reads whole cost documents and checks which shapes are accepted, what is kept from them and how
 * refusals are worded. Most rows go through `read`, which parses the text to a JSON value and
 * hands that to `from_json`, while the last test gives the text straight to `from_text`. The two
 * entry points differ: a text can show repeated keys, its model bodies may be positional, and its
 * messages name the variant. The cases share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "costs_fixtures.hpp"

namespace kavora::spec::costs {
namespace {

using testing::error_of;
using testing::ErrorCase;
using testing::read;

constexpr const char* kLegList = "one of `default`, `by_symbol`, `by_interval`, `scoped`";

// An empty expected text means that the document reads. Null is accepted for `meta` and for a
// leg's `default`, both of which may be absent, but not for a leg itself or for a model under
// `by_symbol`.
TEST(CostsDocument, ReadingErrors) {
  const std::string leg_fields = kLegList;
  // A leg may also be an array holding its four fields in order, so a fifth element is refused by
  // length. A scoped entry has two length messages: two elements are too few for its three fields
  // and the message names the struct, while four are too many and it asks for fewer elements.
  const ErrorCase cases[] = {
      {"{}", ""},
      {R"({"commission": {}})", ""},
      {R"({"commission": {"default": null}})", ""},
      {R"({"commission": {"scoped": [["BTC", "1h", "none"]]}})", ""},
      {R"({"commission": [{"fixed": {"amount": 2}}]})", ""},
      {R"({"meta": null})", ""},
      {"null", "invalid type: null, expected struct CostConfig"},
      {"7", "invalid type: integer `7`, expected struct CostConfig"},
      {R"({"commission": null})", "invalid type: null, expected struct LegConfig"},
      {R"({"commission": "none"})", "invalid type: string \"none\", expected struct LegConfig"},
      {R"({"commission": {"model": "none"}})",
       "unknown field `model`, expected one of `default`, `by_symbol`, `by_interval`, `scoped`"},
      {R"({"scoped": []})",
       "unknown field `scoped`, expected one of `commission`, `spread`, `slippage`, `carry`, `meta`"},
      {R"({"commission": {"scoped": [{"symbol": "BTC", "freq": "1h"}]}})", "missing field `model`"},
      {R"({"commission": {"scoped": [{"symbol": "BTC"}]}})", "missing field `freq`"},
      {R"({"commission": {"by_symbol": {"BTC": null}}})", "invalid type: null, expected string or map"},
      {R"({"commission": {"scoped": {"symbol": "BTC"}}})", "invalid type: map, expected a sequence"},
      {R"({"commission": {"by_symbol": ["BTC"]}})", "invalid type: sequence, expected a map"},
      {R"({"commission": {"by_interval": 3}})", "invalid type: integer `3`, expected a map"},
      {R"({"commission": {"scoped": [["BTC", "1h"]]}})",
       "invalid length 2, expected struct ScopedEntry with 3 elements"},
      {R"({"commission": {"scoped": [["BTC", "1h", "none", 4]]}})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"commission": [null, {}, {}, [], 5]})", "invalid length 5, expected fewer elements in array"},
      {R"({"commission": {"scoped": [{"symbol": 7, "freq": "1h", "model": "none"}]}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"commission": {"scoped": [{"symbol": "B", "freq": "1h", "model": "none", "x": 1}]}})",
       "unknown field `x`, expected one of `symbol`, `freq`, `model`"},
      // Keys are read in ascending order: the commission leg fails first.
      {R"({"spread": {"model": 1}, "commission": {"symbol": 1}})",
       "unknown field `symbol`, expected one of `default`, `by_symbol`, `by_interval`, `scoped`"},
      {R"({"commission": {"default": {"fixed": {"amount": 1}, "none": null}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"commission": {"default": {}}})", "invalid value: map, expected map with a single key"},
      {R"({"commission": {"default": "fixed"}})", "invalid type: unit variant, expected struct variant"},
      {R"({"commission": {"default": {"fixed": null}}})", "invalid type: unit value, expected struct variant"},
      {R"({"commission": {"default": true}})", "invalid type: boolean `true`, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read(c.input)), c.want) << c.input;
}

TEST(CostsDocument, WhatIsKept) {
  const auto empty = read("{}");
  ASSERT_TRUE(empty);
  // Both members are optional, so one test of the two covers the case that neither was set.
  EXPECT_FALSE(empty->commission.default_model || empty->meta);
  EXPECT_TRUE(empty->carry.by_symbol.empty() && empty->carry.scoped.empty());

  const auto with_meta =
      read(R"({"commission": {"default": {"percentage": {"rate": 0.001}}}, "meta": {"version": 3}})");
  ASSERT_TRUE(with_meta);
  // `meta` comes back as the JSON that was written, with no field of it interpreted or refused.
  EXPECT_EQ(json::compact(*with_meta->meta), R"({"version":3})");

  // The first array element is the leg's default. The later fields may be left off the end.
  const auto positional = read(R"({"commission": [{"fixed": {"amount": 2}}]})");
  ASSERT_TRUE(positional && positional->commission.default_model);
  EXPECT_EQ(std::get<CommissionSpec::Fixed>(positional->commission.default_model->v).amount, 2.0);

  const auto keys = read(R"({"spread": {"by_symbol": {"btc": "none", "BTC": {"bps": {"bps": 1}}}}})");
  ASSERT_TRUE(keys);
  // Symbols are kept exactly as written, so `btc` and `BTC` are two entries and neither replaces
  // the other.
  EXPECT_EQ(keys->spread.by_symbol.size(), 2u);

  // An entry written as an array and one written as an object may stand in the same list. The
  // order of the list is kept, which the checks by index below rely on.
  const auto scoped = read(
      R"({"commission": {"scoped": [["BTC", "1h", "none"], {"symbol": "ETH", "freq": "1d", "model": {"fixed": {"amount": 1}}}]}})");
  ASSERT_TRUE(scoped);
  ASSERT_EQ(scoped->commission.scoped.size(), 2u);
  EXPECT_EQ(scoped->commission.scoped[0].symbol, "BTC");
  EXPECT_EQ(scoped->commission.scoped[1].freq, "1d");
}

TEST(CostsDocument, FromText) {
  const auto t = CostConfig::from_text("{}");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->commission.default_model || t->meta);
  // Text only: positional bodies, the variant named in body messages, repeated keys refused.
  const auto pos = CostConfig::from_text(R"({"slippage": {"default": {"bps": [10]}}})");
  ASSERT_TRUE(pos) << pos.error();
  const auto& b = std::get<SlippageSpec::Bps>(pos->slippage.default_model->v);
  EXPECT_EQ(b.bps, 10.0);
  EXPECT_FALSE(b.stop_multiplier);
  EXPECT_EQ(error_of(CostConfig::from_text(R"({"spread": {"default": {"bps": []}}})")),
            "invalid length 0, expected struct variant SpreadSpec::Bps with 1 element");
  // An empty array is reported against all three fields, although the object form requires just
  // `coefficient`.
  EXPECT_EQ(error_of(CostConfig::from_text(R"({"slippage": {"default": {"volume_participation": []}}})")),
            "invalid length 0, expected struct variant SlippageSpec::VolumeParticipation with 3 elements");
  // The message ends with the full name `CommissionSpec::Fixed`. Read from a JSON value, the same
  // mistake ends with "expected struct variant".
  EXPECT_EQ(error_of(CostConfig::from_text(R"({"commission": {"default": {"fixed": 1}}})")),
            "invalid type: integer `1`, expected struct variant CommissionSpec::Fixed");
  EXPECT_EQ(error_of(CostConfig::from_text(R"({"carry": {"default": {"both": "x"}}})")),
            "invalid type: string \"x\", expected struct variant CarrySpec::Both");
  // A repeated key can be seen only while the text is read, since a parsed object holds one value
  // per key.
  EXPECT_EQ(error_of(CostConfig::from_text(R"({"meta": 1, "meta": 2})")), "duplicate field `meta`");
  // Text that is not valid JSON gives a failed result, not an exception.
  EXPECT_FALSE(CostConfig::from_text("{"));
}

}  // namespace
}  // namespace kavora::spec::costs
