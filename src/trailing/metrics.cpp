/*
 * Turns an embedded run into trailing figures: ReturnMetric works on a window of bar returns,
 * CurveMetric on a queue of marked equities. For a non-empty snapshot, update steps the engine
 * once, feeds the result into the window and, once that is full, recomputes last_, which value and
 * is_ready read. A full window whose formula is undefined makes last_ absent again. last_ is not
 * saved, so a loaded metric has no value until a later update computes one.
 */
#include "trailing/metrics.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "util/stop.hpp"

namespace kavora::trailing {

namespace {

// NaN fails the first comparison, so it is refused along with zero, negatives and infinity.
bool positive_finite(double x) noexcept { return x > 0.0 && std::isfinite(x); }

// sqrt(bars_per_year), a negative or NaN count of bars reading as 0.
double annualising(double bars_per_year) noexcept { return bars_per_year > 0.0 ? std::sqrt(bars_per_year) : 0.0; }

std::string state_object_error(const Json& state) {
  return fmt::format("trailing: expected a state object, got {}", json::compact(state));
}

}  // namespace

ReturnMetric::ReturnMetric(Kind kind, std::unique_ptr<Engine> engine, std::size_t period, double bars_per_year,
                           double risk_free_rate)
    : kind_(kind),
      engine_(std::move(engine)),
      stats_(period),
      bars_per_year_(bars_per_year),
      risk_free_rate_(risk_free_rate) {}

std::optional<double> ReturnMetric::update(const Snapshot& bar) {
  if (bar.empty()) return last_;
  const EngineStep s = engine_->step(bar);
  if (!stats_.update(s.bar_return)) return last_;
  last_ = compute();
  return last_;
}

std::optional<double> ReturnMetric::compute() const {
  const double n = static_cast<double>(stats_.period());
  const double mean = stats_.sum() / n;
  const double a = annualising(bars_per_year_);
  auto sample_sd = [&] {
    // A single return has no sample deviation; the 0 makes Sharpe absent and Volatility 0.
    if (stats_.period() < 2) return 0.0;
    const double v = stats_.centred_sum_sq(mean) / n;
    // Turns the population variance into the sample one: with n = 2 and a centred sum of 0.0002, v
    // is 0.0001 and the result is sqrt(0.0002), about 0.0141.
    return std::sqrt(v * n / (n - 1.0));
  };
  switch (kind_) {
    case Kind::Sharpe: {
      const double den = a * sample_sd();
      if (!positive_finite(den)) return std::nullopt;
      // The per-bar mean scales with the bars per year, the deviation with their square root. For
      // 252 bars, a mean of 0.001, a rate of 0.02 and a deviation of 0.01 this is 0.232 / 0.1587,
      // about 1.46.
      return (bars_per_year_ * mean - risk_free_rate_) / den;
    }
    case Kind::Sortino: {
      // The yearly rate is spread evenly over the bars: 0.0252 over 252 bars asks 0.0001 of each.
      const double target = bars_per_year_ > 0.0 ? risk_free_rate_ / bars_per_year_ : 0.0;
      const double den = a * stats_.downside_dev(target).deviation;
      if (!positive_finite(den)) return std::nullopt;
      return (bars_per_year_ * mean - risk_free_rate_) / den;
    }
    case Kind::Volatility: return a * sample_sd();
  }
  return std::nullopt;
}

void ReturnMetric::reset() {
  engine_->reset();
  last_.reset();
  stats_.reset();
}

Json ReturnMetric::save_state() const {
  Json j = Json::object();
  j["engine"] = engine_->save_state();
  j["stats"] = stats_.save_state();
  return j;
}

Status ReturnMetric::load_state(const Json& state) {
  if (!state.is_object()) return fail(state_object_error(state));
  if (auto it = state.find("engine"); it != state.end()) {
    if (auto st = engine_->restore_state(*it); !st) return fail(fmt::format("engine > {}", st.error()));
  }
  if (auto it = state.find("stats"); it != state.end()) {
    // The window is loaded aside and replaces stats_ only on success; the engine has already been
    // restored by then.
    auto loaded = indicators::WindowStats::load_core(stats_, *it);
    if (!loaded) return fail(fmt::format("stats: {}", loaded.error()));
    stats_ = std::move(*loaded);
  }
  last_.reset();
  return {};
}

CurveMetric::CurveMetric(Kind kind, std::unique_ptr<Engine> engine, std::size_t period, double bars_per_year)
    : kind_(kind), engine_(std::move(engine)), period_(period), bars_per_year_(bars_per_year) {
  if (period == 0) stop("period must be > 0");
  // The opening equity is the first mark, so period steps fill the period + 1 marks and a loss on
  // the very first bar counts as a fall.
  marks_.push_back(engine_->initial_equity());
}

std::optional<double> CurveMetric::update(const Snapshot& bar) {
  if (bar.empty()) return last_;
  const EngineStep s = engine_->step(bar);
  marks_.push_back(s.equity);
  if (marks_.size() > period_ + 1) marks_.pop_front();
  if (marks_.size() != period_ + 1) return last_;
  last_ = compute();
  return last_;
}

std::optional<double> CurveMetric::compute() {
  // The largest fall from the running peak, oldest mark first; a NaN mark
  // never becomes the peak and never raises the drawdown.
  double peak = marks_.front();
  double d = 0.0;
  for (double x : marks_) {
    if (x > peak) {
      peak = x;
    } else if (peak > 0.0) {
      // The fall is a fraction of the peak before it: marks 1000, 1200, 900, 1100 give 300 / 1200
      // = 0.25, and the later 1100 does not lower it.
      const double fall = (peak - x) / peak;
      if (fall > d) d = fall;
    }
  }
  if (kind_ == Kind::MaxDrawdown) return d;
  const double first = marks_.front();
  const double last = marks_.back();
  if (first <= 0.0 || last <= 0.0 || bars_per_year_ <= 0.0) return std::nullopt;
  const double years = static_cast<double>(period_) / bars_per_year_;
  // d is the divisor below, so a window that never fell has no Calmar value, while MaxDrawdown
  // reports 0 for it.
  if (years <= 0.0 || !positive_finite(d)) return std::nullopt;
  // Growth is compounded to a full year first: 1000 to 1100 over 126 of 252 bars is half a year,
  // so 1.1 squared less 1 is 0.21, and a drawdown of 0.105 gives 2.
  return (std::pow(last / first, 1.0 / years) - 1.0) / d;
}

void CurveMetric::reset() {
  engine_->reset();
  marks_.clear();
  marks_.push_back(engine_->initial_equity());
  last_.reset();
}

Json CurveMetric::save_state() const {
  Json marks = Json::array();
  for (double m : marks_) marks.push_back(json::from_f64(m));
  Json j = Json::object();
  j["engine"] = engine_->save_state();
  j["equity"] = std::move(marks);
  return j;
}

Status CurveMetric::load_state(const Json& state) {
  if (!state.is_object()) return fail(state_object_error(state));
  if (auto it = state.find("engine"); it != state.end()) {
    if (auto st = engine_->restore_state(*it); !st) return fail(fmt::format("engine > {}", st.error()));
  }
  if (auto it = state.find("equity"); it != state.end()) {
    auto arr = json::to_array(*it);
    if (!arr) return fail(fmt::format("equity: {}", arr.error()));
    // update drops at most one mark a step, so a longer queue would never shrink to period + 1 and
    // no value would be computed again.
    if ((*arr)->size() > period_ + 1)
      return fail(fmt::format("equity: holds {} marks, more than period + 1 ({})", (*arr)->size(), period_ + 1));
    std::deque<double> marks;
    for (const Json& m : **arr) {
      auto v = json::to_f64_or_nan(m);
      if (!v) return fail(fmt::format("equity: {}", v.error()));
      marks.push_back(*v);
    }
    // Swapped in only after every mark has been read, so a bad mark leaves the old queue whole.
    marks_ = std::move(marks);
  }
  last_.reset();
  return {};
}

std::unique_ptr<TrailingMetric> sharpe(std::unique_ptr<Engine> engine, std::size_t period, double bars_per_year,
                                       double risk_free_rate) {
  return std::make_unique<ReturnMetric>(ReturnMetric::Kind::Sharpe, std::move(engine), period, bars_per_year,
                                        risk_free_rate);
}
std::unique_ptr<TrailingMetric> sortino(std::unique_ptr<Engine> engine, std::size_t period, double bars_per_year,
                                        double risk_free_rate) {
  return std::make_unique<ReturnMetric>(ReturnMetric::Kind::Sortino, std::move(engine), period, bars_per_year,
                                        risk_free_rate);
}
std::unique_ptr<TrailingMetric> volatility(std::unique_ptr<Engine> engine, std::size_t period, double bars_per_year) {
  return std::make_unique<ReturnMetric>(ReturnMetric::Kind::Volatility, std::move(engine), period, bars_per_year, 0.0);
}
std::unique_ptr<TrailingMetric> max_drawdown(std::unique_ptr<Engine> engine, std::size_t period) {
  // The 0.0 bars per year is never read, because compute returns the drawdown before it gets to
  // the yearly growth.
  return std::make_unique<CurveMetric>(CurveMetric::Kind::MaxDrawdown, std::move(engine), period, 0.0);
}
std::unique_ptr<TrailingMetric> calmar(std::unique_ptr<Engine> engine, std::size_t period, double bars_per_year) {
  return std::make_unique<CurveMetric>(CurveMetric::Kind::Calmar, std::move(engine), period, bars_per_year);
}

}  // namespace kavora::trailing
