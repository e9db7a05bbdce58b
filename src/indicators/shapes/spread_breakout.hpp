#pragma once
// The fixed comparison shapes the pairs strategy and the breakout presets
// hold (as boxed nodes; they never batch or copy them, though both work):
//
//   PairSpread        close(left) - close(right), each close picked by symbol
//   DonchianBreakout  close Op the previous bar's line of a shared Donchian
//                     channel (Op = GtOp against the upper line, LtOp
//                     against the lower line)
//   KeltnerBreakout   close Op this bar's line of a shared Keltner channel
//
// The comparisons use the default band {1e-12, 1e-9}; their closes and the
// channels' sources read the bar's sole series (the empty selector).
//
// A preset makes one channel cell and four comparisons over it, each with
// its own reader: the long entry (above the upper line), the long exit
// (below the lower line), the short entry (below the lower line) and the
// short exit (above the upper line). Whichever of them is updated first on
// a bar advances the channel; the others read the record it stored. A reset
// through any of them restarts the channel for all four.
//
// Each comparison saves its reader's state (the channel and how far the
// reader lags it) under its right side, so the four of a resumed preset
// continue in step; a null reader state starts the reader fresh.
#include "indicators/operators/arithmetic.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/operators/combine.hpp"
#include "indicators/operators/compare.hpp"
#include "indicators/bands/donchian.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/bands/keltner.hpp"
#include "indicators/shapes/lagged_donchian.hpp"
#include "indicators/leaves/pick.hpp"
#include "indicators/control/shared_component.hpp"
#include "market/symbol.hpp"
#include "snapshot/snapshot.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

using CloseOfPick = Field<CloseField, Pick>;
using PairSpread = Combine<CloseOfPick, CloseOfPick, SubOp>;

using KeltnerReader = SharedComponent<Keltner<snapshot::Snapshot>>;

template <class Op>
using DonchianBreakout = Combine<CloseOfPick, LaggedDonchian, Op>;
template <class Op>
using KeltnerBreakout = Combine<CloseOfPick, KeltnerReader, Op>;
using DonchianAbove = DonchianBreakout<GtOp>;
using DonchianBelow = DonchianBreakout<LtOp>;
using KeltnerAbove = KeltnerBreakout<GtOp>;
using KeltnerBelow = KeltnerBreakout<LtOp>;

// The spread of two symbols' closes; a bar lacking either symbol (or its
// candle) yields nothing. It cannot fail.
PairSpread pair_spread(market::Symbol left, market::Symbol right);

// What donchian_breakout_channel would stop with: "window period must be
// greater than zero" for 0 (and the too-large window message).
Status donchian_breakout_check(Count period);
// A Donchian channel of `period` bars over the sole series' highs and lows,
// in a new shared cell.
SharedDonchian donchian_breakout_channel(Count period);
// The comparisons of the close with the previous bar's upper (above) or
// lower (below) line, each over a new reader of `channel`.
DonchianAbove donchian_breakout_above(const SharedDonchian& channel);
DonchianBelow donchian_breakout_below(const SharedDonchian& channel);

// What keltner_breakout_channel would stop with, in this order: "EMA period
// must be greater than zero" for an ema_period of 0, "alpha must be in (0,
// 1]" for a smoothing factor outside that range, "period must be greater
// than zero" for an atr_period of 0. The multiplier is not checked.
Status keltner_breakout_check(Count ema_period, Count atr_period);
// A Keltner channel (EMA of the close with factor 2 / (ema_period + 1), ATR
// over atr_period bars, band width multiplier × ATR) over the sole series,
// in a new shared cell.
SharedKeltner keltner_breakout_channel(Count ema_period, Count atr_period, double multiplier);
KeltnerAbove keltner_breakout_above(const SharedKeltner& channel);
KeltnerBelow keltner_breakout_below(const SharedKeltner& channel);

// The four comparisons of a preset over one channel; the channel's cell
// lives as long as the last of them.
template <class Above, class Below>
struct BreakoutRules {
  Above long_entry;
  Below long_exit;
  Below short_entry;
  Above short_exit;
};
using DonchianBreakoutRules = BreakoutRules<DonchianAbove, DonchianBelow>;
using KeltnerBreakoutRules = BreakoutRules<KeltnerAbove, KeltnerBelow>;

// The presets' rules; stop as the channel checks say.
DonchianBreakoutRules donchian_breakout_rules(Count period);
KeltnerBreakoutRules keltner_breakout_rules(Count ema_period, Count atr_period, double multiplier);

}  // namespace kavora::indicators

#define KAVORA_SPREAD_BREAKOUT_NODES(M)  \
  M(::kavora::indicators::PairSpread)    \
  M(::kavora::indicators::DonchianAbove) \
  M(::kavora::indicators::DonchianBelow) \
  M(::kavora::indicators::KeltnerAbove)  \
  M(::kavora::indicators::KeltnerBelow)
KAVORA_SPREAD_BREAKOUT_NODES(KAVORA_EXTERN_NODE)
