#include "indicators/oscillators/stochastic.hpp"

#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status stochastic_check(Count period) { return check_params(kStochasticNode, {period}); }

Status stoch_rsi_check(Count rsi_period, Count stoch_period) {
  return check_params(kStochRsiNode, {rsi_period, stoch_period});
}

template <class In, class S>
Stochastic<In, S>::Stochastic(Source source, Count period)
    : source_(std::move(source)), min_(checked(stochastic_check(period), period)), max_(period) {}

template <class In, class S>
Result<Stochastic<In, S>> Stochastic<In, S>::create(Source source, Count period) {
  KAVORA_TRY(stochastic_check(period));
  return Stochastic(std::move(source), period);
}

template <class In, class S>
Count Stochastic<In, S>::warm_up_bars() const {
  return window_warm_up(source_.warm_up_bars(), min_.period());
}
template <class In, class S>
Count Stochastic<In, S>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In, class S>
Count Stochastic<In, S>::stable_bars() const {
  return sat_add(warm_up_bars(), unstable_bars());
}

template <class In, class S>
void Stochastic<In, S>::reset() {
  source_.reset();
  value_.reset();
  min_.reset();
  max_.reset();
}

template <class In, class S>
Json Stochastic<In, S>::save_state() const {
  Json j = Json::object();
  j["source"] = source_.save_state();
  j["min"] = min_.save_state();
  j["max"] = max_.save_state();
  j["value"] = runtime::state::save(value_);
  return j;
}

template <class In, class S>
Status Stochastic<In, S>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  KAVORA_TRY(l->kernel("min", min_));
  KAVORA_TRY(l->kernel("max", max_));
  return l->field("value", value_);
}

}  // namespace kavora::indicators

#define KAVORA_STOCHASTIC_INSTANTIATE(R)                             \
  KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Stochastic<R>) \
  KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Stochastic<R, ::kavora::indicators::Rsi<R>>)
KAVORA_FOR_EACH_ROOT(KAVORA_STOCHASTIC_INSTANTIATE)
