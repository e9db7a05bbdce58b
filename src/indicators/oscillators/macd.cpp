/*
 * Validates and builds the MACD node, reports how many bars it needs, and resets, saves and
 * restores it; the per-bar arithmetic is inline in the header. Periods survive only as smoothing
 * factors, from which the settling counts are derived. Reset, save and load share one slot list,
 * so they cover the same members.
 */
#include "indicators/oscillators/macd.hpp"

#include "indicators/node/lifecycle.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

namespace {
// Widening to double before adding 1 keeps the largest Count from wrapping. A period of 12 gives 2
// / 13, about 0.154.
double alpha_of(Count period) { return 2.0 / (static_cast<double>(period) + 1.0); }
}  // namespace

Status macd_check(Count fast, Count slow, Count signal) {
  // Each alpha = 2 / (n + 1) lies in (0, 1] for every n but 0.
  return check_params(kMacdNode, {fast, slow, signal});
}

// The factors are made (and checked) in the order fast, slow, signal.
template <class In>
Macd<In>::Macd(Source source, Count fast, Count slow, Count signal)
    : source_(std::move(source)),
      fast_(EmaState::with_alpha(alpha_of(fast))),
      slow_(EmaState::with_alpha(alpha_of(slow))),
      signal_ema_(EmaState::with_alpha(alpha_of(signal))) {}

template <class In>
Result<Macd<In>> Macd<In>::create(Source source, Count fast, Count slow, Count signal) {
  KAVORA_TRY(macd_check(fast, slow, signal));
  return Macd(std::move(source), fast, slow, signal);
}

template <class In>
Count Macd<In>::warm_up_bars() const {
  // No period enters here: the averages are seeded by the source's first value, which already
  // yields a record.
  return source_warm_up(source_.warm_up_bars());
}
template <class In>
Count Macd<In>::unstable_bars() const {
  // Fast and slow settle side by side, so only the longer tail counts; the signal average reads
  // their difference, so its tail is added. With tails 40 and 90, source 5 and signal 30, the
  // result is 125.
  const Count longer = max_count(ema_settling_bars(fast_.alpha()), ema_settling_bars(slow_.alpha()));
  return sat_add(sat_add(longer, source_.unstable_bars()), ema_settling_bars(signal_ema_.alpha()));
}
template <class In>
template <class Self>
auto Macd<In>::state_of(Self& self) {
  return lifecycle::slots(lifecycle::child("source", self.source_), lifecycle::kernel("fast", self.fast_),
                          lifecycle::kernel("slow", self.slow_), lifecycle::kernel("signal_ema", self.signal_ema_),
                          lifecycle::field("macd", self.macd_), lifecycle::field("signal", self.signal_),
                          lifecycle::field("histogram", self.histogram_));
}

template <class In>
void Macd<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json Macd<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status Macd<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Macd<::kavora::snapshot::Snapshot>)
KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Macd<::kavora::market::Atom>)
KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Macd<double>)
