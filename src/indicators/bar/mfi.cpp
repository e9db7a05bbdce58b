/*
 * Constructs a money flow index node, reports its bar counts and handles its state. The node keeps
 * the previous typical price and two window kernels of equal period, one for positive and one for
 * negative flow. Reset, save and load go through one slot list, so a member added there reaches
 * all three.
 */
#include "indicators/bar/mfi.hpp"

#include "indicators/node/lifecycle.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status mfi_check(Count period) { return check_params(kMfiNode, {period}); }

template <class In>
Mfi<In>::Mfi(Source source, Count period)
    : source_(std::move(source)), positive_(checked(mfi_check(period), period)), negative_(period) {}

template <class In>
Result<Mfi<In>> Mfi<In>::create(Source source, Count period) {
  KAVORA_TRY(mfi_check(period));
  return Mfi(std::move(source), period);
}

// The full period is added, not period - 1, because the first candle has no earlier typical price
// to compare with. A source ready at bar 1 and a period of 14 give 15.
template <class In>
Count Mfi<In>::warm_up_bars() const {
  return sat_add(source_warm_up(source_.warm_up_bars()), positive_.period());
}
template <class In>
Count Mfi<In>::unstable_bars() const {
  return source_.unstable_bars();
}
// Self is deduced as const for save_state and as mutable for reset and load_state, so one list
// serves both.
template <class In>
template <class Self>
auto Mfi<In>::state_of(Self& self) {
  return lifecycle::slots(lifecycle::child("source", self.source_),
                          lifecycle::field("prev_typical", self.prev_typical_),
                          lifecycle::kernel("positive", self.positive_), lifecycle::kernel("negative", self.negative_),
                          lifecycle::field("value", self.value_));
}

template <class In>
void Mfi<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json Mfi<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status Mfi<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Mfi<::kavora::snapshot::Snapshot>)
KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Mfi<::kavora::market::Candle>)
