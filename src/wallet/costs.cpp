/*
 * Prices fills and held positions through interchangeable models that keep no state between calls.
 * market_fill chains three of them, and the order matters: the half-spread moves the price,
 * slippage works on that quoted price, and commission is charged on the notional at the final
 * price. Carry is separate from fills and is the sum of a funding part and an annual part, either
 * of which may be absent. Composite models own their parts, so cloning copies them recursively.
 */
#include "wallet/costs.hpp"

#include <cmath>
#include <limits>

namespace kavora::wallet {

namespace {

// max(x, 0) that reads a NaN as 0.
double floor_zero(double x) noexcept { return x > 0.0 ? x : 0.0; }

// The absolute price keeps the direction right for negative prices: a purchase at -10 with
// fraction 0.01 moves up to -9.9.
double slip(Side side, double price, double fraction) noexcept {
  const double s = std::fabs(price) * fraction;
  return side == Side::Buy ? price + s : price - s;
}

}  // namespace

double FixedCommission::commission(double, double) const { return floor_zero(amount); }

double PercentageCommission::commission(double notional, double) const {
  return floor_zero(std::fabs(notional) * rate);
}

double PerUnitCommission::commission(double, double units) const { return floor_zero(std::fabs(units) * rate); }

double CompositeCommission::commission(double notional, double units) const {
  // Negative zero is the neutral start of a floating-point sum: it leaves a first part of -0.0
  // unchanged, where 0.0 would turn it into 0.0. Without parts the result is -0.0, which compares
  // equal to zero.
  double total = -0.0;
  for (const auto& p : parts) total = total + p->commission(notional, units);
  return total;
}

std::unique_ptr<CommissionModel> CompositeCommission::clone_box() const {
  std::vector<std::unique_ptr<CommissionModel>> copy;
  copy.reserve(parts.size());
  for (const auto& p : parts) copy.push_back(p->clone_box());
  return std::make_unique<CompositeCommission>(std::move(copy));
}

double MaxCommission::commission(double notional, double units) const {
  const double a = lhs->commission(notional, units);
  const double b = rhs->commission(notional, units);
  // A NaN on one side yields the other side's fee; the result is NaN only when both are.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

std::unique_ptr<CommissionModel> MaxCommission::clone_box() const {
  return std::make_unique<MaxCommission>(lhs->clone_box(), rhs->clone_box());
}

// At price 200 and 10 bps the full spread is 0.2 and the result 0.1.
double FixedBpsSpread::half_spread(const Candle&, double price) const { return std::fabs(price * bps) * 0.0001 * 0.5; }

double FixedAbsoluteSpread::half_spread(const Candle&, double) const { return std::fabs(amount) * 0.5; }

double kind_factor(OrderKind kind, double stop_multiplier) noexcept {
  switch (kind) {
    case OrderKind::Market: return 1.0;
    case OrderKind::Limit: return 0.0;
    case OrderKind::Stop:
    case OrderKind::TakeProfit:
    case OrderKind::Liquidation: return floor_zero(stop_multiplier);
  }
  // Reached only by a value outside the cases above, which then slips like a market order.
  return 1.0;
}

double FixedBpsSlippage::adjust(Side side, const Candle&, OrderKind kind, double price, double) const {
  const double fraction = std::fabs(bps) * 0.0001 * kind_factor(kind, stop_multiplier);
  return slip(side, price, fraction);
}

double VolumeParticipationSlippage::adjust(Side side, const Candle& bar, OrderKind kind, double price,
                                           double units) const {
  // Written as a negation so that a NaN volume also leaves the price unchanged, as zero volume
  // does.
  if (!(bar.volume > 0.0)) return price;
  const double participation = floor_zero(std::fabs(units) / bar.volume);
  // For 100 units on a volume of 10000, participation is 0.01; exponent 0.5 and coefficient 0.1
  // give 0.01 for a market order, so a purchase at 50 fills at 50.5.
  const double fraction = std::pow(participation, exponent) * coefficient * kind_factor(kind, stop_multiplier);
  // Zero participation with a negative exponent gives infinity, for example; the price then stays
  // as it was.
  if (!std::isfinite(fraction)) return price;
  return slip(side, price, fraction);
}

double VolumeParticipationSlippage::notional_turn(Side side, const Candle& bar, OrderKind kind, double price) const {
  constexpr double kNever = std::numeric_limits<double>::infinity();
  if (!(bar.volume > 0.0) || !(price > 0.0)) return kNever;
  // The price is p (1 + b x^e) at participation x, b signed against the
  // trader's side; the notional's slope in the units is p (1 + b (e + 1) x^e).
  const double b = (side == Side::Buy ? 1.0 : -1.0) * coefficient * kind_factor(kind, stop_multiplier);
  const double e = exponent;
  // A limit order has factor 0, which makes b zero, so it has no turn.
  if (!(std::isfinite(b) && std::isfinite(e)) || !(b < 0.0)) return kNever;
  if (e < 0.0) return 0.0;      // x^e is unbounded at the smallest sizes: priced below zero
  if (e == 0.0) return kNever;  // one price at every size
  // The size at which the slope above is zero. A market sale with coefficient 0.1 and exponent 1
  // has b = -0.1 and x = 5: the notional peaks at five times the bar's volume, where the price has
  // halved.
  const double x = std::pow(-1.0 / (b * (e + 1.0)), 1.0 / e);
  const double units = x * bar.volume;
  return std::isnan(units) ? kNever : units;
}

namespace {

// The signed units decide who pays: at a rate of 0.001 and price 100, 2 units long cost 0.2 and 2
// units short earn 0.2.
double funding(const CarryInput& in) { return in.rate ? (in.units * in.price) * *in.rate : 0.0; }

double annual(const CarryInput& in, double long_rate, double short_rate) {
  if (!in.year_fraction) return 0.0;
  const double side_rate = in.units < 0.0 ? short_rate : long_rate;
  // The magnitude is used here, so the sign of the chosen rate alone decides between cost and
  // credit: 2 units short at 100 with a short rate of 0.05 cost 5 over half a year.
  return ((std::fabs(in.units) * in.price) * side_rate) * *in.year_fraction;
}

}  // namespace

double FundingRate::carry(const CarryInput& in) const { return funding(in); }

double AnnualRate::carry(const CarryInput& in) const { return annual(in, long_rate, short_rate); }

double CompositeCarry::carry(const CarryInput& in) const { return funding(in) + annual(in, long_rate, short_rate); }

TradingCosts TradingCosts::frictionless() {
  return TradingCosts{std::make_unique<NoCommission>(), std::make_unique<NoSpread>(), std::make_unique<NoSlippage>(),
                      std::make_unique<NoCarry>()};
}

TradingCosts TradingCosts::clone() const {
  // All four models must be set, since each is called through its pointer unchecked.
  return TradingCosts{commission->clone_box(), spread->clone_box(), slippage->clone_box(), carry->clone_box()};
}

Order market_fill(const TradingCosts& costs, const Symbol& symbol, const Candle& mark, double price, double delta) {
  // A delta of zero counts as a sale of no units.
  const bool buy = delta > 0.0;
  const double units = std::fabs(delta);
  const double half = costs.spread->half_spread(mark, price);
  const double quoted = buy ? price + half : price - half;
  const double effective = costs.slippage->adjust(buy ? Side::Buy : Side::Sell, mark, OrderKind::Market, quoted, units);
  const double fee = costs.commission->commission(units * effective, units);
  // The floor turns a negative or NaN fee into 0, whatever the commission model returned.
  return Order{symbol, buy ? Side::Buy : Side::Sell, units, effective, OrderKind::Market, OrderId(), floor_zero(fee),
               units};
}

}  // namespace kavora::wallet
