// The preset chains: every leaf reads the preset's root, as a leaf written
// without `source:` reads an inline document's root.
#include "indicators/averages/sma.hpp"
#include "indicators/bands/donchian.hpp"
#include "indicators/bands/keltner.hpp"
#include "indicators/control/shared_component.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/operators/compare.hpp"
#include "indicators/operators/crossing.hpp"
#include "indicators/oscillators/rsi.hpp"
#include "indicators/shapes/lagged_donchian.hpp"
#include "spec/builder/build.hpp"
#include "spec/single/reference.hpp"

namespace kavora::spec {

namespace {

namespace ind = indicators;
using runtime::erase;
using Snap = snapshot::Snapshot;
using strategies::BoolChain;
using strategies::RealChain;
using Kind = StrategyPreset::Kind;

// The leaves of one preset over its root.
class PresetLeaves {
 public:
  // The context is given the address of `root`, not a copy, so the root must outlive this object;
  // build_preset meets this by keeping both within one call.
  explicit PresetLeaves(const RootSpec& root)
      : ctx_(BuildContext::bare().with_series(BlessedSeries{std::nullopt, &root})) {}

  // Resolves the source afresh on each call, because the finished chain takes it by move. Code
  // that needs the same field twice calls this twice.
  Result<RealChain> field(ind::CandleFieldId id) const {
    auto src = root_source(ctx_);
    if (!src) return fail(std::move(src).error());
    return ind::field_chain(id, std::move(*src));
  }
  // The whole bar rather than one field of it, as the Keltner channel needs beside its close.
  Result<runtime::SnapChain<market::Candle>> candle() const {
    auto src = root_source(ctx_);
    if (!src) return fail(std::move(src).error());
    return runtime::SnapChain<market::Candle>(erase(ind::CurrentBar<ind::SnapAtomChain>(std::move(*src))));
  }
  // The period is not checked here; build_preset runs sma_check before any average is made.
  Result<RealChain> sma_close(Count period) const {
    auto close = field(ind::CandleFieldId::Close);
    if (!close) return fail(std::move(close).error());
    return RealChain(erase(ind::Sma<Snap>(std::move(*close), period)));
  }
  // Relies on rsi_check having passed in build_preset, as sma_close does on sma_check.
  Result<RealChain> rsi_close(Count period) const {
    auto close = field(ind::CandleFieldId::Close);
    if (!close) return fail(std::move(close).error());
    return RealChain(erase(ind::Rsi<Snap>(std::move(*close), period)));
  }

 private:
  BuildContext ctx_;
};

// The direction is that of `a` relative to `b`, so swapping the arguments reverses the signal.
template <bool Above>
BoolChain preset_cross(RealChain a, RealChain b) {
  if constexpr (Above) {
    return erase(ind::ChainCrossesAbove<Snap>(std::move(a), std::move(b)));
  } else {
    return erase(ind::ChainCrossesBelow<Snap>(std::move(a), std::move(b)));
  }
}

// Compares the close with a band as a level, not as a crossing: the signal holds on each bar where
// the comparison holds. The close comes from a new leaf each time, and the band is consumed.
template <class Op>
Result<BoolChain> close_against(const PresetLeaves& leaves, RealChain band) {
  auto close = leaves.field(ind::CandleFieldId::Close);
  if (!close) return fail(std::move(close).error());
  return BoolChain(erase(
      ind::Combine<RealChain, RealChain, Op>(std::move(*close), std::move(band), Op{ind::Tolerance::defaults()})));
}

// fast crossing slow, each side with its own two averages.
Result<BoolChain> ma_cross(const PresetLeaves& leaves, Count fast, Count slow, bool above) {
  auto f = leaves.sma_close(fast);
  if (!f) return fail(std::move(f).error());
  auto s = leaves.sma_close(slow);
  if (!s) return fail(std::move(s).error());
  return above ? preset_cross<true>(std::move(*f), std::move(*s)) : preset_cross<false>(std::move(*f), std::move(*s));
}

// The fixed level is wrapped as a constant chain so that the two-chain crossing operators can take
// it.
Result<BoolChain> rsi_cross(const PresetLeaves& leaves, Count period, double level, bool above) {
  auto rsi = leaves.rsi_close(period);
  if (!rsi) return fail(std::move(rsi).error());
  RealChain threshold = erase(ind::Value<Snap>(level));
  return above ? preset_cross<true>(std::move(*rsi), std::move(threshold))
               : preset_cross<false>(std::move(*rsi), std::move(threshold));
}

// The four signals of a symmetric preset: long on `up`, short on `down`.
struct Signals {
  // Filled by position in symmetric_signals, and all four share one type, so reordering them would
  // still compile while exchanging the signals.
  BoolChain long_enter, long_exit, short_enter, short_exit;
};

// Takes makers instead of finished chains because each slot owns its chain and a chain is moved
// into place. Each maker runs twice: `up` gives the long entry and the short exit, `down` the long
// exit and the short entry. With averages of 10 and 20, the fast one crossing above the slow one
// thus closes a short and opens a long. The first maker to fail ends the build.
template <class MakeUp, class MakeDown>
Result<Signals> symmetric_signals(MakeUp&& up, MakeDown&& down) {
  auto le = up();
  if (!le) return fail(std::move(le).error());
  auto lx = down();
  if (!lx) return fail(std::move(lx).error());
  auto se = down();
  if (!se) return fail(std::move(se).error());
  auto sx = up();
  if (!sx) return fail(std::move(sx).error());
  return Signals{std::move(*le), std::move(*lx), std::move(*se), std::move(*sx)};
}

// The period is checked before the channel is constructed. All four signals draw their bands from
// the one shared channel, but each compares its own close. The lag matters: a channel that
// included the current bar would have an upper band no lower than that bar's high, and so the
// close could never exceed it.
Result<Signals> donchian_signals(const PresetLeaves& leaves, Count period) {
  KAVORA_TRY(ind::donchian_check(period));
  auto high = leaves.field(ind::CandleFieldId::High);
  if (!high) return fail(std::move(high).error());
  auto low = leaves.field(ind::CandleFieldId::Low);
  if (!low) return fail(std::move(low).error());
  const ind::SharedDonchian channel(ind::Donchian<Snap>(std::move(*high), std::move(*low), period));
  return symmetric_signals([&] { return close_against<ind::GtOp>(leaves, erase(ind::lagged_upper(channel))); },
                           [&] { return close_against<ind::LtOp>(leaves, erase(ind::lagged_lower(channel))); });
}

Result<Signals> keltner_signals(const PresetLeaves& leaves, const StrategyPreset& p) {
  // These tests come ahead of keltner_check so that a zero period gets these messages; with both
  // periods zero, the EMA message is the one returned.
  if (p.ema_period == 0) return fail("EMA period must be greater than zero");
  if (p.atr_period == 0) return fail("period must be greater than zero");
  KAVORA_TRY(ind::keltner_check(p.ema_period, p.atr_period));
  auto close = leaves.field(ind::CandleFieldId::Close);
  if (!close) return fail(std::move(close).error());
  auto bars = leaves.candle();
  if (!bars) return fail(std::move(bars).error());
  // One channel feeds all four signals, and its bands are used without a lag, unlike the Donchian
  // ones.
  const ind::SharedKeltner channel(
      ind::Keltner<Snap>(std::move(*close), std::move(*bars), p.ema_period, p.atr_period, p.multiplier));
  return symmetric_signals([&] { return close_against<ind::GtOp>(leaves, erase(channel.upper())); },
                           [&] { return close_against<ind::LtOp>(leaves, erase(channel.lower())); });
}

}  // namespace

// Resolves the root to its one symbol, opens the strategy, then installs the chains of the kind.
// Parameter checks run before the indicators they guard are built, and any failure returns its
// message in place of a strategy.
Result<strategies::SingleAssetStrategy> build_preset(const StrategyPreset& p) {
  auto symbol = p.root.sole_symbol(RootKey::kRoot, "preset");
  if (!symbol) return fail(std::move(symbol).error());
  auto strategy = strategies::SingleAssetStrategy::with_initial_equity(market::symbol(*symbol), 1.0);
  const PresetLeaves leaves(p.root);
  switch (p.kind) {
    case Kind::BuyAndHold:
      // The entry always holds and the exit never does, so no signal closes the position, and no
      // short side is installed.
      return std::move(strategy).long_on(strategies::constant_bool(true), strategies::constant_bool(false));
    case Kind::MaCrossover: {
      KAVORA_TRY(ind::sma_check(p.fast));
      KAVORA_TRY(ind::sma_check(p.slow));
      auto s = symmetric_signals([&] { return ma_cross(leaves, p.fast, p.slow, true); },
                                 [&] { return ma_cross(leaves, p.fast, p.slow, false); });
      if (!s) return fail(std::move(s).error());
      return std::move(strategy)
          .long_on(std::move(s->long_enter), std::move(s->long_exit))
          .short_on(std::move(s->short_enter), std::move(s->short_exit));
    }
    // Long only. With `oversold` 30 and `exit` 50, the entry fires when the RSI crosses below 30
    // and the exit when it crosses above 50. Each side owns a separate RSI chain.
    case Kind::RsiReversal: {
      KAVORA_TRY(ind::rsi_check(p.period));
      auto enter = rsi_cross(leaves, p.period, p.oversold, false);
      if (!enter) return fail(std::move(enter).error());
      auto exit = rsi_cross(leaves, p.period, p.exit, true);
      if (!exit) return fail(std::move(exit).error());
      return std::move(strategy).long_on(std::move(*enter), std::move(*exit));
    }
    case Kind::DonchianBreakout:
    case Kind::KeltnerBreakout: {
      auto s = p.kind == Kind::DonchianBreakout ? donchian_signals(leaves, p.period) : keltner_signals(leaves, p);
      if (!s) return fail(std::move(s).error());
      return std::move(strategy)
          .long_on(std::move(s->long_enter), std::move(s->long_exit))
          .short_on(std::move(s->short_enter), std::move(s->short_exit));
    }
  }
  // Each enumerator returns inside the switch, so only a value outside the enumeration arrives
  // here, and it gets a strategy without signals.
  return strategy;
}

}  // namespace kavora::spec
