/*
 * Builds a price channel from two rolling extremes that read the same input, the highest of one
 * source and the lowest of another. Each half keeps its own window and state, and the node adds
 * only the three lines, which are set when both halves answer on the same bar and cleared
 * otherwise.
 */
#include "indicators/bands/donchian.hpp"

#include "indicators/node/rolling_stat.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status donchian_check(Count period) { return check_params(kDonchianNode, {period}); }

// high_ is declared before low_, so the period has passed its check by the time low_ takes it as
// it is.
template <class In>
Donchian<In>::Donchian(Source high, Source low, Count period)
    : high_(std::move(high), checked_window_period(period, sizeof(ExtremeEntry))), low_(std::move(low), period) {}

template <class In>
Result<Donchian<In>> Donchian<In>::create(Source high, Source low, Count period) {
  KAVORA_TRY(donchian_check(period));
  return Donchian(std::move(high), std::move(low), period);
}

template <class In>
std::optional<DonchianValue> Donchian<In>::update(const In& in) {
  // Both halves advance before either result is tested. Leaving early on an empty h would keep
  // this bar from low_ and let its window fall behind.
  const std::optional<double> h = high_.update(in);
  const std::optional<double> l = low_.update(in);
  if (!h || !l) {
    clear_lines();
    return std::nullopt;
  }
  upper_ = *h;
  lower_ = *l;
  middle_ = (*l + *h) * 0.5;
  return DonchianValue{*upper_, *middle_, *lower_};
}

template <class In>
Count Donchian<In>::warm_up_bars() const {
  return max_count(high_.warm_up_bars(), low_.warm_up_bars());
}
template <class In>
Count Donchian<In>::unstable_bars() const {
  // Halves stable after 30 and 24 bars with a warm-up of 20 give 30 - 20 = 10.
  return sat_sub(max_count(runtime::stable_bars_of(high_), runtime::stable_bars_of(low_)), warm_up_bars());
}
template <class In>
void Donchian<In>::reset() {
  high_.reset();
  low_.reset();
  clear_lines();
}

template <class In>
Json Donchian<In>::save_state() const {
  Json j = Json::object();
  j["high"] = high_.save_state();
  j["low"] = low_.save_state();
  j["upper"] = runtime::state::save(upper_);
  j["middle"] = runtime::state::save(middle_);
  j["lower"] = runtime::state::save(lower_);
  return j;
}

template <class In>
Status Donchian<In>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("high", high_));
  KAVORA_TRY(l->child("low", low_));
  KAVORA_TRY(l->field("upper", upper_));
  KAVORA_TRY(l->field("middle", middle_));
  return l->field("lower", lower_);
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODES(Donchian)
