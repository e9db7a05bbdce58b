#include "strategies/presets.hpp"

#include "indicators/leaves/candle_field.hpp"
#include "indicators/operators/compare.hpp"
#include "indicators/operators/crossing.hpp"
#include "indicators/shapes/lagged_donchian.hpp"
#include "indicators/leaves/pick.hpp"
#include "indicators/averages/sma.hpp"

namespace kavora::strategies {

namespace {

using runtime::erase;
using Snap = snapshot::Snapshot;
namespace ind = indicators;

RealChain price(ind::CandleFieldId f) { return ind::field_chain(f, erase(ind::Pick())); }
RealChain sma_close(Count period) { return erase(ind::Sma<Snap>(price(ind::CandleFieldId::Close), period)); }

BoolChain cross_up(Count fast, Count slow) {
  return erase(ind::ChainCrossesAbove<Snap>(sma_close(fast), sma_close(slow)));
}
BoolChain cross_down(Count fast, Count slow) {
  return erase(ind::ChainCrossesBelow<Snap>(sma_close(fast), sma_close(slow)));
}

template <class Op>
BoolChain close_against(RealChain band) {
  return erase(ind::Combine<RealChain, RealChain, Op>(price(ind::CandleFieldId::Close), std::move(band),
                                                      Op{ind::Tolerance::defaults()}));
}

}  // namespace

SingleAssetStrategy ma_crossover(Symbol symbol, Count fast, Count slow) {
  return SingleAssetStrategy::with_initial_equity(std::move(symbol), 1.0)
      .long_on(cross_up(fast, slow), cross_down(fast, slow))
      .short_on(cross_down(fast, slow), cross_up(fast, slow));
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

}  // namespace kavora::strategies
