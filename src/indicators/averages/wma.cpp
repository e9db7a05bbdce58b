/*
 * Averages source values with linear weights, one bar per update: the source turns an input into
 * an optional number, and state_ takes that number into its window and returns the average. One
 * period check serves both create, which returns the failure, and the constructor. Reset, save and
 * load work from one slot list.
 */
#include "indicators/averages/wma.hpp"

#include "indicators/node/lifecycle.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status wma_check(Count period) { return check_params(kWmaNode, {period}); }

template <class In>
Wma<In>::Wma(Source source, Count period) : source_(std::move(source)), state_(checked(wma_check(period), period)) {}

template <class In>
Result<Wma<In>> Wma<In>::create(Source source, Count period) {
  KAVORA_TRY(wma_check(period));
  return Wma(std::move(source), period);
}

template <class In>
std::optional<double> Wma<In>::update(const In& in) {
  const std::optional<double> x = source_.update(in);
  // Leaving before state_ is touched keeps the gap out of the window, while value_ is still
  // emptied.
  if (!x) {
    value_.reset();
    return value_;
  }
  value_ = state_.update(*x);
  return value_;
}

template <class In>
Count Wma<In>::warm_up_bars() const {
  // A source that warms up in 5 bars and a period of 3 give 5 + 3 - 1 = 7.
  return window_warm_up(source_.warm_up_bars(), state_.period());
}
template <class In>
Count Wma<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
template <class Self>
auto Wma<In>::state_of(Self& self) {
  return lifecycle::slots(lifecycle::child("source", self.source_), lifecycle::kernel("state", self.state_),
                          lifecycle::field("value", self.value_));
}

template <class In>
void Wma<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json Wma<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status Wma<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODES(Wma)
