/*
 * Builds the on-balance volume node and handles its warm-up counts and state, while the per-candle
 * arithmetic stays inline in the header. Reset, save and load all go through the one slot list of
 * state_of, so they cover the same members.
 */
#include "indicators/bar/obv.hpp"

#include "indicators/node/lifecycle.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

template <class In>
Obv<In>::Obv(Source source) : source_(std::move(source)) {}

template <class In>
Count Obv<In>::warm_up_bars() const {
  return source_warm_up(source_.warm_up_bars());
}
template <class In>
Count Obv<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
template <class Self>
auto Obv<In>::state_of(Self& self) {
  // The close and the total belong together: update carries the total on only when both are
  // present, and otherwise restarts it at the candle's own volume.
  return lifecycle::slots(lifecycle::child("source", self.source_), lifecycle::field("prev_close", self.prev_close_),
                          lifecycle::field("value", self.value_));
}

template <class In>
void Obv<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json Obv<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status Obv<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Obv<::kavora::snapshot::Snapshot>)
KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Obv<::kavora::market::Candle>)
