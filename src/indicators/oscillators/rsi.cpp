/*
 * Validates and builds the RSI node, reports its warm-up and settling counts, and routes reset,
 * save and load through one slot list, while the per-bar step stays inline in the header.
 */
#include "indicators/oscillators/rsi.hpp"

#include "indicators/node/lifecycle.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"
#include "util/stop.hpp"

namespace kavora::indicators {

Status rsi_check(Count period) { return check_params(kRsiNode, {period}); }

namespace {
// Lets the check run inside the initializer list: gain_ is declared before loss_, so a bad period
// stops before either average is built from it.
Count checked_period(Count period) {
  if (auto st = rsi_check(period); !st) stop(st.error());
  return period;
}
}  // namespace

template <class In>
Rsi<In>::Rsi(Source source, Count period) : source_(std::move(source)), gain_(checked_period(period)), loss_(period) {}

template <class In>
Result<Rsi<In>> Rsi<In>::create(Source source, Count period) {
  KAVORA_TRY(rsi_check(period));
  return Rsi(std::move(source), period);
}

template <class In>
Count Rsi<In>::warm_up_bars() const {
  // The first source value only sets prev_, and `period` changes must follow. With a source ready
  // at bar 1 and period 14, the first index comes at bar 15.
  return sat_add(source_warm_up(source_.warm_up_bars()), gain_.period());
}
template <class In>
Count Rsi<In>::unstable_bars() const {
  // Both averages share one period and step together, so one tail covers them.
  return sat_add(source_.unstable_bars(), wilder_settling_bars(gain_.period()));
}
template <class In>
template <class Self>
auto Rsi<In>::state_of(Self& self) {
  return lifecycle::slots(lifecycle::child("source", self.source_), lifecycle::field("prev", self.prev_),
                          lifecycle::kernel("gain", self.gain_), lifecycle::kernel("loss", self.loss_),
                          lifecycle::field("value", self.value_));
}

template <class In>
void Rsi<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json Rsi<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status Rsi<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODES(Rsi)
