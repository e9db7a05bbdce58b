/*
 * Computes the Aroon lines from two sliding windows, one over candle highs and one over lows. Each
 * candle feeds both windows, and the age of each window's front entry becomes a percentage of the
 * period. The lines are stored as optionals that value() reads back, and a single slot list drives
 * reset, save and load.
 */
#include "indicators/trend/aroon.hpp"

#include "indicators/node/lifecycle.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status aroon_check(Count period) { return check_params(kAroonNode, {period}); }

// The period is checked while highest_ is initialized, before 1 is added. lowest_ adds 1 unchecked
// and relies on being declared after highest_.
template <class In>
Aroon<In>::Aroon(Source source, Count period)
    : source_(std::move(source)),
      period_(period),
      highest_(checked(aroon_check(period), period) + 1),
      lowest_(period + 1) {}

template <class In>
Result<Aroon<In>> Aroon<In>::create(Source source, Count period) {
  KAVORA_TRY(aroon_check(period));
  return Aroon(std::move(source), period);
}

template <class In>
std::optional<AroonValue> Aroon<In>::value() const noexcept {
  if (!up_ || !down_ || !oscillator_) return std::nullopt;
  return AroonValue{*up_, *down_, *oscillator_};
}

template <class In>
std::optional<AroonValue> Aroon<In>::update(const In& in) {
  const std::optional<market::Candle> c = source_.update(in);
  // The stored lines stay as they were, so value() may still return the previous result although
  // this update yields nothing.
  if (!c) return std::nullopt;
  highest_.update(c->high);
  lowest_.update(c->low);
  const Count size = period_ + 1;
  // The entry tests guard the front() reads below, which need a non-empty window.
  const bool full =
      highest_.count() >= size && highest_.entries() > 0 && lowest_.count() >= size && lowest_.entries() > 0;
  if (!full) {
    up_.reset();
    down_.reset();
    oscillator_.reset();
    return std::nullopt;
  }
  // The newest sample has index count - 1. With period 14, count 20 and a front index of 15, the
  // high is 4 candles old and up is (14 - 4) * 100 / 14, about 71.43.
  const Count since_high = highest_.count() - 1 - highest_.front().index;
  const Count since_low = lowest_.count() - 1 - lowest_.front().index;
  const double n = static_cast<double>(period_);
  const double up = ((n - static_cast<double>(since_high)) * 100.0) / n;
  const double down = ((n - static_cast<double>(since_low)) * 100.0) / n;
  up_ = up;
  down_ = down;
  oscillator_ = up - down;
  return value();
}

template <class In>
Count Aroon<In>::warm_up_bars() const {
  return sat_add(source_warm_up(source_.warm_up_bars()), period_);
}
template <class In>
Count Aroon<In>::unstable_bars() const {
  return source_.unstable_bars();
}
// Self is deduced so that the const save and the mutating reset and load share one list. State
// added to the node must be listed here, or all three will miss it.
template <class In>
template <class Self>
auto Aroon<In>::state_of(Self& self) {
  return lifecycle::slots(lifecycle::child("source", self.source_),
                          lifecycle::param("period", Json(static_cast<std::uint64_t>(self.period_))),
                          lifecycle::kernel("highest", self.highest_), lifecycle::kernel("lowest", self.lowest_),
                          lifecycle::field("up", self.up_), lifecycle::field("down", self.down_),
                          lifecycle::field("oscillator", self.oscillator_));
}

template <class In>
void Aroon<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json Aroon<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status Aroon<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_CANDLE_NODES(Aroon)
