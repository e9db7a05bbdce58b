/*
 * Computes reductions over the sample window and turns a WindowStats into JSON and back. The
 * moment and deviation methods take their mean or mean square over the period, so they need a full
 * window to be meaningful, while centred_sum_sq returns an undivided sum over the samples held.
 * Saving and restoring carry the running sum and slot order along with the samples, because both
 * affect later rounding.
 */
#include "indicators/kernels/window_stats.hpp"

#include <cmath>
#include <cstring>

#include "indicators/kernels/kernel_io.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

WindowStats::WindowStats(std::size_t period) : samples_(detail::checked_period(period)) {}

double WindowStats::centred_sum_sq(double mean) const noexcept {
  if (samples_.empty()) return 0.0;
  if (samples_.full()) {
    // One run in slot order, wherever head is: the slot order fixes the rounding.
    const auto s = samples_.slots();
    return centred_sum_sq_run(s.data(), s.size(), mean);
  }
  // Each run gets its own four partial sums, so the blocks of four start afresh at the second run.
  const auto a = samples_.first_run();
  double total = centred_sum_sq_run(a.data(), a.size(), mean);
  const auto b = samples_.second_run();
  if (!b.empty()) total = total + centred_sum_sq_run(b.data(), b.size(), mean);
  return total;
}

// With period 4 and samples 1, 2, 3, 4 the mean is 2.5 and the squared deviations add up to 5,
// giving m2 = 1.25, m3 = 0 and m4 = 10.25 / 4 = 2.5625.
CentralMoments WindowStats::central_moments() const noexcept {
  const double p = static_cast<double>(period());
  const double mean = sum_ / p;
  double m2 = 0.0, m3 = 0.0, m4 = 0.0;
  samples_.for_each([&](double x) {
    const double d = x - mean;
    const double d2 = d * d;
    m2 = m2 + d2;
    m3 = m3 + d * d2;
    m4 = m4 + d2 * d2;
  });
  return CentralMoments{mean, m2 / p, m3 / p, m4 / p};
}

double WindowStats::mean_abs_dev() const noexcept {
  const double p = static_cast<double>(period());
  const double mean = sum_ / p;
  double acc = 0.0;
  samples_.for_each([&](double x) { acc = acc + std::fabs(x - mean); });
  return acc / p;
}

// Samples at or above target add 0 but still count in the divisor: 3, -1, -2, 1 against target 0
// with period 4 give (1 + 4) / 4 = 1.25.
DownsideDev WindowStats::downside_dev(double target) const noexcept {
  const double p = static_cast<double>(period());
  double acc = 0.0;
  samples_.for_each([&](double x) {
    const double diff = x - target;
    const double d = diff < 0.0 ? diff : 0.0;  // a NaN difference counts as 0
    acc = acc + d * d;
  });
  const double ms = acc / p;
  return DownsideDev{std::sqrt(ms), ms};
}

namespace detail {

bool has_avx2() noexcept {
  // The processor is asked once, on the first call; later calls read the stored answer.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace detail

Json WindowStats::save_state() const {
  Json j = Json::object();
  j["period"] = static_cast<std::uint64_t>(period());
  j["window"] = samples_.save_state();
  j["sum"] = runtime::state::save(sum_);
  // A full window is summed in slot order, so the position of its oldest sample must survive the
  // save; head 0 is left out.
  if (samples_.full() && samples_.head() != 0) j["head"] = static_cast<std::uint64_t>(samples_.head());
  return j;
}

Result<WindowStats> WindowStats::load_core(const WindowStats& configured, const Json& saved) {
  std::size_t p = 0;
  const Json::array_t* window = nullptr;
  double sum = 0.0;
  KAVORA_TRY(detail::read_record(saved, "WindowStatsRepr", {"period", "window", "sum"}, 0,
                                 [&](std::size_t i, const Json* v) -> Status {
                                   switch (i) {
                                     case 0: return detail::put(detail::to_size(*v), p);
                                     case 1: return detail::put(detail::to_samples(*v), window);
                                     default: return detail::put(detail::to_sample(*v), sum);
                                   }
                                 }));
  if (p == 0) return fail("window period must be greater than zero");
  if (window->size() > p) return fail(detail::too_many_samples(window->size(), p));
  auto head = detail::saved_head(saved, p, window->size());
  if (!head) return fail(std::move(head).error());
  // Checked before the storage is allocated; building cannot fail.
  if (p != configured.period()) return fail(detail::saved_period_mismatch(p, configured.period()));
  WindowStats k(p);
  for (const Json& e : *window) k.samples_.push(*detail::to_sample(e));
  k.samples_.rotate_head_to(*head);
  // The pushes above went to the ring alone and left sum_ at 0.0. Adding the samples up again
  // could round differently and would lose a NaN kept from a sample already evicted.
  k.sum_ = sum;
  return k;
}

}  // namespace kavora::indicators
