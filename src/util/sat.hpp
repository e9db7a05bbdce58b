#pragma once
// Saturating counts, explicit float-to-integer conversions and the
// NaN-aware comparisons the engine uses instead of std::max / std::min.
#include <cmath>
#include <cstdint>
#include <limits>

namespace kavora {

using Count = std::uint64_t;
inline constexpr Count kCountMax = std::numeric_limits<Count>::max();

constexpr Count sat_add(Count a, Count b) noexcept {
  Count r = a + b;
  return r < a ? kCountMax : r;
}
constexpr Count sat_sub(Count a, Count b) noexcept { return a > b ? a - b : 0; }
constexpr Count sat_mul(Count a, Count b) noexcept {
  if (a == 0 || b == 0) return 0;
  return a > kCountMax / b ? kCountMax : a * b;
}
constexpr Count max_count(Count a, Count b) noexcept { return a < b ? b : a; }
constexpr Count min_count(Count a, Count b) noexcept { return a < b ? a : b; }

// Float to integer, saturating at the bounds; NaN gives 0.
template <class Int>
constexpr Int sat_cast(double x) noexcept {
  if (std::isnan(x)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  // 2^(digits) is exactly representable; anything at or above it saturates.
  constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
  if (x <= lo) return std::numeric_limits<Int>::min();
  if (x >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(x);
}

// The larger of two floats, ignoring a NaN operand (NaN only when both are NaN).
constexpr double max_ignore_nan(double a, double b) noexcept {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? b : a;
}
constexpr double min_ignore_nan(double a, double b) noexcept {
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}

}  // namespace kavora
