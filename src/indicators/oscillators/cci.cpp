/*
 * Computes the commodity channel index one bar at a time. Each update pulls one source value,
 * pushes it into the window statistics and scales its distance from the window's mean. Reset, save
 * and load all go through the one slot list in state_of, so they cover the same members.
 */
#include "indicators/node/flat.hpp"
#include "indicators/oscillators/cci.hpp"

#include "indicators/node/lifecycle.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status cci_check(Count period) { return check_params(kCciNode, {period}); }

template <class In>
Cci<In>::Cci(Source source, Count period) : source_(std::move(source)), stats_(checked(cci_check(period), period)) {}

template <class In>
Result<Cci<In>> Cci<In>::create(Source source, Count period) {
  // Checked before constructing, so a bad period comes back as an error where the constructor
  // would stop.
  KAVORA_TRY(cci_check(period));
  return Cci(std::move(source), period);
}

template <class In>
std::optional<double> Cci<In>::update(const In& in) {
  const std::optional<double> x = source_.update(in);
  if (!x || !stats_.update(*x)) {
    value_.reset();
    return value_;
  }
  const double d = stats_.mean_abs_dev();
  const double mean = stats_.sum() / static_cast<double>(stats_.period());
  // Equal values give a zero deviation, which the formula below would divide by.
  if (spread_is_flat(d, mean)) {
    value_ = 0.0;
  } else {
    // For a window of 1, 2, 3 the mean is 2 and the deviation 2/3, so 3 gives 1 / 0.01 = 100.
    value_ = (*x - mean) / (d * 0.015);
  }
  return value_;
}

template <class In>
Count Cci<In>::warm_up_bars() const {
  return window_warm_up(source_.warm_up_bars(), stats_.period());
}
template <class In>
Count Cci<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
template <class Self>
auto Cci<In>::state_of(Self& self) {
  return lifecycle::slots(lifecycle::child("source", self.source_), lifecycle::kernel("stats", self.stats_),
                          lifecycle::field("value", self.value_));
}

template <class In>
void Cci<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json Cci<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status Cci<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODES(Cci)
