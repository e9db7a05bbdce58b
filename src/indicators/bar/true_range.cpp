/*
 * Computes the true range of each candle and its Wilder average. Atr owns a TrueRange and passes
 * each result of its step on to the Wilder state, so a bar without a candle stops at the first
 * stage and changes neither the previous close nor the average. Both nodes reset, save and load
 * through their own state_of list.
 */
#include "indicators/bar/true_range.hpp"

#include "indicators/node/lifecycle.hpp"
#include "indicators/averages/rma.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

template <class In>
TrueRange<In>::TrueRange(Source source) : source_(std::move(source)) {}

template <class In>
bool TrueRange<In>::step(const In& in, double& out) {
  market::Candle c{};
  if (!source_.step(in, c)) return false;
  // After a close of 9, a bar with high 12 and low 10 gives 3, the distance from 9 to 12, rather
  // than its own range of 2. The first candle has no previous close and uses high - low.
  const double tr = prev_close_ ? true_range_after(c.high, c.low, *prev_close_) : c.high - c.low;
  prev_close_ = c.close;
  value_ = tr;
  out = tr;
  return true;
}

template <class In>
Count TrueRange<In>::warm_up_bars() const {
  return source_warm_up(source_.warm_up_bars());
}
template <class In>
Count TrueRange<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
template <class Self>
auto TrueRange<In>::state_of(Self& self) {
  return lifecycle::slots(lifecycle::child("source", self.source_), lifecycle::field("prev_close", self.prev_close_),
                          lifecycle::field("value", self.value_));
}

template <class In>
void TrueRange<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json TrueRange<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status TrueRange<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

template <class In>
Atr<In>::Atr(Source source, Count period) : true_range_(std::move(source)), state_(period) {}

template <class In>
Result<Atr<In>> Atr<In>::create(Source source, Count period) {
  KAVORA_TRY(wilder_check(period));
  return Atr(std::move(source), period);
}

template <class In>
bool Atr<In>::step(const In& in, double& out) {
  double tr = 0.0;
  // Returning here leaves value_ at the last result, unlike the reset below for a candle whose
  // average is not ready yet.
  if (!true_range_.step(in, tr)) return false;
  double v = 0.0;
  const bool have = state_.step(tr, v);
  if (have) {
    value_ = v;
    out = v;
  } else {
    value_.reset();
  }
  return have;
}

template <class In>
Count Atr<In>::warm_up_bars() const {
  // The true range adds no bar of its own because the first candle already gives one: a source
  // warm-up of 1 and a period of 14 make 1 + 14 - 1 = 14.
  return window_warm_up(true_range_.source().warm_up_bars(), state_.period());
}
template <class In>
Count Atr<In>::unstable_bars() const {
  return sat_add(true_range_.source().unstable_bars(), wilder_settling_bars(state_.period()));
}
template <class In>
template <class Self>
auto Atr<In>::state_of(Self& self) {
  return lifecycle::slots(lifecycle::child("true_range", self.true_range_), lifecycle::kernel("state", self.state_),
                          lifecycle::field("value", self.value_));
}

template <class In>
void Atr<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json Atr<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status Atr<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_CANDLE_NODES(TrueRange)
KAVORA_INSTANTIATE_CANDLE_NODES(Atr)
