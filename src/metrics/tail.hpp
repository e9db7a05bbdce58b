#pragma once
// Order statistics and tail measures of a return series, as read off its
// ascending stable sort; each selects the ranks it reads instead of sorting a
// whole copy, and the input is unchanged. A NaN anywhere in a series of two
// or more values leaves it without an order: the result is then NaN (the tail
// ratio absent).
#include <optional>
#include <span>

namespace kavora::metrics {

// 0 for an empty series.
double median_return(std::span<const double> returns);
// Loss at the (1 - confidence) quantile, as a positive number; 0 when empty.
double value_at_risk(std::span<const double> returns, double confidence);
// Mean loss of the k smallest returns, k = floor((n - 1)(1 - confidence)) + 1.
double conditional_value_at_risk(std::span<const double> returns, double confidence);
// |P95 / P5|; absent when empty or when |P5| is zero or not finite.
std::optional<double> tail_ratio(std::span<const double> returns);

}  // namespace kavora::metrics
