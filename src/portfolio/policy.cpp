/*
 * Supplies the children's weights and plans which positions to shrink when a shortfall must be
 * raised. A plan lists the units to keep, not the amount to trade, and an empty plan asks for no
 * change. Both planners measure positions by absolute notional, so shorts shrink toward zero just
 * as longs do.
 */
#include "portfolio/policy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "util/stop.hpp"

namespace kavora::portfolio {

namespace {

double notional_of(const PositionInfo& p) { return std::fabs(p.units) * p.price; }

// Total order of doubles, as the sorting rules ask.
bool total_less(double a, double b) {
  // Maps the bits to integers that sort like the doubles. Negative values have their magnitude
  // bits flipped, as a larger magnitude must sort lower; -0.0 becomes -1 and +0.0 becomes 0.
  auto key = [](double x) {
    std::int64_t i;
    std::memcpy(&i, &x, sizeof i);
    return i < 0 ? ~i ^ std::numeric_limits<std::int64_t>::min() : i;
  };
  return key(a) < key(b);
}

}  // namespace

std::vector<double> EqualWeight::weights(std::size_t n) const {
  return std::vector<double>(n, 1.0 / static_cast<double>(n));
}

std::vector<double> Fixed::weights(std::size_t n) const {
  if (n != weights_.size())
    stop(fmt::format("Fixed::weights: policy holds {} weights but portfolio has {} children", weights_.size(), n));
  return weights_;
}

std::vector<wallet::Units> Proportional::plan_scaledowns(double shortfall,
                                                         std::span<const PositionInfo> positions) const {
  std::vector<wallet::Units> plan;
  if (positions.empty()) return plan;
  std::vector<double> notionals;
  notionals.reserve(positions.size());
  for (const auto& p : positions) notionals.push_back(notional_of(p));
  // Floating-point sums depend on order, so sorting first makes gross independent of how the
  // positions are listed.
  std::sort(notionals.begin(), notionals.end(), total_less);
  double gross = 0.0;
  for (double x : notionals) gross += x;
  if (!(gross > 0.0)) return plan;
  // A shortfall of 30 on a gross of 120 gives k = 0.25, so positions keep 75% of their units.
  // Capping k at 1 stops a larger shortfall from reversing them.
  double k = shortfall / gross;
  if (k < 0.0) k = 0.0;
  if (k > 1.0) k = 1.0;
  if (!(k > 0.0)) return plan;
  for (const auto& p : positions) plan.push_back(wallet::Units{p.symbol, p.units * (1.0 - k)});
  return plan;
}

std::vector<wallet::Units> LargestFirst::plan_scaledowns(double shortfall,
                                                         std::span<const PositionInfo> positions) const {
  std::vector<wallet::Units> plan;
  if (positions.empty() || !(shortfall > 0.0)) return plan;
  std::vector<const PositionInfo*> order;
  order.reserve(positions.size());
  for (const auto& p : positions) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](const PositionInfo* a, const PositionInfo* b) {
    // A NaN notional (never planned) sorts after the others, so the order stays strict.
    const double na = notional_of(*a), nb = notional_of(*b);
    const bool a_nan = std::isnan(na), b_nan = std::isnan(nb);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan) {
      if (na > nb) return true;
      if (na < nb) return false;
    }
    return a->symbol < b->symbol;
  });
  double remaining = shortfall;
  for (const PositionInfo* p : order) {
    const double notional = notional_of(*p);
    if (!(notional > 0.0)) continue;
    // With notionals 100 and 50 and a shortfall of 120, the first closes and the second keeps (50
    // - 20) / 50 = 60% of its units.
    if (remaining < notional) {
      plan.push_back(wallet::Units{p->symbol, p->units * (notional - remaining) / notional});
      break;
    }
    plan.push_back(wallet::Units{p->symbol, 0.0});
    remaining -= notional;
    if (remaining <= 0.0) break;
  }
  return plan;
}

}  // namespace kavora::portfolio
