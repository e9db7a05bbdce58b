/*
 * Each step pulls one value from the source, folds it into the smoothing kernel and keeps the
 * result in value_, which is empty after a bar without a source value. create checks the period
 * before it builds the node. Reset, save and load share the slot list of state_of, so they cover
 * the same members.
 */
#include "indicators/averages/ema.hpp"

#include "indicators/node/lifecycle.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

namespace {
// The addition is done in double, so the largest period cannot wrap. A period of 9 gives 0.2; 0
// gives 2, which ema_check has to refuse.
double alpha_of(Count period) noexcept { return 2.0 / (static_cast<double>(period) + 1.0); }
}  // namespace

Status ema_check(Count period) {
  // alpha = 2 / (period + 1) lies in (0, 1] for every period but 0.
  return check_params(kEmaNode, {period});
}

template <class In>
Ema<In>::Ema(Source source, Count period)
    : source_(std::move(source)), state_(EmaState::with_alpha(alpha_of(period))) {}

template <class In>
Ema<In>::Ema(Source source, EmaState state) : source_(std::move(source)), state_(std::move(state)) {}

template <class In>
Result<Ema<In>> Ema<In>::create(Source source, Count period) {
  KAVORA_TRY(ema_check(period));
  return Ema(std::move(source), period);
}

template <class In>
bool Ema<In>::step(const In& in, double& out) {
  double x = 0.0;
  if (!source_.step(in, x)) {
    // out stays unwritten on this path, so callers must go by the return value.
    value_.reset();
    return false;
  }
  const double v = state_.update(x);
  value_ = v;
  out = v;
  return true;
}

template <class In>
Count Ema<In>::warm_up_bars() const {
  return source_warm_up(source_.warm_up_bars());
}
template <class In>
Count Ema<In>::unstable_bars() const {
  // Settling follows from the kernel's alpha, not from a period, so it also holds for a node built
  // over a caller's EmaState.
  return sat_add(source_.unstable_bars(), ema_settling_bars(state_.alpha()));
}
template <class In>
template <class Self>
auto Ema<In>::state_of(Self& self) {
  return lifecycle::slots(lifecycle::child("source", self.source_), lifecycle::kernel("state", self.state_),
                          lifecycle::field("value", self.value_));
}

template <class In>
void Ema<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json Ema<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status Ema<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODES(Ema)
