#include "metrics/sharpe.hpp"

#include <cmath>

#include "metrics/basics.hpp"
#include "metrics/normal.hpp"
#include "util/sat.hpp"

namespace kavora::metrics {

namespace {

constexpr double kEulerGamma = 0.5772156649015329;
constexpr double kEulerGammaComplement = 0.42278433509846713;
constexpr double kE = 2.718281828459045;

// The expected maximum annualised Sharpe under the null, before the checks.
double expected_max(std::uint64_t n_trials, double variance) {
  const double n = static_cast<double>(n_trials);
  const double a = normal_inv_cdf(1.0 - 1.0 / n);
  const double b = normal_inv_cdf(1.0 + 1.0 / (n * -kE));
  return (b * kEulerGamma + a * kEulerGammaComplement) * std::sqrt(variance);
}

// (kurt + 2) 0.25 sr^2 + (1 - skew sr), the variance term of the Sharpe estimate.
double sharpe_variance_term(double sr, double skewness, double excess_kurtosis) {
  return (excess_kurtosis + 2.0) * 0.25 * sr * sr + (1.0 - skewness * sr);
}

}  // namespace

Moments population_moments(std::span<const double> x) {
  Moments out;
  if (x.empty()) return out;
  const double n = static_cast<double>(x.size());
  out.mean = mean_of(x);
  double s2 = -0.0, s3 = -0.0, s4 = -0.0;
  for (double v : x) {
    const double d = v - out.mean;
    const double d2 = d * d;
    s2 += d2;
    s3 += d2 * d;
    s4 += d2 * d2;
  }
  out.m2 = s2 / n;
  if (out.m2 != 0.0) {
    out.skewness = (s3 / n) / std::pow(out.m2, 1.5);
    out.excess_kurtosis = (s4 / n) / (out.m2 * out.m2) - 3.0;
  }
  return out;
}

std::optional<double> annualized_sharpe(std::span<const double> returns, double risk_free_rate, double bars_per_year) {
  if (returns.size() < 2) return std::nullopt;
  const double m = mean_of(returns);
  const double denom = std::sqrt(max_ignore_nan(bars_per_year, 0.0)) * sample_deviation(returns, m);
  if (!positive_finite(denom)) return std::nullopt;
  return (m * bars_per_year - risk_free_rate) / denom;
}

std::optional<double> expected_max_sharpe(std::uint64_t n_trials, double trial_sharpe_variance) {
  if (n_trials < 2 || !positive_finite(trial_sharpe_variance)) return std::nullopt;
  return expected_max(n_trials, trial_sharpe_variance);
}

std::optional<double> probabilistic_sharpe(std::span<const double> returns, double risk_free_rate, double bars_per_year,
                                           double benchmark_sharpe) {
  const std::size_t n = returns.size();
  if (n < 2 || bars_per_year <= 0.0) return std::nullopt;
  const Moments mo = population_moments(returns);
  const double ann_dev = std::sqrt(max_ignore_nan(bars_per_year, 0.0)) * sample_deviation(returns, mo.mean);
  if (!positive_finite(ann_dev) || mo.m2 == 0.0) return std::nullopt;
  const double root_b = std::sqrt(bars_per_year);
  const double sr = ((mo.mean * bars_per_year - risk_free_rate) / ann_dev) / root_b;
  const double d = sharpe_variance_term(sr, *mo.skewness, *mo.excess_kurtosis);
  if (!positive_finite(d)) return std::nullopt;
  const double z = std::sqrt(static_cast<double>(n - 1)) * (sr - benchmark_sharpe / root_b) / std::sqrt(d);
  if (!std::isfinite(z)) return std::nullopt;
  return normal_cdf(z);
}

std::optional<double> probabilistic_sharpe_from_stats(std::optional<double> sharpe_annualized,
                                                      std::optional<double> skewness_biased,
                                                      std::optional<double> excess_kurtosis, std::uint64_t n_returns,
                                                      double bars_per_year, double benchmark_sharpe) {
  if (!sharpe_annualized || !skewness_biased || !excess_kurtosis || n_returns < 2 || bars_per_year <= 0.0)
    return std::nullopt;  // a NaN bars_per_year passes and ends in a NaN z below
  const double root_b = std::sqrt(bars_per_year);
  const double sr = *sharpe_annualized / root_b;
  const double d = sharpe_variance_term(sr, *skewness_biased, *excess_kurtosis);
  if (!positive_finite(d)) return std::nullopt;
  const double z = std::sqrt(static_cast<double>(n_returns - 1)) * (sr - benchmark_sharpe / root_b) / std::sqrt(d);
  if (!std::isfinite(z)) return std::nullopt;
  return normal_cdf(z);
}

std::optional<double> deflated_sharpe(std::span<const double> returns, double risk_free_rate, double bars_per_year,
                                      std::uint64_t n_trials, double trial_sharpe_variance) {
  if (returns.size() < 2) return std::nullopt;
  const auto sharpe = annualized_sharpe(returns, risk_free_rate, bars_per_year);
  const Moments mo = population_moments(returns);
  return deflated_sharpe_from_stats(sharpe, mo.skewness, mo.excess_kurtosis, returns.size(), bars_per_year, n_trials,
                                    trial_sharpe_variance);
}

std::optional<double> deflated_sharpe_from_stats(std::optional<double> sharpe_annualized,
                                                 std::optional<double> skewness_biased,
                                                 std::optional<double> excess_kurtosis, std::uint64_t n_returns,
                                                 double bars_per_year, std::uint64_t n_trials,
                                                 double trial_sharpe_variance) {
  if (!positive_finite(trial_sharpe_variance) || n_trials <= 1) return std::nullopt;
  if (n_returns <= 1 || !sharpe_annualized || !skewness_biased || !excess_kurtosis || !(bars_per_year > 0.0))
    return std::nullopt;
  const double root_b = std::sqrt(bars_per_year);
  const double sr = *sharpe_annualized / root_b;
  const double d = sharpe_variance_term(sr, *skewness_biased, *excess_kurtosis);
  if (!positive_finite(d)) return std::nullopt;
  const double benchmark = expected_max(n_trials, trial_sharpe_variance) / root_b;
  const double z = std::sqrt(static_cast<double>(n_returns - 1)) * (sr - benchmark) / std::sqrt(d);
  if (!std::isfinite(z)) return std::nullopt;
  return normal_cdf(z);
}

}  // namespace kavora::metrics
