#include "strategies/presets.hpp"

#include "indicators/averages/sma.hpp"
#include "indicators/bands/donchian.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/leaves/pick.hpp"
#include "indicators/operators/compare.hpp"
#include "indicators/operators/crossing.hpp"
#include "indicators/oscillators/rsi.hpp"
#include "indicators/shapes/lagged_donchian.hpp"
#include "indicators/shapes/spread_breakout.hpp"
#include "util/stop.hpp"

namespace kavora::strategies {

namespace {

using runtime::erase;
using Snap = snapshot::Snapshot;
namespace ind = indicators;

RealChain price(ind::CandleFieldId f) { return ind::field_chain(f, ind::Pick()); }
RealChain sma_close(Count period) { return erase(ind::Sma<Snap>(price(ind::CandleFieldId::Close), period)); }
RealChain rsi_close(Count period) { return erase(ind::Rsi<Snap>(price(ind::CandleFieldId::Close), period)); }

BoolChain cross_up(Count fast, Count slow) {
  RealChain f = sma_close(fast);
  RealChain s = sma_close(slow);
  return erase(ind::ChainCrossesAbove<Snap>(std::move(f), std::move(s)));
}
BoolChain cross_down(Count fast, Count slow) {
  RealChain f = sma_close(fast);
  RealChain s = sma_close(slow);
  return erase(ind::ChainCrossesBelow<Snap>(std::move(f), std::move(s)));
}

template <class Op>
BoolChain close_against(RealChain band) {
  return erase(ind::Combine<RealChain, RealChain, Op>(price(ind::CandleFieldId::Close), std::move(band),
                                                      Op{ind::Tolerance::defaults()}));
}

}  // namespace

SingleAssetStrategy ma_crossover(Symbol symbol, Count fast, Count slow) {
  // The short side's signals are the long side's, built alike: each pair
  // advances once.
  using Signal = SingleAssetStrategy::Signal;
  return SingleAssetStrategy::with_initial_equity(std::move(symbol), 1.0)
      .long_on(cross_up(fast, slow), cross_down(fast, slow))
      .short_on(cross_down(fast, slow), cross_up(fast, slow))
      .twin_signals(Signal::Long, Signal::CloseShort)
      .twin_signals(Signal::CloseLong, Signal::Short);
}

SingleAssetStrategy donchian_breakout(Symbol symbol, Count period) {
  ind::SharedDonchian channel(
      ind::Donchian<Snap>(price(ind::CandleFieldId::High), price(ind::CandleFieldId::Low), period));
  const auto up = [&] { return close_against<ind::GtOp>(erase(ind::lagged_upper(channel))); };
  const auto down = [&] { return close_against<ind::LtOp>(erase(ind::lagged_lower(channel))); };
  BoolChain long_enter = up();
  BoolChain long_exit = down();
  BoolChain short_enter = down();
  BoolChain short_exit = up();
  return SingleAssetStrategy::with_initial_equity(std::move(symbol), 1.0)
      .long_on(std::move(long_enter), std::move(long_exit))
      .short_on(std::move(short_enter), std::move(short_exit));
}

SingleAssetStrategy rsi_reversal(Symbol symbol, Count period, double oversold, double exit_level) {
  RealChain enter_rsi = rsi_close(period);
  BoolChain enter = erase(ind::ChainCrossesBelow<Snap>(std::move(enter_rsi), constant_real(oversold)));
  RealChain exit_rsi = rsi_close(period);
  BoolChain exit = erase(ind::ChainCrossesAbove<Snap>(std::move(exit_rsi), constant_real(exit_level)));
  return SingleAssetStrategy::with_initial_equity(std::move(symbol), 1.0).long_on(std::move(enter), std::move(exit));
}

SingleAssetStrategy keltner_breakout(Symbol symbol, Count ema_period, Count atr_period, double multiplier) {
  ind::KeltnerBreakoutRules r = ind::keltner_breakout_rules(ema_period, atr_period, multiplier);
  return SingleAssetStrategy::with_initial_equity(std::move(symbol), 1.0)
      .long_on(erase(std::move(r.long_entry)), erase(std::move(r.long_exit)))
      .short_on(erase(std::move(r.short_entry)), erase(std::move(r.short_exit)));
}

PresetSpec PresetSpec::buy_and_hold(std::string symbol) {
  PresetSpec p;
  p.kind = Kind::BuyAndHold;
  p.symbol = std::move(symbol);
  return p;
}

PresetSpec PresetSpec::ma_crossover(std::string symbol, Count fast, Count slow) {
  PresetSpec p = buy_and_hold(std::move(symbol));
  p.kind = Kind::MaCrossover;
  p.first = fast;
  p.second = slow;
  return p;
}

PresetSpec PresetSpec::rsi_reversal(std::string symbol, Count period, double oversold, double exit_level) {
  PresetSpec p = buy_and_hold(std::move(symbol));
  p.kind = Kind::RsiReversal;
  p.first = period;
  p.level = oversold;
  p.exit_level = exit_level;
  return p;
}

PresetSpec PresetSpec::donchian_breakout(std::string symbol, Count period) {
  PresetSpec p = buy_and_hold(std::move(symbol));
  p.kind = Kind::DonchianBreakout;
  p.first = period;
  return p;
}

PresetSpec PresetSpec::keltner_breakout(std::string symbol, Count ema_period, Count atr_period, double multiplier) {
  PresetSpec p = buy_and_hold(std::move(symbol));
  p.kind = Kind::KeltnerBreakout;
  p.first = ema_period;
  p.second = atr_period;
  p.level = multiplier;
  return p;
}

Status PresetSpec::check() const {
  switch (kind) {
    case Kind::BuyAndHold: return {};
    case Kind::MaCrossover:
      KAVORA_TRY(ind::sma_check(first));
      return ind::sma_check(second);
    case Kind::RsiReversal: return ind::rsi_check(first);
    case Kind::DonchianBreakout: return ind::donchian_breakout_check(first);
    case Kind::KeltnerBreakout: return ind::keltner_breakout_check(first, second);
  }
  return {};
}

SingleAssetStrategy PresetSpec::build() const {
  if (Status st = check(); !st) stop(st.error());
  Symbol sym = market::symbol(symbol);
  switch (kind) {
    case Kind::BuyAndHold: return SingleAssetStrategy::buy_and_hold(std::move(sym));
    case Kind::MaCrossover: return strategies::ma_crossover(std::move(sym), first, second);
    case Kind::RsiReversal: return strategies::rsi_reversal(std::move(sym), first, level, exit_level);
    case Kind::DonchianBreakout: return strategies::donchian_breakout(std::move(sym), first);
    case Kind::KeltnerBreakout: return strategies::keltner_breakout(std::move(sym), first, second, level);
  }
  return SingleAssetStrategy::buy_and_hold(std::move(sym));
}

}  // namespace kavora::strategies
