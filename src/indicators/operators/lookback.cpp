/*
 * Validates a lookback's period before its ring is built, and instantiates the lookback nodes over
 * each root, the number pass-through and the bar fields.
 */
#include "indicators/operators/lookback.hpp"

#include "indicators/node/window_size.hpp"
#include "util/stop.hpp"

namespace kavora::indicators::detail {

std::size_t checked_lookback_period(std::size_t period) {
  if (period == 0) stop("lookback period must be greater than zero");
  // Sized per optional, not per bare double, since a bar without a value occupies a slot too.
  check_window_size("lookback", period, sizeof(std::optional<double>));
  return period;
}

}  // namespace kavora::indicators::detail

#define KAVORA_LOOKBACK_INSTANTIATE_ROOT(I) \
  KAVORA_LOOKBACK_OPS(KAVORA_INSTANTIATE_NODE, ::kavora::indicators::RealChain<I>)
KAVORA_FOR_EACH_ROOT(KAVORA_LOOKBACK_INSTANTIATE_ROOT)
KAVORA_LOOKBACK_OPS(KAVORA_INSTANTIATE_NODE, ::kavora::indicators::Identity<double>)
#define KAVORA_LOOKBACK_INSTANTIATE_LEAF(S) KAVORA_LOOKBACK_OPS(KAVORA_INSTANTIATE_NODE, S)
KAVORA_FOR_EACH_BAR_FIELD(KAVORA_LOOKBACK_INSTANTIATE_LEAF)
