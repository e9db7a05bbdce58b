/*
 * Validates and builds the stochastic node over either a boxed source or an RSI held by value,
 * reports its bar counts, and handles its state through one slot list.
 */
#include "indicators/oscillators/stochastic.hpp"

#include "indicators/node/lifecycle.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status stochastic_check(Count period) { return check_params(kStochasticNode, {period}); }

Status stoch_rsi_check(Count rsi_period, Count stoch_period) {
  return check_params(kStochRsiNode, {rsi_period, stoch_period});
}

// min_ is declared before max_, so the period is checked before either window is built.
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
  // The source's first value already fills one window slot, so only period - 1 more are needed: a
  // source ready at bar 1 with period 14 gives bar 14.
  return window_warm_up(source_.warm_up_bars(), min_.period());
}
template <class In, class S>
Count Stochastic<In, S>::unstable_bars() const {
  // The windows add no tail, since a value older than `period` source values no longer affects the
  // range.
  return source_.unstable_bars();
}
template <class In, class S>
template <class Self>
auto Stochastic<In, S>::state_of(Self& self) {
  // A member that carries over between bars must be listed here, or reset, save and load would all
  // miss it.
  return lifecycle::slots(lifecycle::child("source", self.source_), lifecycle::kernel("min", self.min_),
                          lifecycle::kernel("max", self.max_), lifecycle::field("value", self.value_));
}

template <class In, class S>
void Stochastic<In, S>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In, class S>
Json Stochastic<In, S>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In, class S>
Status Stochastic<In, S>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

// Each root gets both forms, matching the extern declarations in the header.
#define KAVORA_STOCHASTIC_INSTANTIATE(R)                             \
  KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Stochastic<R>) \
  KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Stochastic<R, ::kavora::indicators::Rsi<R>>)
KAVORA_FOR_EACH_ROOT(KAVORA_STOCHASTIC_INSTANTIATE)
