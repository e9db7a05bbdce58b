#include "indicators/kernels/wilder_state.hpp"

#include <cmath>

#include <fmt/format.h>

#include "indicators/kernels/kernel_io.hpp"
#include "util/stop.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

WilderState::WilderState(std::size_t period) : period_(period), period_f_(static_cast<double>(period)) {
  if (period == 0) stop("Wilder period must be greater than zero");
}

Json WilderState::save_state() const {
  Json j = Json::object();
  j["period"] = static_cast<std::uint64_t>(period_);
  j["seen"] = static_cast<std::uint64_t>(seen_);
  j["sum"] = runtime::state::save(sum_);
  j["value"] = runtime::state::save(value_);
  return j;
}

Result<WilderState> WilderState::load_core(const WilderState& configured, const Json& saved) {
  std::size_t p = 0, seen = 0;
  double sum = 0.0;
  std::optional<double> value;
  KAVORA_TRY(detail::read_record(saved, "WilderState", {"period", "seen", "sum", "value"}, 0b1000,
                                 [&](std::size_t i, const Json* v) -> Status {
                                   switch (i) {
                                     case 0: return detail::put(detail::to_size(*v), p);
                                     case 1: return detail::put(detail::to_size(*v), seen);
                                     case 2: return detail::put(detail::to_sample(*v), sum);
                                     default:
                                       if (v == nullptr) return {};  // no value
                                       return detail::put(json::to_opt_f64(*v), value);
                                   }
                                 }));
  if (p != configured.period_) return fail(detail::saved_period_mismatch(p, configured.period_));
  // Seeding ends when seen reaches the period exactly: a larger count could
  // never yield a value.
  if (seen > p) return fail(fmt::format("seeding has seen {} samples, more than its period of {}", seen, p));
  WilderState k = configured;
  k.seen_ = seen;
  k.sum_ = sum;
  k.value_ = value;
  // Seeding is complete, so a missing value is one that was not finite when
  // saved (written as null): it continues as NaN, as the saved run does,
  // instead of waiting for a seeding that can never finish.
  if (!k.value_ && seen == p) k.value_ = std::nan("");
  return k;
}

}  // namespace kavora::indicators
