#pragma once
// How a portfolio weights its children (WeightPolicy: EqualWeight, Fixed)
// and which positions an over-weight child shrinks at a rebalance
// (PositionRebalancer: Proportional, LargestFirst).
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "market/symbol.hpp"
#include "util/sat.hpp"
#include "wallet/types.hpp"

namespace kavora::portfolio {

using market::Symbol;

class WeightPolicy {
 public:
  virtual ~WeightPolicy() = default;
  // Each child's (equity, cash) after the bar's update, in child order.
  virtual void observe(std::span<const std::pair<double, double>> children) {}
  // One raw weight per child; need not sum to 1.
  virtual std::vector<double> weights(std::size_t n) const = 0;
  virtual Count warm_up_bars() const { return 0; }
  virtual void reset() {}
};

class EqualWeight final : public WeightPolicy {
 public:
  std::vector<double> weights(std::size_t n) const override;
};

class Fixed final : public WeightPolicy {
 public:
  explicit Fixed(std::vector<double> weights) : weights_(std::move(weights)) {}
  // Stops unless n is the number of weights held.
  std::vector<double> weights(std::size_t n) const override;

 private:
  std::vector<double> weights_;
};

// One scalable position of one child: its signed units and its mark.
struct PositionInfo {
  Symbol symbol;
  double units = 0.0;
  double price = 0.0;
};

class PositionRebalancer {
 public:
  virtual ~PositionRebalancer() = default;
  // The new absolute size of each position to shrink, freeing `shortfall`
  // of notional.
  virtual std::vector<wallet::Units> plan_scaledowns(double shortfall,
                                                     std::span<const PositionInfo> positions) const = 0;
};

// Every position shrinks by the same fraction.
class Proportional final : public PositionRebalancer {
 public:
  std::vector<wallet::Units> plan_scaledowns(double shortfall, std::span<const PositionInfo> positions) const override;
};

// The largest notionals close first; the last one touched shrinks partly.
class LargestFirst final : public PositionRebalancer {
 public:
  std::vector<wallet::Units> plan_scaledowns(double shortfall, std::span<const PositionInfo> positions) const override;
};

}  // namespace kavora::portfolio
