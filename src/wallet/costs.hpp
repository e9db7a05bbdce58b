#pragma once
// What a fill and a held position cost: commission, half-spread, slippage
// and carry, each an interface with interchangeable models, bundled per
// symbol in TradingCosts.
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "market/candle.hpp"
#include "wallet/types.hpp"

namespace kavora::wallet {

using market::Candle;

class CommissionModel {
 public:
  virtual ~CommissionModel() = default;
  // notional = |units| x effective price; units = the traded magnitude.
  virtual double commission(double notional, double units) const = 0;
  virtual std::unique_ptr<CommissionModel> clone_box() const = 0;
};

class SpreadModel {
 public:
  virtual ~SpreadModel() = default;
  virtual double half_spread(const Candle& bar, double price) const = 0;
  virtual std::unique_ptr<SpreadModel> clone_box() const = 0;
};

class SlippageModel {
 public:
  virtual ~SlippageModel() = default;
  // The price after slippage; always against the trader.
  virtual double adjust(Side side, const Candle& bar, OrderKind kind, double price, double units) const = 0;
  // The traded units up to which a fill's notional (units x adjusted price)
  // grows with its size, for a price > 0 before slippage: beyond them more
  // units bring less money (a sale) or cost less (a purchase) and the price
  // heads to zero. +inf where the notional grows at every size; 0 where
  // even the smallest fill is priced at or below zero.
  virtual double notional_turn(Side, const Candle&, OrderKind, double) const {
    return std::numeric_limits<double>::infinity();
  }
  virtual std::unique_ptr<SlippageModel> clone_box() const = 0;
};

struct CarryInput {
  std::optional<double> year_fraction;
  std::optional<double> rate;
  double units = 0.0;
  double price = 0.0;
};

class CarryModel {
 public:
  virtual ~CarryModel() = default;
  // A positive result is a cost to the account, a negative one a credit.
  virtual double carry(const CarryInput& in) const = 0;
  // The overlay column carrying the per-bar rate, if the model reads one.
  virtual std::optional<std::string> column() const { return std::nullopt; }
  virtual bool is_no_op() const = 0;
  virtual bool needs_year_fraction() const { return false; }
  virtual std::unique_ptr<CarryModel> clone_box() const = 0;
};

// Commission models.
class NoCommission final : public CommissionModel {
 public:
  double commission(double, double) const override { return 0.0; }
  std::unique_ptr<CommissionModel> clone_box() const override { return std::make_unique<NoCommission>(); }
};

class FixedCommission final : public CommissionModel {
 public:
  explicit FixedCommission(double amount) : amount(amount) {}
  double commission(double notional, double units) const override;
  std::unique_ptr<CommissionModel> clone_box() const override { return std::make_unique<FixedCommission>(amount); }
  double amount;
};

class PercentageCommission final : public CommissionModel {
 public:
  explicit PercentageCommission(double rate) : rate(rate) {}
  double commission(double notional, double units) const override;
  std::unique_ptr<CommissionModel> clone_box() const override { return std::make_unique<PercentageCommission>(rate); }
  double rate;
};

class PerUnitCommission final : public CommissionModel {
 public:
  explicit PerUnitCommission(double rate) : rate(rate) {}
  double commission(double notional, double units) const override;
  std::unique_ptr<CommissionModel> clone_box() const override { return std::make_unique<PerUnitCommission>(rate); }
  double rate;
};

class CompositeCommission final : public CommissionModel {
 public:
  explicit CompositeCommission(std::vector<std::unique_ptr<CommissionModel>> parts) : parts(std::move(parts)) {}
  double commission(double notional, double units) const override;
  std::unique_ptr<CommissionModel> clone_box() const override;
  std::vector<std::unique_ptr<CommissionModel>> parts;
};

class MaxCommission final : public CommissionModel {
 public:
  MaxCommission(std::unique_ptr<CommissionModel> lhs, std::unique_ptr<CommissionModel> rhs)
      : lhs(std::move(lhs)), rhs(std::move(rhs)) {}
  double commission(double notional, double units) const override;
  std::unique_ptr<CommissionModel> clone_box() const override;
  std::unique_ptr<CommissionModel> lhs, rhs;
};

// Spread models.
class NoSpread final : public SpreadModel {
 public:
  double half_spread(const Candle&, double) const override { return 0.0; }
  std::unique_ptr<SpreadModel> clone_box() const override { return std::make_unique<NoSpread>(); }
};

class FixedBpsSpread final : public SpreadModel {
 public:
  explicit FixedBpsSpread(double bps) : bps(bps) {}
  double half_spread(const Candle& bar, double price) const override;
  std::unique_ptr<SpreadModel> clone_box() const override { return std::make_unique<FixedBpsSpread>(bps); }
  double bps;
};

class FixedAbsoluteSpread final : public SpreadModel {
 public:
  explicit FixedAbsoluteSpread(double amount) : amount(amount) {}
  double half_spread(const Candle& bar, double price) const override;
  std::unique_ptr<SpreadModel> clone_box() const override { return std::make_unique<FixedAbsoluteSpread>(amount); }
  double amount;
};

// Slippage models. Stops, take-profits and liquidations slip by
// stop_multiplier times a market fill; limits do not slip.
class NoSlippage final : public SlippageModel {
 public:
  double adjust(Side, const Candle&, OrderKind, double price, double) const override { return price; }
  std::unique_ptr<SlippageModel> clone_box() const override { return std::make_unique<NoSlippage>(); }
};

class FixedBpsSlippage final : public SlippageModel {
 public:
  FixedBpsSlippage(double bps, double stop_multiplier) : bps(bps), stop_multiplier(stop_multiplier) {}
  double adjust(Side side, const Candle& bar, OrderKind kind, double price, double units) const override;
  std::unique_ptr<SlippageModel> clone_box() const override {
    return std::make_unique<FixedBpsSlippage>(bps, stop_multiplier);
  }
  double bps, stop_multiplier;
};

class VolumeParticipationSlippage final : public SlippageModel {
 public:
  VolumeParticipationSlippage(double coefficient, double exponent, double stop_multiplier)
      : coefficient(coefficient), exponent(exponent), stop_multiplier(stop_multiplier) {}
  double adjust(Side side, const Candle& bar, OrderKind kind, double price, double units) const override;
  double notional_turn(Side side, const Candle& bar, OrderKind kind, double price) const override;
  std::unique_ptr<SlippageModel> clone_box() const override {
    return std::make_unique<VolumeParticipationSlippage>(coefficient, exponent, stop_multiplier);
  }
  double coefficient, exponent, stop_multiplier;
};

// The slippage factor of an order kind: market 1, limit 0, the triggered
// kinds max(stop_multiplier, 0) with NaN as 0.
double kind_factor(OrderKind kind, double stop_multiplier) noexcept;

// Carry models.
class NoCarry final : public CarryModel {
 public:
  double carry(const CarryInput&) const override { return 0.0; }
  bool is_no_op() const override { return true; }
  std::unique_ptr<CarryModel> clone_box() const override { return std::make_unique<NoCarry>(); }
};

class FundingRate final : public CarryModel {
 public:
  explicit FundingRate(std::string column) : column_name(std::move(column)) {}
  double carry(const CarryInput& in) const override;
  std::optional<std::string> column() const override { return column_name; }
  bool is_no_op() const override { return false; }
  std::unique_ptr<CarryModel> clone_box() const override { return std::make_unique<FundingRate>(column_name); }
  std::string column_name;
};

class AnnualRate final : public CarryModel {
 public:
  AnnualRate(double long_rate, double short_rate) : long_rate(long_rate), short_rate(short_rate) {}
  double carry(const CarryInput& in) const override;
  bool is_no_op() const override { return long_rate == 0.0 && short_rate == 0.0; }
  bool needs_year_fraction() const override { return long_rate != 0.0 || short_rate != 0.0; }
  std::unique_ptr<CarryModel> clone_box() const override { return std::make_unique<AnnualRate>(long_rate, short_rate); }
  double long_rate, short_rate;
};

class CompositeCarry final : public CarryModel {
 public:
  CompositeCarry(std::string column, double long_rate, double short_rate)
      : column_name(std::move(column)), long_rate(long_rate), short_rate(short_rate) {}
  double carry(const CarryInput& in) const override;
  std::optional<std::string> column() const override { return column_name; }
  bool is_no_op() const override { return false; }
  bool needs_year_fraction() const override { return long_rate != 0.0 || short_rate != 0.0; }
  std::unique_ptr<CarryModel> clone_box() const override {
    return std::make_unique<CompositeCarry>(column_name, long_rate, short_rate);
  }
  std::string column_name;
  double long_rate, short_rate;
};

// One model of each kind. Moved, never shared; clone() copies model by model.
struct TradingCosts {
  std::unique_ptr<CommissionModel> commission;
  std::unique_ptr<SpreadModel> spread;
  std::unique_ptr<SlippageModel> slippage;
  std::unique_ptr<CarryModel> carry;

  // NoCommission, NoSpread, NoSlippage, NoCarry.
  static TradingCosts frictionless();
  TradingCosts clone() const;
};

// A market order of `delta` signed units (> 0 buys) of `symbol` filled at
// `price` on the bar `mark` as the paper account fills one: at the price
// after the half-spread and slippage, its commission at least 0.
Order market_fill(const TradingCosts& costs, const Symbol& symbol, const Candle& mark, double price, double delta);

}  // namespace kavora::wallet
