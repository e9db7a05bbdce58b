#include "strategies/presets.hpp"

#include "indicators/averages/sma.hpp"
#include "indicators/bands/donchian.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/leaves/pick.hpp"
#include "indicators/node/lifecycle.hpp"
#include "indicators/node/settling.hpp"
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
RealChain rsi_close(Count period) { return erase(ind::Rsi<Snap>(price(ind::CandleFieldId::Close), period)); }

// Sma<Snapshot> of the sole series' close as the crossover holds it: the
// same node with its field leaf held in place instead of boxed, so a bar
// costs no call through a boxed level. It advances, counts, resets, saves
// and loads as Sma<Snapshot> over the boxed leaf does (its members under
// the same names, the leaf's state the same), so the crossover's states are
// those of the boxed chains.
class PresetCloseSma {
 public:
  using Input = Snap;
  using Output = double;

  // Stops with the window's message, as Sma does.
  explicit PresetCloseSma(Count period) : stats_(ind::checked(ind::sma_check(period), period)) {}

  std::optional<double> update(const Snap& bar) {
    const std::optional<double> x = close_.update(bar);
    if (!x) {
      value_.reset();
      return value_;
    }
    if (stats_.update(*x)) {
      value_ = stats_.sum() / static_cast<double>(stats_.period());
    } else {
      value_.reset();
    }
    return value_;
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  Count warm_up_bars() const { return ind::window_warm_up(close_.warm_up_bars(), stats_.period()); }
  Count unstable_bars() const { return close_.unstable_bars(); }
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset();
  Json save_state() const;
  Status load_state(const Json& doc);

 private:
  template <class Self>
  static auto state_of(Self& self) {
    return ind::lifecycle::slots(ind::lifecycle::child("source", self.close_),
                                 ind::lifecycle::kernel("stats", self.stats_),
                                 ind::lifecycle::field("value", self.value_));
  }

  ind::Field<ind::CloseField, ind::Pick> close_{ind::Pick()};
  ind::WindowStats stats_;
  std::optional<double> value_;
};

void PresetCloseSma::reset() { ind::lifecycle::reset(state_of(*this)); }
Json PresetCloseSma::save_state() const { return ind::lifecycle::save(state_of(*this)); }
Status PresetCloseSma::load_state(const Json& doc) { return ind::lifecycle::load(doc, state_of(*this)); }

BoolChain cross_up(Count fast, Count slow) {
  PresetCloseSma f(fast);
  PresetCloseSma s(slow);
  return erase(ind::CrossesAbove<PresetCloseSma, PresetCloseSma>(std::move(f), std::move(s)));
}
BoolChain cross_down(Count fast, Count slow) {
  PresetCloseSma f(fast);
  PresetCloseSma s(slow);
  return erase(ind::CrossesBelow<PresetCloseSma, PresetCloseSma>(std::move(f), std::move(s)));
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
