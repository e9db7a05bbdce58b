#pragma once
// Position-sizing recipes as Real nodes over a Snapshot: ATR risk and the
// volatility target read one asset's bars; the drawdown throttle, the
// equity volatility target and fractional Kelly read the strategy's Book.
// The last two yield a configured seed until they can size themselves.
//
// Each constructor has a check form returning the message it would stop
// with, so a document reader can refuse a bad field as a document error.
#include <optional>

#include "indicators/operators/arithmetic.hpp"
#include "indicators/leaves/leaf.hpp"
#include "indicators/kernels/window_stats.hpp"
#include "runtime/indicator.hpp"
#include "shadow/book.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::shadow {

using SnapReal = runtime::Chain<snapshot::Snapshot, double>;
// (close x k) / ATR and target / (sigma x sqrt(bars_per_year)).
using AtrRisk = indicators::Combine<SnapReal, SnapReal, indicators::DivOp>;
using VolTarget = indicators::Combine<SnapReal, SnapReal, indicators::DivOp>;
using EquityVolChain = indicators::Combine<SnapReal, SnapReal, indicators::DivOp>;

Status atr_risk_check(double risk_frac, Count period, double atr_multiple);
Status vol_target_check(Count window, double target, double bars_per_year);
Status drawdown_throttle_check(double max_drawdown);
Status equity_vol_target_check(Count window, double target, double bars_per_year);
Status fractional_kelly_check(Count window, double kelly_fraction);

// Scales the size down linearly with the book's drawdown: 1 at the peak, 0
// at max_drawdown or deeper.
class DrawdownThrottle {
 public:
  using Input = snapshot::Snapshot;
  using Output = double;

  DrawdownThrottle(Book book, double max_drawdown);

  std::optional<double> update(const Input&) const { return value(); }
  std::optional<double> value() const;
  bool is_ready() const { return value().has_value(); }
  Count warm_up_bars() const noexcept { return 0; }
  Count unstable_bars() const noexcept { return 0; }
  Count stable_bars() const noexcept { return 0; }
  void reset() noexcept {}
  Json save_state() const { return Json(nullptr); }
  Status load_state(const Json&) { return {}; }

 private:
  Book book_;
  double max_drawdown_;
};

// Kelly fraction of the returns of the last `window` closed trades:
// (mean x kelly_fraction) / variance, never negative.
class FractionalKelly {
 public:
  using Input = snapshot::Snapshot;
  using Output = double;

  FractionalKelly(Book book, Count window, double kelly_fraction);

  std::optional<double> update(const Input& in);
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  Count warm_up_bars() const noexcept { return 0; }
  Count unstable_bars() const noexcept { return 0; }
  Count stable_bars() const noexcept { return 0; }
  void reset() noexcept {
    stats_.reset();
    value_.reset();
  }
  // {"source": null, "stats", "kelly_fraction", "value"}.
  Json save_state() const;
  Status load_state(const Json& state);

 private:
  BookField<snapshot::Snapshot> source_;
  indicators::WindowStats stats_;
  double kelly_fraction_;
  std::optional<double> value_;
};

// The wrapped node's value, or `seed` while it has none.
template <runtime::Indicator T>
class Seeded {
 public:
  using Input = typename T::Input;
  using Output = double;

  Seeded(T inner, double seed) : inner_(std::move(inner)), seed_(seed) {}

  std::optional<double> update(const Input& in) {
    auto v = inner_.update(in);
    return v ? *v : seed_;
  }
  std::optional<double> value() const {
    auto v = inner_.value();
    return v ? *v : seed_;
  }
  bool is_ready() const noexcept { return true; }
  Count warm_up_bars() const noexcept { return 0; }
  Count unstable_bars() const noexcept { return 0; }
  Count stable_bars() const noexcept { return 0; }
  void reset() { inner_.reset(); }
  // {"source": the wrapped node's state, "seed"}.
  Json save_state() const;
  Status load_state(const Json& state);

  const T& inner() const noexcept { return inner_; }

 private:
  T inner_;
  double seed_;
};

using SeededKelly = Seeded<FractionalKelly>;
using SeededEquityVol = Seeded<EquityVolChain>;

// The constructors; each stops with its check's message.
AtrRisk atr_risk_of(indicators::SnapAtomChain source, double risk_frac, Count period, double atr_multiple);
VolTarget vol_target_of(indicators::SnapAtomChain source, Count window, double target, double bars_per_year);
DrawdownThrottle drawdown_throttle(const Book& book, double max_drawdown);
SeededEquityVol equity_vol_target(const Book& book, Count window, double target, double bars_per_year, double seed);
SeededKelly fractional_kelly(const Book& book, Count window, double kelly_fraction, double seed);

}  // namespace kavora::shadow

extern template class ::kavora::shadow::Seeded<::kavora::shadow::FractionalKelly>;
extern template class ::kavora::shadow::Seeded<::kavora::shadow::EquityVolChain>;
KAVORA_EXTERN_NODE(::kavora::shadow::DrawdownThrottle)
KAVORA_EXTERN_NODE(::kavora::shadow::FractionalKelly)
KAVORA_EXTERN_NODE(::kavora::shadow::SeededKelly)
KAVORA_EXTERN_NODE(::kavora::shadow::SeededEquityVol)
