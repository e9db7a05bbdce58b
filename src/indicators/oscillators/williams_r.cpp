/*
 * Builds WilliamsR nodes, counts their bars and handles their state, while the per-candle
 * arithmetic stays in the header. One period check guards both ways of building, and one slot list
 * serves reset, save and load, so the three cover the same members.
 */
#include "indicators/oscillators/williams_r.hpp"

#include "indicators/node/lifecycle.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status williams_r_check(Count period) { return check_params(kWilliamsRNode, {period}); }

// The check sits in highest_'s initialiser, so a bad period stops before lowest_ takes the same
// number unchecked.
template <class In>
WilliamsR<In>::WilliamsR(Source source, Count period)
    : source_(std::move(source)), highest_(checked(williams_r_check(period), period)), lowest_(period) {}

template <class In>
Result<WilliamsR<In>> WilliamsR<In>::create(Source source, Count period) {
  KAVORA_TRY(williams_r_check(period));
  return WilliamsR(std::move(source), period);
}

template <class In>
Count WilliamsR<In>::warm_up_bars() const {
  // With period 14 over a source that needs 1 bar: max(1, 1) + 14 - 1 = 14.
  return window_warm_up(source_.warm_up_bars(), highest_.period());
}
template <class In>
Count WilliamsR<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
template <class Self>
auto WilliamsR<In>::state_of(Self& self) {
  // A new stateful member must be listed here, or reset would keep its old value and saved states
  // would lack it.
  return lifecycle::slots(lifecycle::child("source", self.source_), lifecycle::kernel("highest", self.highest_),
                          lifecycle::kernel("lowest", self.lowest_), lifecycle::field("value", self.value_));
}

template <class In>
void WilliamsR<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json WilliamsR<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status WilliamsR<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::WilliamsR<::kavora::snapshot::Snapshot>)
KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::WilliamsR<::kavora::market::Candle>)
