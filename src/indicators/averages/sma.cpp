/*
 * A step advances the source and hands the outcome to take, which updates the windowed sum and
 * divides it by the period. Keeping the two apart lets a caller that already holds the source's
 * value use take alone. The warm-up count covers the filling of the window.
 */
#include "indicators/averages/sma.hpp"

#include "indicators/node/lifecycle.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status sma_check(Count period) { return check_params(kSmaNode, {period}); }

// stats_ must stay declared before period_, which reads the checked period back from it.
template <class In>
Sma<In>::Sma(Source source, Count period)
    : source_(std::move(source)),
      stats_(checked(sma_check(period), period)),
      period_(static_cast<double>(stats_.period())) {}

template <class In>
Result<Sma<In>> Sma<In>::create(Source source, Count period) {
  KAVORA_TRY(sma_check(period));
  return Sma(std::move(source), period);
}

template <class In>
bool Sma<In>::step(const In& in, double& out) {
  double x = 0.0;
  const bool has = source_.step(in, x);
  return take(has, x, out);
}

template <class In>
Count Sma<In>::warm_up_bars() const {
  return window_warm_up(source_.warm_up_bars(), stats_.period());
}
template <class In>
Count Sma<In>::unstable_bars() const {
  // A value that has left the window no longer counts, so no settling bars are added to the
  // source's.
  return source_.unstable_bars();
}
template <class In>
template <class Self>
auto Sma<In>::state_of(Self& self) {
  // period_ is not a slot: reset and load_state leave the divisor as the constructor set it.
  return lifecycle::slots(lifecycle::child("source", self.source_), lifecycle::kernel("stats", self.stats_),
                          lifecycle::field("value", self.value_));
}

template <class In>
void Sma<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json Sma<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status Sma<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODES(Sma)
