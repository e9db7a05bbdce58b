/*
 * Places bands around an exponential average at a distance set by the average true range. Every
 * input goes to both ema_ and atr_, which advance independently, and the lines are set only on a
 * bar where both give a value. The readiness counts combine the two the same way, taking the
 * slower one.
 */
#include "indicators/bands/keltner.hpp"

#include "indicators/averages/rma.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

// The counts follow the order of kKeltnerParams. Both have the same type, so swapping them would
// compile and test each period under the other's rule.
Status keltner_check(Count ema_period, Count atr_period) {
  return check_params(kKeltnerNode, {ema_period, atr_period});
}

template <class In>
Keltner<In>::Keltner(Source source, BarSource candle_source, Count ema_period, Count atr_period, double multiplier)
    : ema_(std::move(source), ema_period), atr_(std::move(candle_source), atr_period), multiplier_(multiplier) {}

template <class In>
Result<Keltner<In>> Keltner<In>::create(Source source, BarSource candle_source, Count ema_period, Count atr_period,
                                        double multiplier) {
  KAVORA_TRY(keltner_check(ema_period, atr_period));
  return Keltner(std::move(source), std::move(candle_source), ema_period, atr_period, multiplier);
}

template <class In>
std::optional<KeltnerValue> Keltner<In>::update(const In& in) {
  // Both averages are updated before the test, so a bar missing from one source still advances the
  // other.
  const std::optional<double> average = ema_.update(in);
  const std::optional<double> atr = atr_.update(in);
  if (!atr || !average) {
    clear_lines();
    return std::nullopt;
  }
  // An average of 100, a range of 1.5 and a multiplier of 2 give a width of 3 and lines at 103,
  // 100 and 97.
  const double width = *atr * multiplier_;
  upper_ = *average + width;
  middle_ = *average;
  lower_ = *average - width;
  return KeltnerValue{*upper_, *middle_, *lower_};
}

template <class In>
Count Keltner<In>::warm_up_bars() const {
  return max_count(max_count(ema_.source().warm_up_bars(), atr_.period()), 1);
}
// The settling tails of both averages count here, not in the warm-up. With the average stable at
// 60 bars, the range at 80 and a warm-up of 10, the result is 80 - 10 = 70.
template <class In>
Count Keltner<In>::unstable_bars() const {
  const Count average = runtime::stable_bars_of(ema_);
  const Count range = sat_add(atr_.period(), wilder_settling_bars(atr_.period()));
  return sat_sub(max_count(average, range), warm_up_bars());
}
template <class In>
void Keltner<In>::reset() {
  ema_.reset();
  atr_.reset();
  clear_lines();
}

template <class In>
Json Keltner<In>::save_state() const {
  Json j = Json::object();
  j["ema"] = ema_.save_state();
  j["atr"] = atr_.save_state();
  j["multiplier"] = json::from_f64(multiplier_);
  j["upper"] = runtime::state::save(upper_);
  j["middle"] = runtime::state::save(middle_);
  j["lower"] = runtime::state::save(lower_);
  return j;
}

template <class In>
Status Keltner<In>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("ema", ema_));
  KAVORA_TRY(l->child("atr", atr_));
  // The multiplier is passed as a converted copy, so a load leaves multiplier_ as constructed.
  KAVORA_TRY(l->param("multiplier", json::from_f64(multiplier_)));
  KAVORA_TRY(l->field("upper", upper_));
  KAVORA_TRY(l->field("middle", middle_));
  return l->field("lower", lower_);
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_CANDLE_NODES(Keltner)
