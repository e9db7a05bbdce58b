#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fixtures.hpp"
#include "indicators/leaves/get.hpp"
#include "node_harness.hpp"

namespace kavora::testing {
namespace {

using indicators::GetBool;
using indicators::GetReal;
using indicators::GetStr;
using market::OverlayType;
using market::OverlayValue;
using market::SchemaPtr;

SchemaPtr make_schema() {
  market::SchemaBuilder b;
  b.add_typed("funding", OverlayType::Real);
  b.add_typed("halted", OverlayType::Bool);
  b.add_typed("label", OverlayType::Str);
  b.add_typed("oi", OverlayType::Real);
  return std::move(b).finish();
}

market::Atom row(const SchemaPtr& s, std::vector<market::OverlaySlot> slots, bool with_candle = true) {
  return atom(with_candle ? std::optional(flat_candle(1.0)) : std::nullopt, 0,
              market::OverlayInfo(s, std::move(slots)));
}
market::Atom full_row(const SchemaPtr& s, double funding, bool halted, const char* label, double oi = 1.0) {
  return row(s, {OverlayValue(funding), OverlayValue(halted), OverlayValue::str(label), OverlayValue(oi)});
}

TEST(Get, Resolve) {
  const auto s = make_schema();
  auto ok = indicators::get::resolve(*s, "oi", OverlayType::Real);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3u);

  auto unknown = indicators::get::resolve(*s, "Funding", OverlayType::Real);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, indicators::GetError::Kind::UnknownKey);
  EXPECT_EQ(unknown.error().message(), "unknown overlay key: Funding");

  auto mismatch = indicators::get::resolve(*s, "halted", OverlayType::Real);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "overlay column \"halted\" has type Bool, expected Real");

  market::SchemaBuilder b;
  b.add_typed("a\"b\\c\n", OverlayType::Str);
  auto odd = indicators::get::resolve(*std::move(b).finish(), "a\"b\\c\n", OverlayType::Bool);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message(), "overlay column \"a\\\"b\\\\c\\n\" has type Str, expected Bool");
}

TEST(Get, OfStopsOnAnUnresolvableKey) {
  const auto s = make_schema();
  try {
    GetReal<>::of(indicators::Identity<market::Atom>{}, s, "missing");
    FAIL() << "no stop";
  } catch (const Stop& e) {
    EXPECT_STREQ(e.what(), "unknown overlay key: missing");
  }
  EXPECT_THROW(GetStr<>::of(indicators::Identity<market::Atom>{}, s, "funding"), Stop);
  EXPECT_EQ(GetBool<>::of(indicators::Identity<market::Atom>{}, s, "halted").index(), 1u);
}

TEST(Get, ReadsOnlyRowsOfItsOwnSchemaObject) {
  const auto first = make_schema();
  const auto twin = make_schema();  // the same columns, another object
  auto getter = GetReal<>::of(indicators::Identity<market::Atom>{}, first, "funding");
  EXPECT_EQ(getter.update(full_row(first, 0.5, false, "x")), 0.5);
  EXPECT_FALSE(getter.update(full_row(twin, 0.25, false, "x")).has_value());
  EXPECT_FALSE(getter.is_ready());
  // A copy of a row shares its schema object.
  const market::Atom r = full_row(first, 0.75, false, "x");
  const market::Atom copy = r;
  EXPECT_EQ(getter.update(copy), 0.75);
  // A bare bar (a candle lifted to an atom) has no overlays.
  EXPECT_FALSE(getter.update(market::Atom::of_candle(flat_candle(1.0))).has_value());
}

TEST(Get, SlotsThatGiveNothing) {
  const auto s = make_schema();
  const double inf = std::numeric_limits<double>::infinity();
  auto getter = GetReal<>::of(indicators::Identity<market::Atom>{}, s, "funding");
  struct Row {
    market::Atom a;
    std::optional<double> want;
  };
  const std::vector<Row> rows = {
      {full_row(s, 0.5, true, "a"), 0.5},
      {full_row(s, std::numeric_limits<double>::quiet_NaN(), true, "a"), std::nullopt},
      {full_row(s, inf, true, "a"), std::nullopt},
      {full_row(s, -inf, true, "a"), std::nullopt},
      {full_row(s, -0.125, true, "a"), -0.125},
      {row(s, {std::nullopt, OverlayValue(true), std::nullopt, std::nullopt}), std::nullopt},  // warming column
      {row(s, {OverlayValue(2.0), std::nullopt, std::nullopt, std::nullopt}, false), 2.0},     // no candle
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(getter.update(rows[i].a), rows[i].want) << i;
    EXPECT_EQ(getter.is_ready(), rows[i].want.has_value()) << i;
  }
}

TEST(Get, BoolAndStrColumns) {
  const auto s = make_schema();
  auto halted = GetBool<>::of(indicators::Identity<market::Atom>{}, s, "halted");
  auto label = GetStr<>::of(indicators::Identity<market::Atom>{}, s, "label");
  EXPECT_EQ(halted.update(full_row(s, 0, true, "up")), true);
  EXPECT_EQ(halted.update(full_row(s, 0, false, "up")), false);

  const market::Atom r = full_row(s, 0, false, "down");
  const auto got = label.update(r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, "down");
  // The string is shared with the row, never copied.
  EXPECT_EQ(got->get(), r.overlays->slot(2)->value().str()->get());
  EXPECT_EQ(label.value()->get(), got->get());

  auto flat_chain = runtime::erase(GetBool<>::of(indicators::Identity<market::Atom>{}, s, "halted"));
  const std::vector<market::Atom> in = {full_row(s, 0, true, "a"), full_row(s, 0, false, "a"), time_atom(0)};
  std::vector<double> flat(3);
  flat_chain.update_slice_flat(in, flat);
  EXPECT_EQ(flat[0], 1.0);
  EXPECT_EQ(flat[1], 0.0);
  EXPECT_TRUE(std::isnan(flat[2]));
}

TEST(Get, CountsAndSavedState) {
  const auto s = make_schema();
  auto getter = GetReal<>::of(indicators::Identity<market::Atom>{}, s, "oi");
  EXPECT_EQ(getter.warm_up_bars(), 1u);
  EXPECT_EQ(getter.unstable_bars(), 0u);
  EXPECT_EQ(getter.stable_bars(), 1u);
  EXPECT_EQ(json::compact(getter.save_state()), R"({"index":3,"source":null})");

  auto boxed = GetStr<indicators::SnapAtomChain>::of(delayed_snap(4, 2), s, "label");
  EXPECT_EQ(boxed.warm_up_bars(), 4u);
  EXPECT_EQ(boxed.stable_bars(), 6u);
  EXPECT_EQ(json::compact(boxed.save_state()), R"({"index":2,"source":{"seen":0}})");
}

TEST(Get, LoadChecksTheIndex) {
  const auto s = make_schema();
  auto getter = GetReal<>::of(indicators::Identity<market::Atom>{}, s, "oi");  // index 3
  getter.update(full_row(s, 0, false, "a", 9.0));

  for (const char* ok : {"{}", R"({"index":null})", R"({"index":3})", R"({"index":3,"source":[1]})"})
    EXPECT_TRUE(getter.load_state(parse_json(ok)).ok()) << ok;
  EXPECT_TRUE(getter.load_state(Json::object({{"index", Json(std::int64_t{3})}})).ok());
  EXPECT_EQ(getter.value(), 9.0);  // untouched

  struct Bad {
    const char* doc;
    const char* saved;
  };
  for (const Bad& b : {Bad{R"({"index":2})", "2"}, Bad{R"({"index":3.0})", "3.0"}, Bad{R"({"index":"3"})", "\"3\""},
                       Bad{R"({"index":-3})", "-3"}}) {
    auto r = getter.load_state(parse_json(b.doc));
    ASSERT_FALSE(r.ok()) << b.doc;
    EXPECT_EQ(r.error(), std::string("field `index`: state was saved with ") + b.saved +
                             " but this run is configured with 3 — resuming continues the same strategy, so the "
                             "document must not have changed");
  }
  auto arr = getter.load_state(parse_json("[1,2]"));
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error(), "expected a state object, got [1,2]");

  // The index is checked before the source loads; the source's failure is prefixed.
  auto boxed = GetBool<indicators::AtomAtomChain>::of(delayed_atom(1), s, "halted");
  auto both = boxed.load_state(parse_json(R"({"index":0,"source":null})"));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().rfind("field `index`: state was saved with 0 ", 0), 0u) << both.error();
  auto src = boxed.load_state(parse_json(R"({"index":1})"));
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error(), "field `source` > expected a state object, got null");
  EXPECT_TRUE(boxed.load_state(parse_json(R"({"index":1,"source":{"seen":2}})")).ok());
  EXPECT_EQ(boxed.source()->save_state()["seen"], 2);
}

TEST(Get, BatchStopsAtTheShorterSide) {
  const auto s = make_schema();
  auto chain = runtime::erase(GetReal<>::of(indicators::Identity<market::Atom>{}, s, "funding"));
  std::vector<market::Atom> in;
  for (int i = 0; i < 5; ++i) in.push_back(full_row(s, i * 0.5, false, "a"));
  std::vector<std::optional<double>> out(3);
  chain.update_slice(in, out);
  EXPECT_EQ(out[2], 1.0);
  EXPECT_EQ(chain.value(), 1.0);
}

TEST(Get, Harness) {
  const auto s = make_schema();
  const auto twin = make_schema();
  std::vector<market::Atom> atoms;
  std::vector<snapshot::Snapshot> bars;
  for (int i = 0; i < 16; ++i) {
    const auto& schema = i % 5 == 3 ? twin : s;
    market::Atom a = i % 4 == 1
                         ? row(schema, {OverlayValue(std::nan("")), std::nullopt, std::nullopt, OverlayValue(1.0)})
                         : full_row(schema, i * 0.25, i % 2 == 0, i % 3 == 0 ? "a" : "b");
    atoms.push_back(a);
    bars.push_back(bar({{{"BTC", "1h"}, a}, {{"ETH", "1h"}, atom(flat_candle(i))}}));
  }
  HarnessOptions gaps;
  gaps.check_first_value = false;
  const auto identity = [] { return indicators::Identity<market::Atom>{}; };
  check_node([&] { return GetReal<>::of(identity(), s, "funding"); }, atoms);
  check_node([&] { return GetBool<>::of(identity(), s, "halted"); }, atoms);
  check_node([&] { return GetStr<>::of(identity(), s, "label"); }, atoms);
  check_node([&] { return GetReal<indicators::AtomAtomChain>::of(delayed_atom(3), s, "oi"); }, atoms);
  check_node([&] { return GetReal<indicators::SnapAtomChain>::of(pick_chain(sel("BTC")), s, "funding"); }, bars);
  check_node([&] { return GetBool<indicators::SnapAtomChain>::of(pick_chain(sel("BTC")), s, "halted"); }, bars);
  check_node([&] { return GetStr<indicators::SnapAtomChain>::of(delayed_snap(2), s, "label"); }, bars, gaps);
}

}  // namespace
}  // namespace kavora::testing
