#pragma once
// The ready-made single-asset strategies: buy and hold, a moving-average
// crossover, an RSI reversal and the Donchian and Keltner breakouts. The
// chains read the bar's only priced asset; `symbol` names the orders. Each
// strategy's shadow account opens at 1.0 (nothing in a preset reads it).
//
// PresetSpec is a preset as plain data (its name, its parameters and the
// symbol's text) that builds a fresh strategy whenever one is needed.
#include <cstdint>
#include <string>

#include "strategies/single_asset.hpp"
#include "util/result.hpp"

namespace kavora::strategies {

// Long when Sma(close, fast) crosses above Sma(close, slow), short on the
// opposite cross. A zero period stops with the window's message.
SingleAssetStrategy ma_crossover(Symbol symbol, Count fast, Count slow);
// Long when the close rises above the previous bar's `period`-bar high,
// short when it falls below the previous bar's `period`-bar low.
SingleAssetStrategy donchian_breakout(Symbol symbol, Count period);
// Long when Rsi(close, period) crosses below `oversold`, flat again when it
// crosses above `exit_level`; never short. A zero period stops with
// "period must be greater than zero".
SingleAssetStrategy rsi_reversal(Symbol symbol, Count period, double oversold, double exit_level);
// Long when the close is above the upper Keltner band (EMA of the close over
// ema_period, ± multiplier × ATR over atr_period), short below the lower.
// Stops with "EMA period must be greater than zero", then with "period must
// be greater than zero".
SingleAssetStrategy keltner_breakout(Symbol symbol, Count ema_period, Count atr_period, double multiplier);

struct PresetSpec {
  enum class Kind : std::uint8_t { BuyAndHold, MaCrossover, RsiReversal, DonchianBreakout, KeltnerBreakout };

  Kind kind = Kind::BuyAndHold;
  std::string symbol;
  // ma_crossover: fast, slow; rsi_reversal and donchian_breakout: period;
  // keltner_breakout: ema_period, atr_period.
  Count first = 0;
  Count second = 0;
  // rsi_reversal: oversold, exit_level; keltner_breakout: multiplier.
  double level = 0.0;
  double exit_level = 0.0;

  static PresetSpec buy_and_hold(std::string symbol);
  static PresetSpec ma_crossover(std::string symbol, Count fast, Count slow);
  static PresetSpec rsi_reversal(std::string symbol, Count period, double oversold, double exit_level);
  static PresetSpec donchian_breakout(std::string symbol, Count period);
  static PresetSpec keltner_breakout(std::string symbol, Count ema_period, Count atr_period, double multiplier);

  // What build would stop with, in the order the build checks: the first
  // failing parameter's message.
  Status check() const;
  // A new strategy with new chains (and a new shared channel); stops as
  // check() says.
  SingleAssetStrategy build() const;
};

}  // namespace kavora::strategies
