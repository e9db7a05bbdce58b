/*
 * Validates window periods, as a returned error or as a stop, and lets a restored window sum its
 * squared deviations in the slot order it had when saved.
 */
#include "indicators/rolling_stat.hpp"

#include <fmt/format.h>

#include "indicators/window_size.hpp"
#include "util/stop.hpp"

namespace kavora::indicators {

Status window_period_check(Count period, std::size_t slot_bytes) {
  if (period == 0) return fail("window period must be greater than zero");
  // check_window_size reports by throwing Stop, which becomes a failed Status here.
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

Status SlotPhase::restore(const WindowStats& w, const Json& saved) {
  shift_ = 0;
  if (saved.is_null()) return {};
  auto h = json::to_u64(saved);
  if (!h) return fail(std::move(h).error());
  const std::size_t p = w.period();
  if (*h >= p) return fail(fmt::format("slot {} is outside a window of {} slots", *h, p));
  // Period 5 and saved head 2 give shift 3: the old slot 0 now sits in slot 3. The outer modulo
  // turns head 0 into shift 0, not 5.
  if (w.full()) shift_ = (p - *h) % p;
  return {};
}

double SlotPhase::centred_sum_sq(const WindowStats& w, double mean) const noexcept {
  if (shift_ == 0) return w.centred_sum_sq(mean);
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  // With 5 slots and shift 3, slots 3, 4, 0, 1 fill lanes 0 to 3 and slot 2 joins lane 0.
  for_each_lane(w.window().slots(), shift_, [&](std::size_t lane, double x) {
    const double d = x - mean;
    s[lane] = s[lane] + d * d;
  });
  return (s[0] + s[1]) + (s[2] + s[3]);
}

}  // namespace kavora::indicators
