/*
 * Turns a quotient into a count of whole steps, forgiving the rounding of binary division, and
 * scales that count back to a quantity.
 */
#include "live/venue/grid_snap.hpp"

#include <cmath>

namespace kavora::live {

namespace {

bool within(double q, double target) noexcept {
  double tol = 1e-9 * std::fabs(target);
  if (tol > 1e-3) tol = 1e-3;
  return std::fabs(q - target) <= tol;
}

}  // namespace

double whole_steps(double q, Snap mode) noexcept {
  if (!std::isfinite(q)) return q;
  if (mode == Snap::Down) {
    const double n = std::round(q);
    return within(q, n) ? n : std::floor(q);
  }
  const double below = std::floor(q);
  const double half = below + 0.5;
  // For -2.5, below is -3 and is the answer; for 2.5 it is 2, so 3 is.
  if (within(q, half)) return q < 0.0 ? below : below + 1.0;
  return std::round(q);
}

double snap_to_step(double value, double step, Snap mode) noexcept {
  // Written as a negation so a NaN step also returns the value.
  if (!(step > 0.0)) return value;
  return whole_steps(value / step, mode) * step;
}

}  // namespace kavora::live
