// Every cost model on the cases that pin its arithmetic.
#include <cmath>
#include <limits>

#include "wallet_fixtures.hpp"

using namespace wallet_test;

namespace {

TEST(Costs, Commission) {
  std::vector<std::unique_ptr<CommissionModel>> parts;
  parts.push_back(std::make_unique<FixedCommission>(1.0));
  parts.push_back(std::make_unique<PercentageCommission>(0.001));
  // Takes ownership of both parts and adds their fees: 1.0 + 0.001 x 1000 = 2.0.
  CompositeCommission composite(std::move(parts));
  struct Case {
    const char* name;
    // A reference, because the model is abstract and cannot be copied into the row; the models
    // below must outlive the table.
    const CommissionModel& model;
    double notional, units, fee;
  };
  NoCommission none;
  FixedCommission fixed(2.5), fixed_nan(kNaN), fixed_negative(-1.0);
  PercentageCommission pct(0.001), pct_negative(-0.01);
  PerUnitCommission per_unit(0.05);
  CompositeCommission empty({});
  MaxCommission max_nan_lhs(std::make_unique<FixedCommission>(kNaN), std::make_unique<FixedCommission>(3.0));
  MaxCommission max_plain(std::make_unique<FixedCommission>(1.0), std::make_unique<PercentageCommission>(0.01));
  // FixedCommission floors a NaN to 0, so a NaN lhs needs a model that yields NaN.
  struct NaNCommission final : CommissionModel {
    double commission(double, double) const override { return kNaN; }
    std::unique_ptr<CommissionModel> clone_box() const override { return std::make_unique<NaNCommission>(); }
  };
  // std::max(a, b) returns a when a is NaN, so a plain maximum would let the NaN through here; the
  // fee has to be the 3.0 of the other side.
  MaxCommission max_really_nan(std::make_unique<NaNCommission>(), std::make_unique<FixedCommission>(3.0));
  const Case cases[] = {
      {"none", none, 1000.0, 10.0, 0.0},
      {"fixed", fixed, 1000.0, 10.0, 2.5},
      {"fixed NaN", fixed_nan, 1000.0, 10.0, 0.0},
      {"fixed negative", fixed_negative, 1000.0, 10.0, 0.0},
      {"percentage", pct, -1000.0, 10.0, 1.0},
      {"percentage negative rate", pct_negative, 1000.0, 10.0, 0.0},
      {"per unit", per_unit, 1000.0, -10.0, 0.5},
      {"composite", composite, 1000.0, 10.0, 2.0},
      {"composite empty", empty, 1000.0, 10.0, 0.0},
      {"max", max_plain, 1000.0, 10.0, 10.0},
      {"max NaN lhs", max_really_nan, 1000.0, 10.0, 3.0},
      {"max floored lhs", max_nan_lhs, 1000.0, 10.0, 3.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.model.commission(c.notional, c.units), c.fee) << c.name;
  // The clone must charge the same as the composite, so its parts have to be cloned along with it.
  EXPECT_DOUBLE_EQ(composite.clone_box()->commission(1000.0, 1.0), 2.0);
}

TEST(Costs, SpreadAndSlippage) {
  const Candle bar = candle(100, 101, 99, 100, 0.0);
  // Ten basis points of 100 are a full spread of 0.10, of which one side pays half. The sign of
  // the setting is ignored, here and for the absolute spread.
  EXPECT_DOUBLE_EQ(FixedBpsSpread(10).half_spread(bar, 100.0), 0.05);
  EXPECT_DOUBLE_EQ(FixedBpsSpread(-10).half_spread(bar, 100.0), 0.05);
  EXPECT_DOUBLE_EQ(FixedAbsoluteSpread(-0.2).half_spread(bar, 100.0), 0.1);
  EXPECT_EQ(NoSpread().half_spread(bar, 100.0), 0.0);

  // The second argument multiplies the slippage of stops: 5 x 2 = 10 basis points, hence 100.1.
  // Market orders take the plain 5, and limit orders keep their price.
  FixedBpsSlippage bps(5, 2);
  EXPECT_EQ(bps.adjust(Side::Buy, bar, OrderKind::Limit, 100.0, 1.0), 100.0);
  EXPECT_DOUBLE_EQ(bps.adjust(Side::Buy, bar, OrderKind::Stop, 100.0, 1.0), 100.1);
  EXPECT_DOUBLE_EQ(bps.adjust(Side::Sell, bar, OrderKind::Market, 100.0, 1.0), 99.95);
  // A liquidation uses the multiplier as well, and a result that is not finite leaves the price as
  // it was.
  EXPECT_EQ(FixedBpsSlippage(5, kNaN).adjust(Side::Buy, bar, OrderKind::Liquidation, 100.0, 1.0), 100.0);

  VolumeParticipationSlippage vol(0.1, 1.0, 1.0);
  // A bar without volume gives no participation to compute, so the price stays put.
  EXPECT_EQ(vol.adjust(Side::Buy, bar, OrderKind::Market, 100.0, 5.0), 100.0);  // no volume
  const Candle traded = candle(100, 101, 99, 100, 50.0);
  EXPECT_DOUBLE_EQ(vol.adjust(Side::Buy, traded, OrderKind::Market, 100.0, 5.0), 101.0);  // 10% x 0.1
  EXPECT_DOUBLE_EQ(vol.adjust(Side::Sell, traded, OrderKind::Market, 100.0, 5.0), 99.0);
  VolumeParticipationSlippage blowup(1.0, -1.0, 1.0);  // 0^-1 is infinite: unchanged
  EXPECT_EQ(blowup.adjust(Side::Buy, traded, OrderKind::Market, 100.0, 0.0), 100.0);
}

TEST(Costs, NotionalTurn) {
  // Where a fill's notional, units x adjusted price, stops growing with the
  // units: the sale's notional peaks there, and the price there is the
  // price before slippage times e / (e + 1).
  const Candle traded = candle(100, 101, 99, 100, 10.0);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    VolumeParticipationSlippage model;
    Side side;
    OrderKind kind;
    double turn;  // NaN: check the peak of the notional instead
  };
  // With coefficient c, exponent e and volume V, a sale's notional is proportional to u x (1 - c x
  // (u / V)^e), which peaks where c x (e + 1) x (u / V)^e = 1. For c = 0.5, e = 2 and V = 10 that
  // is u = 10 / sqrt(1.5); for e = 1 it is 10. A purchase at a negative coefficient has a falling
  // price too, and so the same turn.
  const Case cases[] = {
      {"e2 sale", {0.5, 2.0, 1.0}, Side::Sell, OrderKind::Market, 10.0 / std::sqrt(1.5)},
      {"e1 sale", {0.5, 1.0, 1.0}, Side::Sell, OrderKind::Market, 10.0},
      {"e1.5 sale", {0.5, 1.5, 1.0}, Side::Sell, OrderKind::Market, kNaN},
      {"e0.5 stop sale", {0.3, 0.5, 2.0}, Side::Sell, OrderKind::Stop, kNaN},
      {"purchase", {0.5, 2.0, 1.0}, Side::Buy, OrderKind::Market, inf},
      {"limit", {0.5, 2.0, 1.0}, Side::Sell, OrderKind::Limit, inf},
      {"exponent 0", {0.5, 0.0, 1.0}, Side::Sell, OrderKind::Market, inf},
      {"negative exponent", {0.5, -0.5, 1.0}, Side::Sell, OrderKind::Market, 0.0},
      {"negative coefficient, purchase", {-0.5, 1.0, 1.0}, Side::Buy, OrderKind::Market, 10.0},
      {"negative coefficient, sale", {-0.5, 1.0, 1.0}, Side::Sell, OrderKind::Market, inf},
      {"NaN coefficient", {kNaN, 1.0, 1.0}, Side::Sell, OrderKind::Market, inf},
  };
  for (const Case& c : cases) {
    const double turn = c.model.notional_turn(c.side, traded, c.kind, 100.0);
    if (!std::isnan(c.turn)) {
      // Infinity and zero are compared exactly, since a tolerance relative to them is infinite or
      // zero.
      if (std::isinf(c.turn) || c.turn == 0.0) {
        EXPECT_EQ(turn, c.turn) << c.name;
      } else {
        EXPECT_NEAR(turn, c.turn, 1e-12 * c.turn) << c.name;
      }
      continue;
    }
    auto notional = [&](double u) { return u * c.model.adjust(c.side, traded, c.kind, 100.0, u); };
    // Near a peak the loss grows with the square of the step: moving by 1e-6 costs about 1e-12 of
    // the notional, small but well above double rounding.
    EXPECT_GT(notional(turn), notional(turn * (1 - 1e-6))) << c.name;
    EXPECT_GT(notional(turn), notional(turn * (1 + 1e-6))) << c.name;
    EXPECT_GT(c.model.adjust(c.side, traded, c.kind, 100.0, turn), 0.0) << c.name;
  }
  // At the turn c x (u / V)^2 = 0.5 / 1.5 = 1/3, so two thirds of the price remain.
  EXPECT_NEAR(VolumeParticipationSlippage(0.5, 2.0, 1.0)
                  .adjust(Side::Sell, traded, OrderKind::Market, 100.0, 10.0 / std::sqrt(1.5)),
              100.0 * 2.0 / 3.0, 1e-12);
  // Without volume the price does not move; the other models never turn.
  EXPECT_EQ(VolumeParticipationSlippage(0.5, 2.0, 1.0)
                .notional_turn(Side::Sell, candle(100, 101, 99, 100, 0.0), OrderKind::Market, 100.0),
            inf);
  // 20000 basis points are twice the price, but the shift does not grow with the units, so there
  // is still no turn.
  EXPECT_EQ(FixedBpsSlippage(20000, 1).notional_turn(Side::Sell, traded, OrderKind::Market, 100.0), inf);
  EXPECT_EQ(NoSlippage().notional_turn(Side::Sell, traded, OrderKind::Market, 100.0), inf);
}

// The braces give the year fraction, the funding rate, the signed units and the price. Funding is
// rate x units x price, so a short at a positive rate has a negative carry, -0.01 here.
TEST(Costs, Carry) {
  FundingRate funding("funding");
  EXPECT_DOUBLE_EQ(funding.carry({std::nullopt, 0.0001, -2.0, 50.0}), -0.01);
  // Without a funding rate the carry is zero, even though a year fraction is present.
  EXPECT_EQ(funding.carry({0.5, std::nullopt, -2.0, 50.0}), 0.0);
  EXPECT_EQ(funding.column(), std::optional<std::string>("funding"));
  EXPECT_FALSE(funding.is_no_op());
  EXPECT_FALSE(funding.needs_year_fraction());

  AnnualRate annual(0.05, 0.1);
  // A short uses the second rate, 0.5 x 0.1 x 100 = 5.0, and a long the first, 0.5 x 0.05 x 100 =
  // 2.5. Both results are positive, whatever the sign of the units.
  EXPECT_DOUBLE_EQ(annual.carry({0.5, std::nullopt, -1.0, 100.0}), 5.0);
  EXPECT_DOUBLE_EQ(annual.carry({0.5, std::nullopt, 1.0, 100.0}), 2.5);
  EXPECT_EQ(annual.carry({std::nullopt, std::nullopt, -1.0, 100.0}), 0.0);
  EXPECT_FALSE(annual.column());
  EXPECT_TRUE(annual.needs_year_fraction());
  EXPECT_TRUE(AnnualRate(0.0, 0.0).is_no_op());
  // With both rates zero there is nothing to accrue, so no year fraction is asked for.
  EXPECT_FALSE(AnnualRate(0.0, 0.0).needs_year_fraction());

  CompositeCarry both("f", 0.05, 0.1);
  EXPECT_EQ(both.carry({std::nullopt, std::nullopt, 3.0, 10.0}), 0.0);
  // Funding gives 0.01 x 2 x 10 = 0.2 and the annual rate for a long 1.0 x 0.05 x 20 = 1.0. In the
  // check above both inputs are absent, so both parts vanish.
  EXPECT_DOUBLE_EQ(both.carry({1.0, 0.01, 2.0, 10.0}), 0.2 + 1.0);
  EXPECT_TRUE(both.needs_year_fraction());
  EXPECT_FALSE(both.is_no_op());
  EXPECT_TRUE(NoCarry().is_no_op());
  EXPECT_EQ(NoCarry().carry({1.0, 1.0, 1.0, 1.0}), 0.0);

  // The source is a temporary that is gone after this statement, so the copy must own a carry
  // model of its own to answer below.
  TradingCosts copy = costs_with(nullptr, nullptr, nullptr, std::make_unique<FundingRate>("x")).clone();
  EXPECT_EQ(copy.carry->column(), std::optional<std::string>("x"));
}

}  // namespace
