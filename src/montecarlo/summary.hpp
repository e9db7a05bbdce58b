#pragma once
// Summaries of a Monte Carlo sample: an interpolated percentile with NaN
// dropped, and the sample deviation of the finite values.
#include <optional>
#include <span>

namespace kavora::montecarlo {

// p is a fraction (0.025 for the 2.5th percentile), clamped to [0, 1];
// absent when no value is left or p is not finite.
std::optional<double> percentile(std::span<const double> values, double p);

// Bessel-corrected deviation of the finite values; absent with fewer than two.
std::optional<double> std_dev(std::span<const double> values);

}  // namespace kavora::montecarlo
