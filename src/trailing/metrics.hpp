#pragma once
// The trailing performance of an embedded strategy as Real expression nodes
// over snapshots: each node steps its StrategyEngine on every non-empty
// snapshot and measures the last `period` bar returns (Sharpe, Sortino,
// Volatility) or the last `period` + 1 marked equities (MaxDrawdown,
// Calmar). The nodes are not copied: a second copy is built afresh by the
// caller's factory and given this one's state.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "indicators/kernels/window_stats.hpp"
#include "trailing/engine.hpp"

namespace kavora::trailing {

using Count = std::uint64_t;

// What every trailing metric offers.
class TrailingMetric {
 public:
  virtual ~TrailingMetric() = default;
  // Steps the engine and recomputes; an empty snapshot changes nothing.
  virtual std::optional<double> update(const Snapshot& bar) = 0;
  std::optional<double> value() const noexcept { return last_; }
  bool is_ready() const noexcept { return last_.has_value(); }
  virtual Count warm_up_bars() const = 0;
  Count unstable_bars() const noexcept { return 0; }
  Count stable_bars() const { return warm_up_bars(); }
  virtual void reset() = 0;
  virtual Json save_state() const = 0;
  virtual Status load_state(const Json& state) = 0;

 protected:
  std::optional<double> last_;
};

// Sharpe, Sortino and Volatility: a window of the last `period` bar returns.
class ReturnMetric : public TrailingMetric {
 public:
  enum class Kind : std::uint8_t { Sharpe, Sortino, Volatility };
  // A period of 0 stops with "window period must be greater than zero".
  ReturnMetric(Kind kind, std::unique_ptr<Engine> engine, std::size_t period, double bars_per_year,
               double risk_free_rate);

  std::optional<double> update(const Snapshot& bar) override;
  Count warm_up_bars() const override { return stats_.period(); }
  void reset() override;
  Json save_state() const override;
  Status load_state(const Json& state) override;

 private:
  std::optional<double> compute() const;

  Kind kind_;
  std::unique_ptr<Engine> engine_;
  indicators::WindowStats stats_;
  double bars_per_year_;
  double risk_free_rate_;
};

// MaxDrawdown and Calmar: the last `period` + 1 marked equities.
class CurveMetric : public TrailingMetric {
 public:
  enum class Kind : std::uint8_t { MaxDrawdown, Calmar };
  // A period of 0 stops with "period must be > 0".
  CurveMetric(Kind kind, std::unique_ptr<Engine> engine, std::size_t period, double bars_per_year);

  std::optional<double> update(const Snapshot& bar) override;
  Count warm_up_bars() const override { return period_; }
  void reset() override;
  Json save_state() const override;
  Status load_state(const Json& state) override;

 private:
  std::optional<double> compute();

  Kind kind_;
  std::unique_ptr<Engine> engine_;
  std::size_t period_;
  double bars_per_year_;
  std::deque<double> marks_;
};

// The five nodes by name.
std::unique_ptr<TrailingMetric> sharpe(std::unique_ptr<Engine> engine, std::size_t period, double bars_per_year,
                                       double risk_free_rate);
std::unique_ptr<TrailingMetric> sortino(std::unique_ptr<Engine> engine, std::size_t period, double bars_per_year,
                                        double risk_free_rate);
std::unique_ptr<TrailingMetric> volatility(std::unique_ptr<Engine> engine, std::size_t period, double bars_per_year);
std::unique_ptr<TrailingMetric> max_drawdown(std::unique_ptr<Engine> engine, std::size_t period);
std::unique_ptr<TrailingMetric> calmar(std::unique_ptr<Engine> engine, std::size_t period, double bars_per_year);

}  // namespace kavora::trailing
