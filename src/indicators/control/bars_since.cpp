/*
 * Implements two clocks, one counting bars since a signal was true, the other counting samples
 * since a window's extreme. Each update advances the source first, then the node's own counter or
 * window, and stores the result in value_. Reset, save and load all go through state_of, so a new
 * state field must be listed there or all three will miss it.
 */
#include "indicators/control/bars_since.hpp"

#include "indicators/node/lifecycle.hpp"
#include "indicators/node/rolling_stat.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

// BarsSince.

template <class In>
std::optional<double> BarsSince<In>::update(const In& in) {
  const std::optional<bool> fired = source_.update(in);
  // Signals false, true, false, none, false give nothing, 0, 1, 1, 2. A false before the first
  // true leaves the count empty.
  if (fired) {
    if (*fired) {
      count_ = 0;
    } else if (count_) {
      // Saturates because a wrap to 0 would look like a fresh firing.
      count_ = sat_add(*count_, 1);
    }
  }
  value_ = count_ ? std::optional<double>(static_cast<double>(*count_)) : std::nullopt;
  return value_;
}

template <class In>
Count BarsSince<In>::warm_up_bars() const {
  return source_.warm_up_bars();
}
template <class In>
Count BarsSince<In>::unstable_bars() const {
  return source_.unstable_bars();
}
// Self is deduced as const for save_state and non-const for reset and load_state, so one list
// serves all three.
template <class In>
template <class Self>
auto BarsSince<In>::state_of(Self& self) {
  return lifecycle::slots(lifecycle::child("source", self.source_), lifecycle::field("count", self.count_),
                          lifecycle::field("value", self.value_));
}

template <class In>
void BarsSince<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json BarsSince<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status BarsSince<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

// BarsSinceExtreme.

Status bars_since_extreme_check(Count period) { return check_params(kBarsSinceHighNode, {period}); }

template <class In, class Op>
BarsSinceExtreme<In, Op>::BarsSinceExtreme(Source source, Count period)
    : source_(std::move(source)), extreme_(checked_window_period(period, sizeof(ExtremeEntry))) {}

template <class In, class Op>
Result<BarsSinceExtreme<In, Op>> BarsSinceExtreme<In, Op>::create(Source source, Count period) {
  KAVORA_TRY(bars_since_extreme_check(period));
  return BarsSinceExtreme(std::move(source), period);
}

template <class In, class Op>
std::optional<double> BarsSinceExtreme<In, Op>::update(const In& in) {
  const std::optional<double> x = source_.update(in);
  // The missing value clears the output but not the window, so counting resumes with the next
  // sample.
  if (!x) {
    value_.reset();
    return value_;
  }
  extreme_.update(*x);
  // The entries test guards front(), which needs at least one entry even when enough samples have
  // come.
  if (extreme_.count() < extreme_.period() || extreme_.entries() == 0) {
    value_.reset();
  } else {
    // Sample indices start at 0, so the newest is count - 1. With period 3 and MaxOp, samples 5,
    // 9, 7 give (3 - 1) - 1 = 1.
    value_ = static_cast<double>((extreme_.count() - 1) - extreme_.front().index);
  }
  return value_;
}

template <class In, class Op>
Count BarsSinceExtreme<In, Op>::warm_up_bars() const {
  // A source with no warm-up still needs one bar for its first sample, so 0 with period 14 gives
  // 14.
  return window_warm_up(source_.warm_up_bars(), period());
}
template <class In, class Op>
Count BarsSinceExtreme<In, Op>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In, class Op>
template <class Self>
auto BarsSinceExtreme<In, Op>::state_of(Self& self) {
  return lifecycle::slots(lifecycle::child("source", self.source_), lifecycle::kernel("extreme", self.extreme_),
                          lifecycle::field("value", self.value_));
}

template <class In, class Op>
void BarsSinceExtreme<In, Op>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In, class Op>
Json BarsSinceExtreme<In, Op>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In, class Op>
Status BarsSinceExtreme<In, Op>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODES(BarsSince)
KAVORA_INSTANTIATE_NODES(BarsSinceExtreme, MaxOp)
KAVORA_INSTANTIATE_NODES(BarsSinceExtreme, MinOp)
