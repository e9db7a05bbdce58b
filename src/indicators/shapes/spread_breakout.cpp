// GCC 12 takes the payload copy of an empty std::optional inside the batch
// copies of these deep trees for a read of an uninitialised value.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "indicators/shapes/spread_breakout.hpp"

#include <utility>

#include "indicators/averages/ema.hpp"
#include "util/stop.hpp"

namespace kavora::indicators {

using snapshot::Snapshot;

namespace {
void stop_on_failed_check(Status st) {
  if (!st) stop(std::move(st).error());
}

template <class F>
RealChain<Snapshot> sole_field() {
  return runtime::erase(Field<F, Pick>(Pick()));
}

CloseOfPick sole_close() { return CloseOfPick(Pick()); }
}  // namespace

// The sign follows the argument order: with closes of 105 for left and 100 for right the spread is
// 5, and swapping the symbols gives -5.
PairSpread pair_spread(market::Symbol left, market::Symbol right) {
  return PairSpread(CloseOfPick(Pick::matching(market::Selector::by_symbol(std::move(left)))),
                    CloseOfPick(Pick::matching(market::Selector::by_symbol(std::move(right)))));
}

Status donchian_breakout_check(Count period) { return donchian_check(period); }

SharedDonchian donchian_breakout_channel(Count period) {
  // Checked before the channel is built, so a bad period stops with the check's own message.
  stop_on_failed_check(donchian_breakout_check(period));
  return SharedDonchian(Donchian<Snapshot>(sole_field<HighField>(), sole_field<LowField>(), period));
}

// The lagged line matters: this bar's high already counts in the current upper line, so a close,
// at most that high, could not exceed it. With earlier highs of 10, 12 and 11 in the window the
// line is 12, and a close of 13 breaks out.
DonchianAbove donchian_breakout_above(const SharedDonchian& channel) {
  return DonchianAbove(sole_close(), lagged_upper(channel), GtOp{Tolerance::defaults()});
}
// The mirror case: this bar's low would hold the current lower line at or under the close.
DonchianBelow donchian_breakout_below(const SharedDonchian& channel) {
  return DonchianBelow(sole_close(), lagged_lower(channel), LtOp{Tolerance::defaults()});
}

Status keltner_breakout_check(Count ema_period, Count atr_period) {
  // Tested ahead of ema_check so that 0 gets this message; with both periods 0, the EMA one is
  // reported.
  if (ema_period == 0) return fail("EMA period must be greater than zero");
  KAVORA_TRY(ema_check(ema_period));
  if (atr_period == 0) return fail("period must be greater than zero");
  return keltner_check(ema_period, atr_period);
}

SharedKeltner keltner_breakout_channel(Count ema_period, Count atr_period, double multiplier) {
  stop_on_failed_check(keltner_breakout_check(ema_period, atr_period));
  return SharedKeltner(Keltner<Snapshot>(sole_field<CloseField>(), runtime::erase(CurrentBar<Pick>(Pick())), ema_period,
                                         atr_period, multiplier));
}

// Reads this bar's line without a lag, since a close can pass it on the same bar: an average of
// 100, an ATR of 2 and a multiplier of 1.5 put it at 103, below a close of 104.
KeltnerAbove keltner_breakout_above(const SharedKeltner& channel) {
  return KeltnerAbove(sole_close(), channel.upper(), GtOp{Tolerance::defaults()});
}
KeltnerBelow keltner_breakout_below(const SharedKeltner& channel) {
  return KeltnerBelow(sole_close(), channel.lower(), LtOp{Tolerance::defaults()});
}

// Each slot gets its own call, hence its own reader, even where two slots test the same condition.
DonchianBreakoutRules donchian_breakout_rules(Count period) {
  const SharedDonchian channel = donchian_breakout_channel(period);
  return DonchianBreakoutRules{donchian_breakout_above(channel), donchian_breakout_below(channel),
                               donchian_breakout_below(channel), donchian_breakout_above(channel)};
}

KeltnerBreakoutRules keltner_breakout_rules(Count ema_period, Count atr_period, double multiplier) {
  const SharedKeltner channel = keltner_breakout_channel(ema_period, atr_period, multiplier);
  // The order above, below, below, above must match the members of BreakoutRules; above and below
  // are different types, but the two of one type could be swapped unnoticed.
  return KeltnerBreakoutRules{keltner_breakout_above(channel), keltner_breakout_below(channel),
                              keltner_breakout_below(channel), keltner_breakout_above(channel)};
}

}  // namespace kavora::indicators

KAVORA_SPREAD_BREAKOUT_NODES(KAVORA_INSTANTIATE_NODE)
