/*
 * Each step passes a source value to the Wilder kernel, which may still be collecting its seed, so
 * a bar can end empty for two reasons: no source value, or an unfinished seed. value_ mirrors the
 * latest bar either way. The bar counts combine the source's own figures with those of the
 * kernel's period.
 */
#include "indicators/averages/rma.hpp"

#include "indicators/node/lifecycle.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status wilder_check(Count period) { return check_params(kRmaNode, {period}); }

template <class In>
Rma<In>::Rma(Source source, Count period) : source_(std::move(source)), state_(period) {}

template <class In>
Result<Rma<In>> Rma<In>::create(Source source, Count period) {
  KAVORA_TRY(wilder_check(period));
  return Rma(std::move(source), period);
}

template <class In>
bool Rma<In>::step(const In& in, double& out) {
  double x = 0.0;
  if (!source_.step(in, x)) {
    value_.reset();
    return false;
  }
  double v = 0.0;
  // A value taken during seeding is consumed although nothing is yielded. With period 3, the
  // values 1, 2, 3 yield nothing twice and then 2; a following 5 moves the average to 2 + (5 - 2)
  // / 3 = 3.
  if (!state_.step(x, v)) {
    value_.reset();
    return false;
  }
  value_ = v;
  out = v;
  return true;
}

template <class In>
Count Rma<In>::warm_up_bars() const {
  return window_warm_up(source_.warm_up_bars(), state_.period());
}
template <class In>
Count Rma<In>::unstable_bars() const {
  // The seed's influence fades but is never cut off as in a window, hence the settling bars on top
  // of the source's.
  return sat_add(source_.unstable_bars(), wilder_settling_bars(state_.period()));
}
template <class In>
template <class Self>
auto Rma<In>::state_of(Self& self) {
  return lifecycle::slots(lifecycle::child("source", self.source_), lifecycle::kernel("state", self.state_),
                          lifecycle::field("value", self.value_));
}

template <class In>
void Rma<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json Rma<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status Rma<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODES(Rma)
