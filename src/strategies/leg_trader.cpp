/*
 * Turns one symbol's signals into wallet orders through the first branch that applies: entry,
 * exit, resize, or sending the levels again. The forced-rebalance slot is kept by the caller,
 * which passes the answer of forced_covers in as the rebalance flag.
 */
#include "strategies/leg_trader.hpp"

#include "wallet/wallet.hpp"

namespace kavora::strategies {

using wallet::Side;
using wallet::Size;

void trade_leg(const LegInputs& in, wallet::Wallet& w) {
  const Symbol& sym = *in.symbol;
  const Size vf = Size::value_fraction(in.sizing);
  const Size whole = Size::position_fraction(1.0);
  const auto legs = [&](const std::optional<double>& stop, const std::optional<double>& target) {
    if (stop) (void)w.set_stop(sym, *stop, whole);
    if (target) (void)w.set_take_profit(sym, *target, whole);
  };
  // Tests only that the symbol is not already long, so a held short with long_enter goes straight
  // to a buy, with no close sent first.
  if (in.long_enter && !in.is_long) {
    (void)w.set(sym, Side::Buy, vf);
    (void)w.cancel_protective(sym);
  } else if (in.short_enter && !in.is_short) {
    (void)w.set(sym, Side::Sell, vf);
    (void)w.cancel_protective(sym);
  } else if ((in.long_exit && in.is_long) || (in.short_exit && in.is_short)) {
    (void)w.close(sym);
    (void)w.cancel_protective(sym);
  } else if (in.rebalance && in.is_long) {
    (void)w.set(sym, Side::Buy, vf);
    legs(in.long_stop, in.long_target);
  } else if (in.rebalance && in.is_short) {
    (void)w.set(sym, Side::Sell, vf);
    legs(in.short_stop, in.short_target);
  } else if (in.is_long) {
    legs(in.long_stop, in.long_target);
  } else if (in.is_short) {
    legs(in.short_stop, in.short_target);
  }
}

void arm_rebalance(HoldList& slot, const HoldList& hold) { slot = hold; }

bool forced_covers(const HoldList& slot, const Symbol& symbol) {
  // A disarmed slot covers nothing, while an armed slot with an empty list covers every symbol.
  if (!slot) return false;
  for (const Symbol& s : *slot)
    if (s == symbol) return false;
  return true;
}

}  // namespace kavora::strategies
