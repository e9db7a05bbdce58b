/*
 * Checks which models a cost document yields for a symbol and an optional interval. Each document
 * is read from JSON, then resolve returns a bundle of commission, spread, slippage and carry
 * models. The tests recognise the chosen entry by the fee it charges or by the dynamic type of the
 * model. The order they pin is a scoped match, then by_symbol, then by_interval, then the default,
 * and a frictionless model when nothing applies.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "costs_fixtures.hpp"

namespace kavora::spec::costs {
namespace {

using testing::read;

// The flat fee the resolved commission charges (0 for none).
double fee(const CostConfig& c, const char* symbol, std::optional<std::string_view> interval) {
  // With these arguments a percentage rate of 0.001 gives a fee of 1 and 0.002 gives 2, so
  // percentage entries can be told apart just like fixed ones.
  return c.resolve(symbol, interval).commission->commission(1000.0, 1.0);
}

TEST(CostsResolve, Precedence) {
  // Each entry has its own amount, so the fee alone tells which one was picked.
  const auto scoped = read(R"({"commission": {
      "scoped": [{"symbol": "BTC", "freq": "1h", "model": {"fixed": {"amount": 1}}},
                 {"symbol": "BTC", "freq": "1h", "model": {"fixed": {"amount": 2}}},
                 {"symbol": "ETH", "freq": "4h", "model": {"fixed": {"amount": 3}}}],
      "by_symbol": {"BTC": {"fixed": {"amount": 5}}},
      "by_interval": {"1h": {"fixed": {"amount": 7}}},
      "default": {"fixed": {"amount": 9}}}})");
  // A scoped entry may also be written as an array of symbol, interval and model.
  const auto only_scoped = read(R"({"commission": {"scoped": [["BTC", "1h", {"fixed": {"amount": 2}}]]}})");
  const auto none_override =
      read(R"({"commission": {"default": {"fixed": {"amount": 1}}, "by_symbol": {"BTC": "none"}}})");
  const auto sym_vs_interval = read(R"({"commission": {"by_symbol": {"BTC": {"percentage": {"rate": 0.001}}},
                                                        "by_interval": {"1d": {"percentage": {"rate": 0.002}}}}})");
  // Has to come before the table, which dereferences all four documents.
  ASSERT_TRUE(scoped && only_scoped && none_override && sym_vs_interval);
  struct Case {
    const CostConfig* doc;
    const char* symbol;
    std::optional<std::string_view> interval;
    double want;
  };
  const Case cases[] = {
      {&*scoped, "BTC", "1h", 2},  // the later scoped entry wins
      {&*scoped, "BTC", "4h", 5},  // a scoped entry must match both
      {&*scoped, "BTC", std::nullopt, 5},
      {&*scoped, "ETH", "4h", 3},
      {&*scoped, "ETH", "1h", 7},          // by_interval before the default
      {&*scoped, "ETH", std::nullopt, 9},  // no interval: by_interval not consulted
      {&*scoped, "SOL", "1d", 9},
      {&*scoped, "BTC", "1H", 5},  // bytes compared: no case folding
      {&*scoped, "btc", "1h", 7},
      {&*only_scoped, "BTC", "1h", 2},
      {&*only_scoped, "BTC", std::nullopt, 0},
      {&*only_scoped, "BTC", "1H", 0},
      {&*only_scoped, "btc", "1h", 0},
      {&*none_override, "BTC", std::nullopt, 0},  // an override of none counts
      {&*none_override, "ETH", std::nullopt, 1},
      {&*sym_vs_interval, "BTC", "1d", 1},
      {&*sym_vs_interval, "ETH", "1d", 2},
      {&*sym_vs_interval, "ETH", std::nullopt, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fee(*c.doc, c.symbol, c.interval), c.want) << c.symbol << " " << c.interval.value_or("-");
}

TEST(CostsResolve, EmptyDocumentIsFrictionless) {
  const auto empty = read("{}");
  ASSERT_TRUE(empty);
  // The fallback must be the same with and without an interval, so both are tried.
  for (std::optional<std::string_view> iv :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"1h"}}) {
    const auto b = empty->resolve("BTC", iv);
    EXPECT_NE(dynamic_cast<const wallet::NoCommission*>(b.commission.get()), nullptr);
    EXPECT_NE(dynamic_cast<const wallet::NoSpread*>(b.spread.get()), nullptr);
    EXPECT_NE(dynamic_cast<const wallet::NoSlippage*>(b.slippage.get()), nullptr);
    EXPECT_NE(dynamic_cast<const wallet::NoCarry*>(b.carry.get()), nullptr);
  }
}

TEST(CostsResolve, EveryLegFollowsTheSamePrecedence) {
  const auto doc = read(R"({
      "spread": {"default": {"bps": {"bps": 1}}, "scoped": [["BTC", "1h", {"absolute": {"amount": 0.5}}]]},
      "slippage": {"by_symbol": {"BTC": {"bps": {"bps": 5}}}},
      "carry": {"by_interval": {"1d": {"annual": {"rate": 0.05}}}, "by_symbol": {"ETH": "none"}}})");
  ASSERT_TRUE(doc);
  const auto a = doc->resolve("BTC", "1h");
  EXPECT_NE(dynamic_cast<const wallet::FixedAbsoluteSpread*>(a.spread.get()), nullptr);
  const auto* slip = dynamic_cast<const wallet::FixedBpsSlippage*>(a.slippage.get());
  // slip points into the bundle a, which therefore has to stay alive while the fields below are
  // read.
  ASSERT_NE(slip, nullptr);
  EXPECT_EQ(slip->bps, 5.0);
  // The document sets no stop multiplier; 1.5 is what the model gets when it is left out.
  EXPECT_EQ(slip->stop_multiplier, 1.5);
  // Without an interval the scoped entry cannot match, so the default bps spread is used.
  EXPECT_NE(dynamic_cast<const wallet::FixedBpsSpread*>(doc->resolve("BTC", std::nullopt).spread.get()), nullptr);
  EXPECT_NE(dynamic_cast<const wallet::AnnualRate*>(doc->resolve("SOL", "1d").carry.get()), nullptr);
  // The by_symbol `none` beats the by_interval rate for 1d: an explicit none ends the search
  // instead of falling through.
  EXPECT_NE(dynamic_cast<const wallet::NoCarry*>(doc->resolve("ETH", "1d").carry.get()), nullptr);
  EXPECT_NE(dynamic_cast<const wallet::NoCarry*>(doc->resolve("SOL", std::nullopt).carry.get()), nullptr);
}

TEST(CostsResolve, BundlesShareNothing) {
  const auto doc = read(R"({"carry": {"default": {"funding": {"column": "fr"}}}})");
  ASSERT_TRUE(doc);
  auto a = doc->resolve("BTC", std::nullopt);
  auto b = doc->resolve("BTC", std::nullopt);
  // Both bundles are still alive here, so different addresses prove separate objects; a freed
  // address could have been reused.
  EXPECT_NE(a.carry.get(), b.carry.get());
  EXPECT_EQ(a.carry->column(), b.carry->column());
  EXPECT_EQ(a.carry->carry({std::nullopt, 0.01, 1.0, 10.0}), b.carry->carry({std::nullopt, 0.01, 1.0, 10.0}));
}

}  // namespace
}  // namespace kavora::spec::costs
