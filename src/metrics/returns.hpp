#pragma once
// Moments, extremes, growth and risk-adjusted ratios of a per-bar return
// series or an equity curve. Sums run left to right from -0.0; NaN is never
// filtered unless a statistic says so. bars_per_year annualises;
// risk_free_rate is an annual fraction.
#include <optional>
#include <span>

namespace kavora::metrics {

// The mean; 0 when empty.
double mean_return(std::span<const double> returns);
// Sample deviation (n - 1 divisor); 0 for fewer than two values.
double stddev_return(std::span<const double> returns);
// The largest / smallest value, NaN skipped (NaN only when every value is);
// 0 when empty.
double best_return(std::span<const double> returns);
double worst_return(std::span<const double> returns);
// Share of values > 0; 0 when empty.
double positive_bars_ratio(std::span<const double> returns);
// m3 / m2^1.5 and m4 / m2^2 - 3 (population); absent when empty or m2 is 0.
std::optional<double> skewness(std::span<const double> returns);
std::optional<double> kurtosis(std::span<const double> returns);

// (final - initial) / initial, final the last point or initial when empty;
// 0 when initial is 0.
double total_return(std::span<const double> equity_curve, double initial_equity);
// (final / initial)^(1 / years) - 1, years = n / bars_per_year; absent when
// empty, bars_per_year <= 0, initial <= 0, final < 0 or years <= 0.
std::optional<double> cagr(std::span<const double> equity_curve, double initial_equity, double bars_per_year);
// bars_per_year x mean.
double annualized_return(std::span<const double> returns, double bars_per_year);
// sqrt(max(bars_per_year, 0)) x sample deviation.
double annualized_volatility(std::span<const double> returns, double bars_per_year);
// (bars_per_year x mean - risk_free_rate) / annualised volatility; absent
// unless the volatility is positive and finite.
std::optional<double> sharpe(std::span<const double> returns, double risk_free_rate, double bars_per_year);
// The same over the downside deviation sqrt(sum min(r - tau, 0)^2 / n),
// tau = risk_free_rate / bars_per_year (0 unless bars_per_year > 0).
std::optional<double> sortino(std::span<const double> returns, double risk_free_rate, double bars_per_year);
// cagr / the deepest drawdown of the curve alone; absent when cagr is or
// the drawdown is not positive and finite.
std::optional<double> calmar(std::span<const double> equity_curve, double initial_equity, double bars_per_year);
// Gains over losses about threshold; a NaN return counts among the losses.
// Absent unless the losses are positive and finite.
std::optional<double> omega(std::span<const double> returns, double threshold);

}  // namespace kavora::metrics
