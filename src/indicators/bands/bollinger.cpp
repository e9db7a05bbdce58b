/*
 * Turns each source value into a mean and two lines at equal distance from it. The source feeds
 * stats_, which holds the window, and the three lines are derived from its sum and centred squares
 * only when both steps succeed. The lines are stored as well as returned, and are set or cleared
 * together, since value() needs all three.
 */
#include "indicators/bands/bollinger.hpp"

#include <cmath>

#include "indicators/node/rolling_stat.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status bollinger_check(Count period) { return check_params(kBollingerNode, {period}); }

template <class In>
Bollinger<In>::Bollinger(Source source, Count period, double k)
    : source_(std::move(source)), stats_(checked_window_period(period, sizeof(double))), k_(k) {}

template <class In>
Result<Bollinger<In>> Bollinger<In>::create(Source source, Count period, double k) {
  KAVORA_TRY(bollinger_check(period));
  return Bollinger(std::move(source), period, k);
}

template <class In>
std::optional<BollingerValue> Bollinger<In>::update(const In& in) {
  const std::optional<double> x = source_.update(in);
  // The order matters: stats_ is updated only when x holds a value, so a gap never enters the
  // window. A window that is still filling clears the lines too.
  if (!x || !stats_.update(*x)) {
    clear_lines();
    return std::nullopt;
  }
  const double n = static_cast<double>(stats_.period());
  const double mean = stats_.sum() / n;
  // Dividing by n gives the population deviation. For 2, 4, 6 and k = 2 the mean is 4, the squares
  // sum to 8, and the width is sqrt(8 / 3) * 2, about 3.27.
  const double width = std::sqrt(stats_.centred_sum_sq(mean) / n) * k_;
  upper_ = mean + width;
  middle_ = mean;
  lower_ = mean - width;
  return BollingerValue{*upper_, *middle_, *lower_};
}

template <class In>
Count Bollinger<In>::warm_up_bars() const {
  return window_warm_up(source_.warm_up_bars(), period());
}
template <class In>
Count Bollinger<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
void Bollinger<In>::reset() {
  source_.reset();
  clear_lines();
  stats_.reset();
}

template <class In>
Json Bollinger<In>::save_state() const {
  Json j = Json::object();
  j["source"] = source_.save_state();
  j["stats"] = stats_.save_state();
  j["k"] = json::from_f64(k_);
  j["upper"] = runtime::state::save(upper_);
  j["middle"] = runtime::state::save(middle_);
  j["lower"] = runtime::state::save(lower_);
  return j;
}

template <class In>
Status Bollinger<In>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  KAVORA_TRY(l->kernel("stats", stats_));
  // k_ goes in as a converted copy, so loading cannot change it: the node keeps the k it was built
  // with.
  KAVORA_TRY(l->param("k", json::from_f64(k_)));
  KAVORA_TRY(l->field("upper", upper_));
  KAVORA_TRY(l->field("middle", middle_));
  return l->field("lower", lower_);
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODES(Bollinger)
