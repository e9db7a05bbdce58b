#pragma once
// The bar counts of the moving averages' accounting: the settling tails of
// the infinite-memory smoothings (the bars after which the seed's weight has
// fallen to 0.001 or below) and the warm-up of a window over a source.
#include "util/sat.hpp"

namespace kavora::indicators {

using kavora::Count;

// ln(0.001), the weight the settling counts wait for.
inline constexpr double kLnSettled = -6.907755278982137;

// k(alpha) of an exponential average: 0 when 1 - alpha <= 0, otherwise
// ceil(ln 0.001 / ln(1 - alpha)), saturating (a negative or NaN ceiling is 0).
Count ema_settling_bars(double alpha) noexcept;

// s(n) of a Wilder average of period n: 0 when (-1 + n) / n <= 0 (n <= 1),
// otherwise ceil(ln 0.001 / ln((-1 + n) / n)), saturating.
Count wilder_settling_bars(Count period) noexcept;

// A source counts a warm-up of 0 as 1.
constexpr Count source_warm_up(Count w) noexcept { return max_count(w, 1); }

// max(w, 1) + period - 1: the first bar of a window of `period` source values.
constexpr Count window_warm_up(Count w, Count period) noexcept {
  return sat_sub(sat_add(source_warm_up(w), period), 1);
}

}  // namespace kavora::indicators
