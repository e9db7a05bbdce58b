#pragma once
// Whether a window is flat: a spread (a deviation, range or standard
// deviation) at rounding level of the values it spreads about reads as no
// spread at all. The floor is relative to the values' own scale, so scaling
// an input by 1e-6 or 1e6 changes no decision; an exactly flat window (all
// values equal, or all zero) is flat. A NaN spread is never flat (it takes
// the formula, which yields NaN), nor is an infinite one.
#include <cmath>

namespace kavora::indicators {

// A spread at most this fraction of its values' magnitude is rounding noise:
// far above what sums and means leave behind (a few units in the last place),
// far below any price step.
inline constexpr double kFlatRelative = 1e-9;

// A spread about values of magnitude `scale`.
inline bool spread_is_flat(double spread, double scale) noexcept {
  return std::isfinite(spread) && spread <= kFlatRelative * std::fabs(scale);
}

// A variance (a squared spread) about values of magnitude `scale`.
inline bool variance_is_flat(double variance, double scale) noexcept {
  return std::isfinite(variance) && variance <= (kFlatRelative * kFlatRelative) * (scale * scale);
}

// A range hi - lo about the values lo and hi.
inline bool range_is_flat(double range, double lo, double hi) noexcept {
  const double a = std::fabs(lo), b = std::fabs(hi);
  return spread_is_flat(range, a < b ? b : a);
}

}  // namespace kavora::indicators
