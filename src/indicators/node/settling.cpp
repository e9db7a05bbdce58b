#include "indicators/node/settling.hpp"

#include <cmath>

namespace kavora::indicators {

namespace {
// ceil(ln 0.001 / ln r) as a count, for a decay factor r in (0, 1).
Count settling_of(double r) noexcept { return sat_cast<Count>(std::ceil(kLnSettled / std::log(r))); }
}  // namespace

Count ema_settling_bars(double alpha) noexcept {
  const double keep = 1.0 - alpha;
  if (!(keep > 0.0)) return 0;
  return settling_of(keep);
}

Count wilder_settling_bars(Count period) noexcept {
  const double n = static_cast<double>(period);
  const double keep = (-1.0 + n) / n;
  if (!(keep > 0.0)) return 0;
  return settling_of(keep);
}

}  // namespace kavora::indicators
