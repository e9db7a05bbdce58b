#pragma once
// The Sharpe family: annualised Sharpe of a series, the expected maximum
// Sharpe of many trials, and the probabilistic and deflated Sharpe ratios.
// risk_free_rate is an annual fraction; Sharpe ratios given or returned are
// annualised.
#include <cstdint>
#include <optional>
#include <span>

namespace kavora::metrics {

// Population moments: m2 = sum (x - m)^2 / n; skewness and excess kurtosis
// absent when m2 is 0.
struct Moments {
  double mean = 0.0;
  double m2 = 0.0;
  std::optional<double> skewness;
  std::optional<double> excess_kurtosis;
};
Moments population_moments(std::span<const double> x);

// (m B - R) / (sqrt(max(B, 0)) s), s the sample deviation; absent unless the
// denominator is positive and finite.
std::optional<double> annualized_sharpe(std::span<const double> returns, double risk_free_rate, double bars_per_year);

std::optional<double> expected_max_sharpe(std::uint64_t n_trials, double trial_sharpe_variance);

std::optional<double> probabilistic_sharpe(std::span<const double> returns, double risk_free_rate, double bars_per_year,
                                           double benchmark_sharpe);

// The probabilistic Sharpe ratio from known statistics: absent when one of
// them is absent, n_returns < 2 or bars_per_year <= 0.
std::optional<double> probabilistic_sharpe_from_stats(std::optional<double> sharpe_annualized,
                                                      std::optional<double> skewness_biased,
                                                      std::optional<double> excess_kurtosis, std::uint64_t n_returns,
                                                      double bars_per_year, double benchmark_sharpe);

std::optional<double> deflated_sharpe(std::span<const double> returns, double risk_free_rate, double bars_per_year,
                                      std::uint64_t n_trials, double trial_sharpe_variance);

std::optional<double> deflated_sharpe_from_stats(std::optional<double> sharpe_annualized,
                                                 std::optional<double> skewness_biased,
                                                 std::optional<double> excess_kurtosis, std::uint64_t n_returns,
                                                 double bars_per_year, std::uint64_t n_trials,
                                                 double trial_sharpe_variance);

}  // namespace kavora::metrics
