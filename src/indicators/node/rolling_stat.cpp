/*
 * Refuses a window period of zero or one too large for memory, as a failed Status or as a stop
 * that the constructor meets before its window is built.
 */
#include "indicators/node/rolling_stat.hpp"

#include "indicators/node/window_size.hpp"
#include "util/stop.hpp"

namespace kavora::indicators {

Status window_period_check(Count period, std::size_t slot_bytes) {
  // Zero needs its own test because window_fits accepts zero slots.
  if (period == 0) return fail("window period must be greater than zero");
  try {
    check_window_size("window", period, slot_bytes);
  } catch (const Stop& s) {
    return fail(s.message());
  }
  return {};
}

std::size_t checked_window_period(Count period, std::size_t slot_bytes) {
  if (period == 0) stop("window period must be greater than zero");
  check_window_size("window", period, slot_bytes);
  return period;
}

}  // namespace kavora::indicators
