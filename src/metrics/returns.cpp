/*
 * Computes performance statistics from two kinds of input: per-bar returns, and an equity curve
 * with its starting value. Means and deviations come from the shared basics and are scaled to a
 * year by bars_per_year, linearly for returns and by its square root for deviations. Ratios check
 * their denominator with positive_finite before dividing and are absent when it fails. calmar
 * joins cagr with the deepest drawdown segment of the curve.
 */
#include "metrics/returns.hpp"

#include <cmath>

#include "metrics/basics.hpp"
#include "metrics/drawdowns.hpp"
#include "metrics/series.hpp"
#include "metrics/sharpe.hpp"
#include "util/sat.hpp"

namespace kavora::metrics {

namespace {

// The first value, replaced by each later one that `better` prefers; a NaN
// is replaced by anything and never replaces.
template <class Better>
double extreme(std::span<const double> x, Better better) {
  if (x.empty()) return 0.0;
  // Seeding from the first value instead of 0 lets an all-negative series report a negative best.
  // A series of nothing but NaN gives NaN.
  double e = x[0];
  for (double v : x.subspan(1))
    if (std::isnan(e) || better(v, e)) e = v;
  return e;
}

// The floor at 0 keeps a negative bars_per_year from turning the square root into NaN.
double root_bars(double bars_per_year) { return std::sqrt(max_ignore_nan(bars_per_year, 0.0)); }

}  // namespace

double mean_return(std::span<const double> returns) { return mean_of(returns); }

double stddev_return(std::span<const double> returns) { return sample_deviation(returns, mean_of(returns)); }

double best_return(std::span<const double> returns) {
  return extreme(returns, [](double v, double e) { return v > e; });
}

double worst_return(std::span<const double> returns) {
  return extreme(returns, [](double v, double e) { return v < e; });
}

// Zero and NaN returns stay in the denominator without counting as positive.
double positive_bars_ratio(std::span<const double> returns) {
  if (returns.empty()) return 0.0;
  std::uint64_t k = 0;
  for (double v : returns)
    if (v > 0.0) ++k;
  return static_cast<double>(k) / static_cast<double>(returns.size());
}

std::optional<double> skewness(std::span<const double> returns) { return population_moments(returns).skewness; }

std::optional<double> kurtosis(std::span<const double> returns) { return population_moments(returns).excess_kurtosis; }

double total_return(std::span<const double> equity_curve, double initial_equity) {
  // An empty curve ends where it started, so its return is 0.
  const double f = equity_curve.empty() ? initial_equity : equity_curve.back();
  return initial_equity == 0.0 ? 0.0 : (f - initial_equity) / initial_equity;
}

std::optional<double> cagr(std::span<const double> equity_curve, double initial_equity, double bars_per_year) {
  const std::size_t n = equity_curve.size();
  if (n == 0 || bars_per_year <= 0.0 || initial_equity <= 0.0) return std::nullopt;
  const double f = equity_curve.back();
  // Each curve value counts as one bar: 126 values at 252 bars a year are 0.5 years, so growth by
  // a factor of 1.1 is squared to 1.21 and gives 0.21.
  const double years = static_cast<double>(n) / bars_per_year;
  // A negative final value has no real fractional power. A final value of exactly 0 is let through
  // and gives -1, a total loss.
  if (f < 0.0 || years <= 0.0) return std::nullopt;
  return std::pow(f / initial_equity, 1.0 / years) - 1.0;
}

double annualized_return(std::span<const double> returns, double bars_per_year) {
  return bars_per_year * mean_of(returns);
}

double annualized_volatility(std::span<const double> returns, double bars_per_year) {
  return root_bars(bars_per_year) * stddev_return(returns);
}

std::optional<double> sharpe(std::span<const double> returns, double risk_free_rate, double bars_per_year) {
  return annualized_sharpe(returns, risk_free_rate, bars_per_year);
}

std::optional<double> sortino(std::span<const double> returns, double risk_free_rate, double bars_per_year) {
  if (returns.empty()) return std::nullopt;
  // The yearly rate is spread evenly over the bars to give the per-bar target.
  const double tau = bars_per_year > 0.0 ? risk_free_rate / bars_per_year : 0.0;
  double down = -0.0;
  for (double r : returns) {
    const double t = r - tau;
    // A NaN return adds nothing here; the mean carries it.
    down += kept_or_neg_zero(t < 0.0, t * t);
  }
  // The squared shortfalls are averaged over all returns, not just those below the target. With
  // returns 0.02 and -0.01 and a target of 0, that is sqrt(0.0001 / 2) before scaling.
  const double ann = root_bars(bars_per_year) * std::sqrt(down / static_cast<double>(returns.size()));
  // With no return below the target the deviation is zero, so the ratio is absent rather than
  // infinite.
  if (!positive_finite(ann)) return std::nullopt;
  return (bars_per_year * mean_of(returns) - risk_free_rate) / ann;
}

std::optional<double> calmar(std::span<const double> equity_curve, double initial_equity, double bars_per_year) {
  const auto growth = cagr(equity_curve, initial_equity, bars_per_year);
  if (!growth) return std::nullopt;
  const double depth = max_drawdown(drawdown_segments(equity_curve));
  if (!positive_finite(depth)) return std::nullopt;
  return *growth / depth;
}

std::optional<double> omega(std::span<const double> returns, double threshold) {
  double gains = -0.0, losses = -0.0;
  for (double r : returns) {
    const double d = r - threshold;
    // A return equal to the threshold counts as a gain of 0. Returns 0.03, -0.01 and 0 against
    // threshold 0 give gains 0.03, losses 0.01 and a ratio of 3.
    const bool gain = d >= 0.0;  // a NaN is a loss
    gains += kept_or_neg_zero(gain, d);
    losses += kept_or_neg_zero(!gain, -d);
  }
  // One NaN return makes losses NaN, which fails this test and leaves the whole ratio absent.
  if (!positive_finite(losses)) return std::nullopt;
  return gains / losses;
}

}  // namespace kavora::metrics
