/*
 * Holds the threshold and saved-state checks shared by the accumulating bars, and instantiates
 * their node classes.
 */
#include "indicators/timeframe/accumulate.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace kavora::indicators {

Status accumulate_check(double threshold) {
  if (!(std::isfinite(threshold) && threshold > 0.0))
    return fail(fmt::format("accumulate threshold must be finite and > 0, got {}", text::debug_float(threshold)));
  return {};
}

Status check_accumulated(double accumulated, double threshold) {
  // The upper bound is strict because update emits at equality: for a threshold of 100, 99.5 loads
  // and 100 does not.
  if (!(std::isfinite(accumulated) && accumulated >= 0.0 && accumulated < threshold))
    return fail(fmt::format("field `accumulated`: an open bar holds from 0 up to its threshold of {}, got {}",
                            text::debug_float(threshold), text::debug_float(accumulated)));
  return {};
}

// The reverse, an open bar with 0 accumulated, is legal, since skipped contributions still open
// the bucket.
Status check_accumulated_open(double accumulated, bool open) {
  if (accumulated != 0.0 && !open)
    return fail(fmt::format("field `open`: the state has accumulated {} towards a bar but saves no open bar",
                            text::debug_float(accumulated)));
  return {};
}

}  // namespace kavora::indicators

KAVORA_ACCUMULATE_NODES(KAVORA_INSTANTIATE_NODE_CLASS)
