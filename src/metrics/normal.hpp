#pragma once
// The standard normal distribution through the error function:
// Phi(z) = 0.5 erfc(-z / sqrt 2), Phi^-1(p) = -sqrt 2 erfc^-1(2p).
namespace kavora::metrics {

inline constexpr double kSqrt2 = 1.4142135623730951;

double normal_cdf(double z);
// NaN outside [0, 1]; -inf at 0 and inf at 1.
double normal_inv_cdf(double p);

}  // namespace kavora::metrics
