/*
 * Builds a WmaState for a period and converts it to and from JSON. The period fixes the divisor,
 * which is therefore derived again on restore, while the two running sums are saved because they
 * depend on the whole update history.
 */
#include "indicators/kernels/wma_state.hpp"

#include <cstdint>

#include "indicators/kernels/kernel_io.hpp"
#include "util/stop.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

namespace {

// Runs inside the member initialiser, so a zero period stops before the ring is built.
std::size_t checked_wma_period(std::size_t period) {
  if (period == 0) stop("WMA period must be greater than zero");
  return period;
}

// n (n + 1) / 2 in unsigned 64-bit arithmetic, halving the even factor
// first so the product does not wrap for any window that can be allocated.
double weight_total(std::uint64_t n) {
  // One of n and n + 1 is even, so the halving is exact: n = 4 gives 2 * 5 = 10, n = 5 gives 5 * 3
  // = 15.
  const std::uint64_t d = n % 2 == 0 ? (n / 2) * (n + 1) : n * ((n + 1) / 2);
  return static_cast<double>(d);
}

}  // namespace

WmaState::WmaState(std::size_t period)
    : window_(checked_wma_period(period)), period_f_(static_cast<double>(period)), divisor_(weight_total(period)) {}

Json WmaState::save_state() const {
  Json j = Json::object();
  j["period"] = static_cast<std::uint64_t>(period());
  j["window"] = window_.save_state();
  j["sum"] = runtime::state::save(sum_);
  j["weighted"] = runtime::state::save(weighted_);
  return j;
}

Result<WmaState> WmaState::load_core(const WmaState& configured, const Json& saved) {
  std::size_t p = 0;
  const Json::array_t* window = nullptr;
  double sum = 0.0, weighted = 0.0;
  KAVORA_TRY(detail::read_record(saved, "WmaStateRepr", {"period", "window", "sum", "weighted"}, 0,
                                 [&](std::size_t i, const Json* v) -> Status {
                                   switch (i) {
                                     case 0: return detail::put(detail::to_size(*v), p);
                                     case 1: return detail::put(detail::to_samples(*v), window);
                                     case 2: return detail::put(detail::to_sample(*v), sum);
                                     default: return detail::put(detail::to_sample(*v), weighted);
                                   }
                                 }));
  // A zero period in saved data comes back as an error; letting it reach the constructor would
  // stop instead.
  if (p == 0) return fail("WMA period must be greater than zero");
  // Fewer samples than the period is valid, a window still filling; more would make the pushes
  // below evict some.
  if (window->size() > p) return fail(detail::too_many_samples(window->size(), p));
  // Checked before the storage is allocated; building cannot fail.
  if (p != configured.period()) return fail(detail::saved_period_mismatch(p, configured.period()));
  WmaState k(p);
  for (const Json& e : *window) k.window_.push(*detail::to_sample(e));
  // Pushing into the ring directly bypasses update(), so both sums are still 0.0 here and take the
  // saved values, accumulated rounding included.
  k.sum_ = sum;
  k.weighted_ = weighted;
  return k;
}

}  // namespace kavora::indicators
