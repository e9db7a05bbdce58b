/*
 * Checks the cost models one leg at a time: how a model is read, and what the object built from it
 * charges. `expect_errors` places a model as the default of a leg and compares the reading error,
 * while `costs_of` reads the same way and resolves the document into wallet costs. The tests then
 * compare fees, half spreads, fill prices and carry charges with figures that can be worked out by
 * hand. The helpers keep no state, so the order of the tests does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "costs_fixtures.hpp"

namespace kavora::spec::costs {
namespace {

using testing::error_of;
using testing::ErrorCase;
using testing::read_model;

// The last number is the volume. At 10000, an order of 100 units takes part with 0.01 of the bar,
// which the slippage rows below build on.
const market::Candle kBar{100.0, 101.0, 99.0, 100.0, 10000.0};

// The model a leg's default builds (resolved for any symbol).
wallet::TradingCosts costs_of(const std::string& leg, const std::string& model) {
  // A model that does not read marks the test as failed and gives frictionless costs, so the
  // failed result is never opened.
  const auto c = read_model(leg, model);
  EXPECT_TRUE(c) << model << ": " << error_of(c);
  // Only the leg's default is set in this document, so the symbol `X` and the absent frequency
  // cannot select anything else.
  return c ? c->resolve("X", std::nullopt) : wallet::TradingCosts::frictionless();
}

// Each failure message carries the leg and the input, because one call runs many rows and the line
// number alone would not tell them apart.
void expect_errors(const std::string& leg, std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(error_of(read_model(leg, c.input)), c.want) << leg << ": " << c.input;
}

TEST(CommissionModels, ReadingErrors) {
  const char* unknown =
      "unknown variant `{}`, expected one of `none`, `fixed`, `percentage`, `per_unit`, `composite`, `max`";
  // The pattern is a runtime value, so it has to be wrapped in `fmt::runtime`, as `fmt` otherwise
  // checks the format string at compile time.
  auto unknown_of = [&](const char* name) { return fmt::format(fmt::runtime(unknown), name); };
  // These strings must live until `expect_errors` returns, since the rows hold pointers into them.
  const std::string fixed_ = unknown_of("Fixed"), flat_ = unknown_of("flat"), bps_ = unknown_of("bps");
  // `none` takes no body: the bare word and a null are accepted, but an empty map is refused.
  // Variant names are case-sensitive, so `Fixed` is unknown, and so is `bps`, which belongs to
  // other legs. An error inside a part comes out without its position, as with the missing
  // `amount` in a composite.
  expect_errors(
      "commission",
      {
          {R"("none")", ""},
          {R"({"none": null})", ""},
          {R"({"composite": {"parts": []}})", ""},
          {R"({"composite": {"parts": [{"max": {"lhs": {"composite": {"parts": ["none"]}}, "rhs": "none"}}, {"per_unit": {"rate": 1}}]}})",
           ""},
          {R"({"none": {}})", "invalid type: map, expected unit"},
          {R"("fixed")", "invalid type: unit variant, expected struct variant"},
          {R"({"fixed": 1})", "invalid type: integer `1`, expected struct variant"},
          {R"({"fixed": [1]})", "invalid type: sequence, expected struct variant"},
          {R"({"fixed": {}})", "missing field `amount`"},
          {R"({"fixed": {"rate": 1}})", "unknown field `rate`, expected `amount`"},
          {R"({"percentage": {"rate": "0.001"}})", "invalid type: string \"0.001\", expected f64"},
          {R"({"percentage": {"rate": null}})", "invalid type: null, expected f64"},
          {R"({"per_unit": {}})", "missing field `rate`"},
          {R"({"composite": {}})", "missing field `parts`"},
          {R"({"composite": {"parts": {"fixed": {"amount": 1}}}})", "invalid type: map, expected a sequence"},
          {R"({"max": {"lhs": "none"}})", "missing field `rhs`"},
          {R"({"max": {}})", "missing field `lhs`"},
          {R"({"max": {"lhs": "none", "mid": "none", "rhs": "none"}})", "unknown field `mid`, expected `lhs` or `rhs`"},
          {R"({"composite": {"parts": ["none", {"fixed": {}}]}})", "missing field `amount`"},
          {R"("Fixed")", fixed_.c_str()},
          {R"("flat")", flat_.c_str()},
          {R"({"bps": {"bps": 1}})", bps_.c_str()},
      });
}

TEST(CommissionModels, NestingIsBounded) {
  // A depth of 1 is the bare fixed fee, and each turn of the loop wraps it once. `nested(64)` is
  // therefore 63 composites around one fee.
  auto nested = [](int depth) {
    std::string s = R"({"fixed": {"amount": 1}})";
    for (int i = 1; i < depth; ++i) s = R"({"composite": {"parts": [)" + s + "]}}";
    return s;
  };
  // The limit itself is accepted and the innermost plain model counts as a level, so 64 reads and
  // 65 does not.
  EXPECT_EQ(error_of(read_model("commission", nested(64))), "");
  EXPECT_EQ(error_of(read_model("commission", nested(65))), "commission models nest deeper than 64 levels");
  // A hostile depth is refused, not a stack overflow. Text that deep is
  // refused by the parser already; a tree built by a caller reaches the reader.
  Json deep = "none";
  // Each level takes the tree built so far by move and wraps it as the left side of a `max`. With
  // 500 levels it is far beyond the limit, and it shows that `max` counts towards the depth just
  // as `composite` does.
  for (int i = 0; i < 500; ++i) {
    Json level = Json::object();
    level["max"] = Json{{"lhs", std::move(deep)}, {"rhs", "none"}};
    deep = std::move(level);
  }
  Json doc = Json::object();
  doc["commission"]["default"] = std::move(deep);
  EXPECT_EQ(error_of(CostConfig::from_json(doc)), "commission models nest deeper than 64 levels");
}

TEST(CommissionModels, Fees) {
  struct Case {
    const char* model;
    double notional, units, fee;
  };
  // Fees depend on size and not on direction: a notional of -10000 at 0.001 costs 10, like +10000.
  // A composite adds its parts, so 1 + 5000 * 0.001 gives 6. A `max` takes the larger side: at 500
  // the percentage is 0.5 and the fixed 1 applies, at 5000 it is 5. The last row adds 50 * 0.01 to
  // that 5 and gives 5.5.
  const Case cases[] = {
      {R"("none")", 1000, 10, 0},
      {R"({"percentage": {"rate": 0.001}})", 10000, 100, 10},
      {R"({"percentage": {"rate": 0.001}})", -10000, -100, 10},
      {R"({"fixed": {"amount": 2}})", 5, 1, 2},
      {R"({"fixed": {"amount": 2}})", 1e9, 1e6, 2},
      {R"({"per_unit": {"rate": 0.005}})", 3000, 300, 1.5},
      {R"({"per_unit": {"rate": 0.005}})", -3000, -300, 1.5},
      {R"({"composite": {"parts": [{"fixed": {"amount": 1}}, {"percentage": {"rate": 0.001}}]}})", 5000, 50, 6},
      {R"({"composite": {"parts": []}})", 5000, 50, 0},
      {R"({"max": {"lhs": {"fixed": {"amount": 1}}, "rhs": {"percentage": {"rate": 0.001}}}})", 500, 5, 1},
      {R"({"max": {"lhs": {"fixed": {"amount": 1}}, "rhs": {"percentage": {"rate": 0.001}}}})", 5000, 50, 5},
      {R"({"composite": {"parts": [{"max": {"lhs": {"fixed": {"amount": 1}}, "rhs": {"percentage": {"rate": 0.001}}}}, {"per_unit": {"rate": 0.01}}]}})",
       5000, 50, 5.5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(costs_of("commission", c.model).commission->commission(c.notional, c.units), c.fee) << c.model;
  const auto fixed = costs_of("commission", R"({"fixed": {"amount": 2}})");
  // The fee alone would not show which class was built, so the type is checked as well.
  ASSERT_NE(dynamic_cast<wallet::FixedCommission*>(fixed.commission.get()), nullptr);
}

TEST(SpreadModels, ReadingAndHalfSpread) {
  expect_errors("spread",
                {
                    {R"({"none": {}})", "invalid type: map, expected unit"},
                    {R"({"none": 0})", "invalid type: integer `0`, expected unit"},
                    {R"("bps")", "invalid type: unit variant, expected struct variant"},
                    {R"("absolute")", "invalid type: unit variant, expected struct variant"},
                    {R"({"bps": [5]})", "invalid type: sequence, expected struct variant"},
                    {R"({"bps": 5})", "invalid type: integer `5`, expected struct variant"},
                    {R"({"bps": {}})", "missing field `bps`"},
                    {R"({"absolute": {}})", "missing field `amount`"},
                    {R"({"absolute": {"bps": 1}})", "unknown field `bps`, expected `amount`"},
                    {R"({"bps": {"bps": "5"}})", "invalid type: string \"5\", expected f64"},
                    {R"({"bps": {"bps": null}})", "invalid type: null, expected f64"},
                    {R"({"bps": {"amount": 1, "bps": 2}})", "unknown field `amount`, expected `bps`"},
                    {R"({})", "invalid value: map, expected map with a single key"},
                    {R"({"bps": {"bps": 1}, "none": null})", "invalid value: map, expected map with a single key"},
                    {"5", "invalid type: integer `5`, expected string or map"},
                    {"2.5", "invalid type: floating point `2.5`, expected string or map"},
                    {"[]", "invalid type: sequence, expected string or map"},
                    {R"("BPS")", "unknown variant `BPS`, expected one of `none`, `bps`, `absolute`"},
                    {R"("fixed")", "unknown variant `fixed`, expected one of `none`, `bps`, `absolute`"},
                });
  struct Case {
    const char* model;
    double price, half;
  };
  // The document gives the full spread and the model returns half of it. 5 bps of 100 is 0.05, so
  // the half is 0.025. An absolute spread of 0.02 gives 0.01 at a price of 100 and of 5000 alike,
  // since it does not scale with the price.
  const Case cases[] = {
      {R"("none")", 100, 0},
      {R"({"none": null})", 100, 0},
      {R"({"bps": {"bps": 5}})", 100, 0.025},
      {R"({"absolute": {"amount": 0.02}})", 100, 0.01},
      {R"({"absolute": {"amount": 0.02}})", 5000, 0.01},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(costs_of("spread", c.model).spread->half_spread(kBar, c.price), c.half) << c.model;
  // A leg is always a struct, so the short form `none` is accepted where a model stands but not in
  // place of the leg.
  EXPECT_EQ(testing::error_of(testing::read(R"({"spread": "none"})")),
            "invalid type: string \"none\", expected struct LegConfig");
}

TEST(SlippageModels, ReadingAndFillPrices) {
  // `bps` and `coefficient` are required in their models, while `exponent` and `stop_multiplier`
  // may be left out. An unknown field is reported before a missing one: `volume_participation`
  // with `bps` complains about `bps`.
  expect_errors("slippage",
                {
                    {R"({"none": {}})", "invalid type: map, expected unit"},
                    {R"({"volume_participation": {"exponent": 1}})", "missing field `coefficient`"},
                    {R"({"bps": {"stop_multiplier": 2}})", "missing field `bps`"},
                    {R"({"bps": {"bps": 10, "coefficient": 1}})",
                     "unknown field `coefficient`, expected `bps` or `stop_multiplier`"},
                    {R"({"volume_participation": {"bps": 1, "coefficient": 1}})",
                     "unknown field `bps`, expected one of `coefficient`, `exponent`, `stop_multiplier`"},
                    {R"({"bps": {"bps": null}})", "invalid type: null, expected f64"},
                    {R"({"bps": {"bps": 1, "stop_multiplier": "2"}})", "invalid type: string \"2\", expected f64"},
                    {R"("volume_participation")", "invalid type: unit variant, expected struct variant"},
                    {R"({"volume_participation": [0.1]})", "invalid type: sequence, expected struct variant"},
                    {R"("absolute")",
                     "unknown variant `absolute`, expected one of `none`, `bps`, `volume_participation`"},
                });
  using wallet::OrderKind;
  using wallet::Side;
  struct Case {
    const char* model;
    Side side;
    OrderKind kind;
    double units;
    market::Candle bar;
    double price;
  };
  // A bar without volume gives no share to compute. The model then leaves the price at 100 and
  // does not divide by zero.
  const market::Candle dry{100, 101, 99, 100, 0};
  // 10 bps of 100 is 0.1, added for a buy and taken off for a sell. A stop pays 1.5 times that by
  // default, giving 100.15, and a limit order pays nothing. For participation the share is 100 /
  // 10000 = 0.01, its square root is 0.1, and times the coefficient 0.1 this is 1 percent, so 101.
  // A liquidation is multiplied like a stop and gives 101.5. With exponent 0 the share drops out,
  // so 7 units move the price by the full 10 percent.
  const Case cases[] = {
      {R"({"bps": {"bps": 10}})", Side::Buy, OrderKind::Market, 1, kBar, 100.1},
      {R"({"bps": {"bps": 10}})", Side::Sell, OrderKind::Market, 1, kBar, 99.9},
      {R"({"bps": {"bps": 10}})", Side::Buy, OrderKind::Stop, 1, kBar, 100.15},
      {R"({"bps": {"bps": 10}})", Side::Buy, OrderKind::Limit, 1, kBar, 100},
      {R"({"bps": {"bps": 10, "stop_multiplier": null}})", Side::Buy, OrderKind::Stop, 1, kBar, 100.15},
      {R"({"bps": {"bps": 10, "stop_multiplier": 0}})", Side::Buy, OrderKind::Stop, 1, kBar, 100},
      {R"({"bps": {"bps": 10, "stop_multiplier": -2}})", Side::Sell, OrderKind::TakeProfit, 1, kBar, 100},
      {R"({"volume_participation": {"coefficient": 0.1}})", Side::Buy, OrderKind::Market, 100, kBar, 101},
      {R"({"volume_participation": {"coefficient": 0.1}})", Side::Buy, OrderKind::Liquidation, 100, kBar, 101.5},
      {R"({"volume_participation": {"coefficient": 0.1, "exponent": 0}})", Side::Sell, OrderKind::Market, 7, kBar, 90},
      {R"({"volume_participation": {"coefficient": 0.1}})", Side::Buy, OrderKind::Market, 100, dry, 100},
  };
  // Prices are compared with a tolerance of a few units in the last place, because figures such as
  // 100.15 have no exact binary form.
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(costs_of("slippage", c.model).slippage->adjust(c.side, c.bar, c.kind, 100.0, c.units), c.price)
        << c.model;
  const auto built = costs_of("slippage", R"({"volume_participation": {"coefficient": 0.1}})");
  const auto* vp = dynamic_cast<const wallet::VolumeParticipationSlippage*>(built.slippage.get());
  ASSERT_NE(vp, nullptr);
  // The exponent and the multiplier were left out of the document, so these are the defaults the
  // build fills in: a square root, and half as much again for stops.
  EXPECT_EQ(vp->exponent, 0.5);
  EXPECT_EQ(vp->stop_multiplier, 1.5);
}

// A negative fee, rate, bps or coefficient would be priced as no cost at all,
// so the reader refuses it, naming the leg, the model and the value. A
// negative stop multiplier or exponent keeps its meaning; -0.0 is no cost.
TEST(CostModels, NegativeCostsAreRefused) {
  // In a nested model the message names the inner one that holds the value: a negative rate inside
  // a composite is reported as `percentage`. The value is printed as a floating point number, so
  // -1 appears as `-1.0`. Negative zero passes because it compares equal to zero.
  expect_errors(
      "commission",
      {
          {R"({"fixed": {"amount": -1}})", "commission `fixed`: `amount` must not be negative, got -1.0"},
          {R"({"percentage": {"rate": -0.5}})", "commission `percentage`: `rate` must not be negative, got -0.5"},
          {R"({"per_unit": {"rate": -1e-9}})", "commission `per_unit`: `rate` must not be negative, got -1e-9"},
          {R"({"composite": {"parts": ["none", {"percentage": {"rate": -0.001}}]}})",
           "commission `percentage`: `rate` must not be negative, got -0.001"},
          {R"({"max": {"lhs": {"fixed": {"amount": 1}}, "rhs": {"per_unit": {"rate": -2}}}})",
           "commission `per_unit`: `rate` must not be negative, got -2.0"},
          {R"({"percentage": {"rate": -0.0}})", ""},
          {R"({"fixed": {"amount": 0}})", ""},
      });
  expect_errors("spread", {
                              {R"({"bps": {"bps": -5}})", "spread `bps`: `bps` must not be negative, got -5.0"},
                              {R"({"absolute": {"amount": -0.02}})",
                               "spread `absolute`: `amount` must not be negative, got -0.02"},
                          });
  // The sign is checked for `bps` and `coefficient`, the fields that set the size of the cost. The
  // last two rows show a negative multiplier and a negative exponent still being read.
  expect_errors("slippage", {
                                {R"({"bps": {"bps": -10}})", "slippage `bps`: `bps` must not be negative, got -10.0"},
                                {R"({"volume_participation": {"coefficient": -0.1}})",
                                 "slippage `volume_participation`: `coefficient` must not be negative, got -0.1"},
                                {R"({"bps": {"bps": 10, "stop_multiplier": -2}})", ""},
                                {R"({"volume_participation": {"coefficient": 0.1, "exponent": -1}})", ""},
                            });
  // Every position of a leg is read the same way, and from text too.
  EXPECT_EQ(error_of(testing::read(R"({"commission": {"by_symbol": {"BTC": {"fixed": {"amount": -3}}}}})")),
            "commission `fixed`: `amount` must not be negative, got -3.0");
  EXPECT_EQ(error_of(testing::read(R"({"slippage": {"scoped": [["BTC", "1h", {"bps": {"bps": -1}}]]}})")),
            "slippage `bps`: `bps` must not be negative, got -1.0");
}

TEST(CarryModels, ReadingErrors) {
  const char* unknown = "unknown variant `{}`, expected one of `none`, `funding`, `annual`, `both`";
  const std::string none_cap = fmt::format(fmt::runtime(unknown), "None");
  // No field of `funding`, `annual` or `both` is required, so an empty map reads and a null field
  // counts as left out. A null in place of the whole body is still refused: `{"annual": null}`
  // fails while `{"annual": {}}` reads.
  expect_errors("carry",
                {
                    {R"("none")", ""},
                    {R"({"funding": {}})", ""},
                    {R"({"annual": {}})", ""},
                    {R"({"both": {"column": null, "rate": null}})", ""},
                    {R"({"none": 0})", "invalid type: integer `0`, expected unit"},
                    {R"("None")", none_cap.c_str()},
                    {R"({"annual": null})", "invalid type: unit value, expected struct variant"},
                    {R"("funding")", "invalid type: unit variant, expected struct variant"},
                    {R"({"funding": {}, "annual": {}})", "invalid value: map, expected map with a single key"},
                    {R"({"annual": {"rate": true}})", "invalid type: boolean `true`, expected f64"},
                    {R"({"funding": {"col": "x"}})", "unknown field `col`, expected `column`"},
                    {R"({"annual": {"column": "x"}})",
                     "unknown field `column`, expected one of `rate`, `long`, `short`"},
                    {R"({"both": {"x": 1}})", "unknown field `x`, expected one of `column`, `rate`, `long`, `short`"},
                    {R"({"funding": {"column": 5}})", "invalid type: integer `5`, expected a string"},
                    {R"({"annual": [0.05]})", "invalid type: sequence, expected struct variant"},
                });
  // A model written straight at leg level is a leg field, and unknown.
  EXPECT_EQ(error_of(testing::read(R"({"carry": {"annual": {"rate": 0.05}}})")),
            "unknown field `annual`, expected one of `default`, `by_symbol`, `by_interval`, `scoped`");
  // Null is an absent default, but no map value or scoped model.
  EXPECT_EQ(error_of(testing::read(R"({"carry": {"by_symbol": {"X": null}}})")),
            "invalid type: null, expected string or map");
}

TEST(CarryModels, BuiltModelsAndEffectiveRates) {
  struct Case {
    const char* model;
    const char* column;  // nullptr: none
    double long_rate, short_rate;
    bool no_op, needs_year;
  };
  // `rate` is the common value that `long` and `short` override one by one. With rate 0.05 and
  // short 0.08 the long side keeps 0.05, and with `long` alone the short side is 0. A negative
  // rate counts as 0, so long -1 beside rate 0.05 gives 0 and 0.05. A null `long` falls back to
  // the common rate.
  const Case cases[] = {
      {R"("none")", nullptr, 0, 0, true, false},
      {R"({"funding": {}})", "funding_rate", 0, 0, false, false},
      {R"({"funding": {"column": null}})", "funding_rate", 0, 0, false, false},
      {R"({"funding": {"column": ""}})", "", 0, 0, false, false},
      {R"({"annual": {}})", nullptr, 0, 0, true, false},
      {R"({"annual": {"rate": 0.05, "short": 0.08}})", nullptr, 0.05, 0.08, false, true},
      {R"({"annual": {"long": 0.05}})", nullptr, 0.05, 0, false, true},
      {R"({"annual": {"rate": 0.05, "long": -1}})", nullptr, 0, 0.05, false, true},
      {R"({"annual": {"rate": 0.05, "long": null}})", nullptr, 0.05, 0.05, false, true},
      {R"({"annual": {"rate": -0.0}})", nullptr, 0, 0, true, false},
      {R"({"both": {"rate": 0.03}})", "funding_rate", 0.03, 0.03, false, true},
      {R"({"both": {}})", "funding_rate", 0, 0, false, false},
  };
  for (const auto& c : cases) {
    const auto costs = costs_of("carry", c.model);
    const wallet::CarryModel& m = *costs.carry;
    const auto col = m.column();
    EXPECT_EQ(col.has_value(), c.column != nullptr) << c.model;
    // A mismatch reported just above does not stop the loop, so both sides are tested before they
    // are opened.
    if (col && c.column) {
      EXPECT_EQ(*col, c.column) << c.model;
    }
    EXPECT_EQ(m.is_no_op(), c.no_op) << c.model;
    EXPECT_EQ(m.needs_year_fraction(), c.needs_year) << c.model;
    // The rates stay 0 for a model that is neither of the two classes below, which is what the
    // rows without rates expect.
    double lr = 0, sr = 0;
    if (const auto* a = dynamic_cast<const wallet::AnnualRate*>(&m)) lr = a->long_rate, sr = a->short_rate;
    if (const auto* b = dynamic_cast<const wallet::CompositeCarry*>(&m)) lr = b->long_rate, sr = b->short_rate;
    EXPECT_EQ(lr, c.long_rate) << c.model;
    EXPECT_EQ(sr, c.short_rate) << c.model;
    // Negative zero equals zero in the comparisons above, so its sign has to be checked
    // separately. The row with a rate of -0.0 depends on this.
    EXPECT_FALSE(std::signbit(lr) || std::signbit(sr)) << c.model;
  }
}

TEST(CarryModels, Charges) {
  const auto funding = costs_of("carry", R"({"funding": {}})");
  // The charge is rate * units * price: 0.0001 * 2 * 100 = 0.02. The sign of the units carries
  // over, so a long position pays and a short one receives the same amount.
  EXPECT_DOUBLE_EQ(funding.carry->carry({std::nullopt, 0.0001, 2.0, 100.0}), 0.02);
  EXPECT_DOUBLE_EQ(funding.carry->carry({std::nullopt, 0.0001, -2.0, 100.0}), -0.02);
  // With no funding value at hand the charge is 0, not an error.
  EXPECT_EQ(funding.carry->carry({std::nullopt, std::nullopt, 2.0, 100.0}), 0.0);
  // One day after the previous bar.
  const double year_fraction = 86400000.0 / 1000.0 / 31557600.0;
  EXPECT_EQ(year_fraction, 0.0027378507871321013);
  const auto annual = costs_of("carry", R"({"annual": {"short": 0.10}})");
  // A short position pays its own rate on the size of the position: 3 * 50 * 0.10 is 15 a year,
  // and one day of that is about 0.041. The charge is positive although the units are negative,
  // unlike funding, where a short position is credited.
  EXPECT_EQ(annual.carry->carry({year_fraction, std::nullopt, -3.0, 50.0}), 0.04106776180698152);
  // Without a year fraction no time can be charged, so the result is 0.
  EXPECT_EQ(annual.carry->carry({std::nullopt, std::nullopt, -3.0, 50.0}), 0.0);
  EXPECT_EQ(annual.carry->carry({year_fraction, std::nullopt, 3.0, 50.0}), 0.0);  // long rate 0
}

}  // namespace
}  // namespace kavora::spec::costs
