/*
 * Measures how the spread of lag-step differences compares with that of one-step differences over
 * a full window of source values. Each present value is pushed into a ring, and once the ring is
 * full the ratio is recomputed from scratch, so no running sums drift or need saving. Saved state
 * therefore holds the raw samples beside the parameters, and loading replays them into the ring.
 */
#include "indicators/node/flat.hpp"
#include "indicators/stats/variance_ratio.hpp"

#include <vector>

#include "indicators/node/rolling_stat.hpp"
#include "indicators/node/settling.hpp"
#include "indicators/kernels/kernel_io.hpp"
#include "runtime/state.hpp"
#include "runtime/work.hpp"
#include "util/stop.hpp"

namespace kavora::indicators {

namespace {

constexpr const char* kTooShort = "variance_ratio period must be at least lag + 2 (need >1 overlapping block)";

// period >= lag + 2 without overflow.
bool long_enough(Count period, Count lag) noexcept { return period >= 2 && period - 2 >= lag; }

// Runs while window_ is being initialized, so a period too short for the lag stops before the ring
// is built.
Count checked(Count period, Count lag) {
  if (!long_enough(period, lag)) stop(kTooShort);
  return checked_window_period(period, sizeof(double));
}

}  // namespace

Status variance_ratio_check(Count period, Count lag) {
  if (!long_enough(period, lag)) return fail(kTooShort);
  return check_params(kVarianceRatioNode, {period, lag});
}

double variance_ratio_of(const Ring<double>& w, Count lag) {
  const std::size_t n = w.len();
  runtime::note_work(2 * n);
  const double t = static_cast<double>(n - 1);
  // The one-step differences telescope, so their mean needs only the two end values.
  const double mu = (w[n - 1] - w[0]) / t;
  double s1 = 0.0;
  // Flatness is judged against the largest magnitude in the window, not the mean difference, which
  // can be near zero for large values.
  double scale = std::fabs(w[0]);
  for (std::size_t k = 1; k < n; ++k) {
    const double d = (w[k] - w[k - 1]) - mu;
    s1 = s1 + d * d;
    const double a = std::fabs(w[k]);
    if (a > scale) scale = a;
  }
  const double var1 = s1 / t;
  // Differences flat for the values they are taken of: no variance to compare.
  if (variance_is_flat(var1, scale)) return 1.0;
  const double q = static_cast<double>(lag);
  const double mu_q = mu * q;
  double s2 = 0.0;
  // Visits n - lag overlapping differences, which is the (t - q) + 1 in the divisor below.
  for (std::size_t i = 0; i + lag < n; ++i) {
    const double d = (w[i + lag] - w[i]) - mu_q;
    s2 = s2 + d * d;
  }
  // Since n >= lag + 2, t exceeds q and m stays positive. For {0, 1, 2, 1, 0} and lag 2, mu is 0,
  // var1 is 1, s2 is 4 + 0 + 4 = 8 and m is 0.5 × 3 × 2 = 3, so the ratio is 8/3.
  const double m = (1.0 - q / t) * (((t - q) + 1.0) * q);
  return (s2 / m) / var1;
}

template <class In>
VarianceRatio<In>::VarianceRatio(Source source, Count period, Count lag)
    : source_(std::move(source)), window_(checked(period, lag)), lag_(lag) {}

template <class In>
Result<VarianceRatio<In>> VarianceRatio<In>::create(Source source, Count period, Count lag) {
  KAVORA_TRY(variance_ratio_check(period, lag));
  return VarianceRatio(std::move(source), period, lag);
}

template <class In>
std::optional<double> VarianceRatio<In>::update(const In& in) {
  const std::optional<double> x = source_.update(in);
  // A bar without a value clears the result but leaves the ring as it was.
  if (!x) {
    value_.reset();
    return value_;
  }
  window_.push(*x);
  if (window_.full()) {
    value_ = variance_ratio_of(window_, lag_);
  } else {
    value_.reset();
  }
  return value_;
}

template <class In>
Count VarianceRatio<In>::warm_up_bars() const {
  return window_warm_up(source_.warm_up_bars(), period());
}
template <class In>
Count VarianceRatio<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
void VarianceRatio<In>::reset() {
  source_.reset();
  window_.clear();
  value_.reset();
}

template <class In>
Json VarianceRatio<In>::save_state() const {
  Json j = Json::object();
  j["source"] = source_.save_state();
  j["window"] = window_.save_state();
  j["period"] = static_cast<std::uint64_t>(period());
  j["lag"] = static_cast<std::uint64_t>(lag_);
  j["value"] = runtime::state::save(value_);
  return j;
}

template <class In>
Status VarianceRatio<In>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  // The window: numbers oldest first (a null is a non-finite value saved as null).
  auto samples = detail::to_samples(l->member("window"));
  if (!samples) return fail("field `window`: " + std::move(samples).error());
  const Json::array_t& saved = **samples;
  // Checked before the ring is touched: pushing too many samples would silently drop the oldest.
  if (saved.size() > period()) {
    // A window saved at a longer period is reported as that mismatch.
    KAVORA_TRY(l->param("period", Json(static_cast<std::uint64_t>(period()))));
    return fail("field `window`: " + detail::too_many_samples(saved.size(), period()));
  }
  window_.clear();
  for (const Json& e : saved) window_.push(*detail::to_sample(e));
  // Still needed after the size check, as a partly filled window fits many periods: 3 samples suit
  // a period of 5 or 10.
  KAVORA_TRY(l->param("period", Json(static_cast<std::uint64_t>(period()))));
  KAVORA_TRY(l->param("lag", Json(static_cast<std::uint64_t>(lag_))));
  return l->field("value", value_);
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODES(VarianceRatio)
