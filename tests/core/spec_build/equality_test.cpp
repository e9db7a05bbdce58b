// The built chain of a tag equals, bit for bit, the node built directly
// from the indicator library; a handful of built chains pass the node
// harness (batch, save / load / continue, reset).
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.hpp"
#include "indicators/averages/ema.hpp"
#include "indicators/averages/hma.hpp"
#include "indicators/averages/rma.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/averages/wma.hpp"
#include "indicators/bands/bollinger.hpp"
#include "indicators/bands/donchian.hpp"
#include "indicators/bands/keltner.hpp"
#include "indicators/bar/ad_line.hpp"
#include "indicators/bar/mfi.hpp"
#include "indicators/bar/obv.hpp"
#include "indicators/bar/range_vol.hpp"
#include "indicators/bar/true_range.hpp"
#include "indicators/bar/vwap.hpp"
#include "indicators/control/bars_since.hpp"
#include "indicators/control/component.hpp"
#include "indicators/control/if_else.hpp"
#include "indicators/leaves/calendar.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/pick.hpp"
#include "indicators/operators/arithmetic.hpp"
#include "indicators/operators/compare.hpp"
#include "indicators/operators/cumulative.hpp"
#include "indicators/operators/exp_log.hpp"
#include "indicators/operators/extreme.hpp"
#include "indicators/operators/logic.hpp"
#include "indicators/operators/logic_edge.hpp"
#include "indicators/operators/lookback.hpp"
#include "indicators/operators/unary.hpp"
#include "indicators/oscillators/cci.hpp"
#include "indicators/oscillators/macd.hpp"
#include "indicators/oscillators/rsi.hpp"
#include "indicators/oscillators/stochastic.hpp"
#include "indicators/oscillators/williams_r.hpp"
#include "indicators/shapes/shapes.hpp"
#include "indicators/stats/moments.hpp"
#include "indicators/stats/pairwise.hpp"
#include "indicators/stats/percentile.hpp"
#include "indicators/stats/stddev.hpp"
#include "indicators/stats/variance_ratio.hpp"
#include "indicators/timeframe/accumulate.hpp"
#include "indicators/timeframe/latch.hpp"
#include "indicators/timeframe/resample.hpp"
#include "indicators/trend/aroon.hpp"
#include "indicators/trend/dmi_adx.hpp"
#include "indicators/trend/linreg.hpp"
#include "indicators/trend/sar.hpp"
#include "node_harness.hpp"
#include "runtime/candle_over.hpp"

namespace kavora::testing {
namespace {

namespace ind = indicators;
using runtime::AnyChain;
using Real = runtime::SnapChain<double>;
using Bool = runtime::SnapChain<bool>;
using Bars = runtime::SnapChain<market::Candle>;

// The sizing helpers vol_target_of and atr_risk_of are handed the pick already erased to an atom
// chain, unlike the candle leaves below, which keep the Pick as part of their own type.
ind::SnapAtomChain pick_d() { return runtime::erase(ind::Pick()); }
// The leaves over the root's pick, held in place as the builder holds it.
template <class F>
Real field_d() {
  return runtime::erase(ind::Field<F, ind::Pick>(ind::Pick()));
}
Real close_d() { return field_d<ind::CloseField>(); }
Real open_d() { return field_d<ind::OpenField>(); }
Real high_d() { return field_d<ind::HighField>(); }
Real low_d() { return field_d<ind::LowField>(); }
// Candle-valued counterpart of close_d: the nodes that need whole bars (ATR, MFI, SAR, VWAP and
// the like) are built over this chain, while their tags in equal_cases name no source.
Bars current_d() { return runtime::erase(ind::CurrentBar<ind::Pick>(ind::Pick())); }
Real value_d(double x) { return runtime::erase(ind::Value<Snap>(x)); }
Real sma_d(Count p) { return runtime::erase(ind::Sma<Snap>(close_d(), p)); }
template <class Op>
Bool compare_d(Real a, Real b) {
  // The operator object carries the tolerance, so it is passed explicitly. Both operands are
  // erased Real chains, which fixes the node type as Combine<Real, Real, Op> whatever the operands
  // were built from.
  return runtime::erase(ind::Combine<Real, Real, Op>(std::move(a), std::move(b), Op{ind::Tolerance::defaults()}));
}
// Unwraps the Result of a node's create and widens the node to an AnyChain. A refusal is reported
// as a test failure with the node's own message, so the arguments in the case table must be ones
// that create accepts.
template <class T>
AnyChain ok(Result<T> r) {
  if (!r) ADD_FAILURE() << r.error();
  return runtime::chain::any(std::move(*r));
}
// As ok, for nodes with several outputs: K picks one output by its position in the node. The table
// below relies on these positions, for example 0 for the slope and 3 for R2 of the same LinReg, or
// 0 for the upper and 2 for the lower Bollinger band.
template <std::size_t K, class T>
AnyChain line(Result<T> r) {
  if (!r) ADD_FAILURE() << r.error();
  return runtime::chain::any(ind::Component<T>::line(std::move(*r), K));
}

// One comparison: a document node and a factory for the chain it must equal. The factory defers
// building until the case runs, so a failure inside ok or line is raised during that case and not
// while the table is filled.
struct EqualCase {
  NodeSpec node;
  std::function<AnyChain()> direct;
};

// Pairs document nodes with hand-built chains. Where a tag is written without parameters, the
// direct side spells the numbers out, so the case also pins the default: mk(Tag::Rsi) must build
// what period 14 builds, and mk(Tag::MacdLine) what 12, 26, 9 build. Changing a default in the
// catalogue therefore needs a change here too.
std::vector<EqualCase> equal_cases() {
  NodeSpec close = mk(Tag::Close);
  // Boolean input shared by the logic and control cases. Its direct twin is
  // compare_d<ind::GtOp>(close_d(), sma_d(5)), so the operand order and the period 5 must be kept
  // the same in both.
  auto gt_sma = [] { return pair(Tag::Gt, mk(Tag::Close), period_of(Tag::Sma, 5)); };
  std::vector<EqualCase> c;
  c.push_back({period_of(Tag::Sma, 7), [] { return AnyChain(sma_d(7)); }});
  c.push_back({period_of(Tag::Ema, 7), [] { return ok(ind::Ema<Snap>::create(close_d(), 7)); }});
  c.push_back({period_of(Tag::Rma, 7), [] { return ok(ind::Rma<Snap>::create(close_d(), 7)); }});
  c.push_back({period_of(Tag::Wma, 7), [] { return ok(ind::Wma<Snap>::create(close_d(), 7)); }});
  c.push_back({period_of(Tag::Hma, 9), [] { return ok(ind::Hma<Snap>::create(close_d(), 9)); }});
  c.push_back({mk(Tag::Rsi), [] { return ok(ind::Rsi<Snap>::create(close_d(), 14)); }});
  c.push_back({period_of(Tag::StdDev, 6), [] { return ok(ind::StdDev<Snap>::create(close_d(), 6)); }});
  c.push_back({period_of(Tag::Kurtosis, 6), [] { return ok(ind::Kurtosis<Snap>::create(close_d(), 6)); }});
  c.push_back({period_of(Tag::ZScore, 6), [] { return ok(ind::ZScore<Snap>::create(close_d(), 6)); }});
  c.push_back({mk(Tag::Percentile, {{"period", count(6)}, {"pct", num(0.3)}}),
               [] { return ok(ind::Percentile<Snap>::create(close_d(), 6, 0.3)); }});
  c.push_back({period_of(Tag::PercentileRank, 6), [] { return ok(ind::PercentileRank<Snap>::create(close_d(), 6)); }});
  c.push_back({period_of(Tag::BarsSinceHigh, 6),
               [] { return ok(ind::BarsSinceExtreme<Snap, ind::MaxOp>::create(close_d(), 6)); }});
  c.push_back({mk(Tag::Cci), [] { return ok(ind::Cci<Snap>::create(close_d(), 20)); }});
  c.push_back({mk(Tag::Stochastic), [] { return ok(ind::Stochastic<Snap>::create(close_d(), 14)); }});
  c.push_back({mk(Tag::StochRsi), [] { return runtime::chain::any(ind::make_stoch_rsi<Snap>(close_d(), 14, 14)); }});
  // Only the period is given in the document; the 2 on the direct side has to match the default of
  // the remaining parameter.
  c.push_back(
      {period_of(Tag::VarianceRatio, 10), [] { return ok(ind::VarianceRatio<Snap>::create(close_d(), 10, 2)); }});
  c.push_back({period_of(Tag::LinregSlope, 8), [] { return line<0>(ind::LinReg<Snap>::create(close_d(), 8)); }});
  c.push_back({period_of(Tag::LinregR2, 8), [] { return line<3>(ind::LinReg<Snap>::create(close_d(), 8)); }});
  c.push_back({mk(Tag::Correlation, {{"lhs", kid(mk(Tag::Close))}, {"rhs", kid(mk(Tag::Open))}, {"period", count(6)}}),
               [] { return ok(ind::Correlation<Snap>::create(close_d(), open_d(), 6)); }});
  c.push_back({mk(Tag::Atr), [] { return ok(ind::Atr<Snap>::create(current_d(), 14)); }});
  c.push_back({period_of(Tag::GarmanKlass, 5), [] { return ok(ind::GarmanKlass<Snap>::create(current_d(), 5)); }});
  c.push_back({mk(Tag::Mfi), [] { return ok(ind::Mfi<Snap>::create(current_d(), 14)); }});
  c.push_back({mk(Tag::WilliamsR), [] { return ok(ind::WilliamsR<Snap>::create(current_d(), 14)); }});
  c.push_back({mk(Tag::Obv), [] { return runtime::chain::any(ind::Obv<Snap>(current_d())); }});
  c.push_back({mk(Tag::Ad), [] { return runtime::chain::any(ind::Ad<Snap>(current_d())); }});
  c.push_back({mk(Tag::TrueRange), [] { return runtime::chain::any(ind::TrueRange<Snap>(current_d())); }});
  c.push_back({period_of(Tag::Vwap, 5), [] { return ok(ind::Vwap<Snap>::create(current_d(), 5)); }});
  c.push_back({mk(Tag::Sar), [] { return ok(ind::Sar<Snap>::create(current_d(), 0.02, 0.2)); }});
  c.push_back({mk(Tag::MacdLine), [] { return line<0>(ind::Macd<Snap>::create(close_d(), 12, 26, 9)); }});
  c.push_back({mk(Tag::MacdHistogram), [] { return line<2>(ind::Macd<Snap>::create(close_d(), 12, 26, 9)); }});
  c.push_back({mk(Tag::BbUpper), [] { return line<0>(ind::Bollinger<Snap>::create(close_d(), 20, 2.0)); }});
  // Overrides one parameter and leaves the other alone: k becomes 1.5 on both sides while the
  // period stays at its default of 20. This catches a given field that disturbs the defaults
  // around it.
  c.push_back(
      {mk(Tag::BbLower, {{"k", num(1.5)}}), [] { return line<2>(ind::Bollinger<Snap>::create(close_d(), 20, 1.5)); }});
  // Keltner takes two inputs, the close chain and the candle chain, in that order, followed by the
  // defaults 20, 10 and 2.0.
  c.push_back({mk(Tag::KeltnerMiddle),
               [] { return line<1>(ind::Keltner<Snap>::create(close_d(), current_d(), 20, 10, 2.0)); }});
  c.push_back({mk(Tag::DonchianUpper), [] { return line<0>(ind::Donchian<Snap>::create(high_d(), low_d(), 20)); }});
  c.push_back({mk(Tag::AroonOscillator), [] { return line<2>(ind::Aroon<Snap>::create(current_d(), 14)); }});
  c.push_back({mk(Tag::Adx), [] { return line<2>(ind::Adx<Snap>::create(current_d(), 14)); }});
  c.push_back({mk(Tag::DmiPlusDi), [] { return line<0>(ind::Dmi<Snap>::create(current_d(), 14)); }});
  // Division depends on operand order, so this case also shows that lhs and rhs are not swapped: a
  // close of 100 over an open of 80 gives 1.25, the other way round 0.8.
  c.push_back({pair(Tag::Div, close, mk(Tag::Open)),
               [] { return runtime::chain::any(ind::Combine<Real, Real, ind::DivOp>(close_d(), open_d())); }});
  c.push_back({mk(Tag::Clamp, {{"source", kid(close)}, {"lower", kid(lit(95))}, {"upper", kid(lit(105))}}),
               [] { return runtime::chain::any(ind::clamp_of(close_d(), value_d(95), value_d(105))); }});
  c.push_back({mk(Tag::Sqrt, {{"source", kid(close)}}),
               [] { return runtime::chain::any(ind::Unary<Real, ind::SqrtOp>(close_d())); }});
  c.push_back({mk(Tag::CumMax, {{"source", kid(close)}}),
               [] { return runtime::chain::any(ind::Cumulative<Real, ind::MaxOp>(close_d())); }});
  c.push_back({period_of(Tag::Lag, 3), [] { return runtime::chain::any(ind::lag<Snap>(close_d(), 3)); }});
  c.push_back({period_of(Tag::Roc, 2), [] { return runtime::chain::any(ind::roc<Snap>(close_d(), 2)); }});
  c.push_back(
      {period_of(Tag::RollingMax, 4), [] { return runtime::chain::any(ind::rolling_max<Snap>(close_d(), 4)); }});
  c.push_back({mk(Tag::Log, {{"base", num(10)}}), [] { return ok(ind::Log<Snap>::create(close_d(), 10)); }});
  c.push_back({gt_sma(), [] { return AnyChain(compare_d<ind::GtOp>(close_d(), sma_d(5))); }});
  // The level is a plain number field, not a child node, and the direct chain keeps it as a Value
  // leaf inside the Combine instead of erasing it first as value_d does.
  c.push_back({mk(Tag::Above, {{"source", kid(close)}, {"level", num(100)}}), [] {
                 return runtime::chain::any(
                     ind::Combine<Real, ind::Value<Snap>, ind::GtOp>(close_d(), ind::Value<Snap>(100),
                                                                     ind::GtOp{ind::Tolerance::defaults()}));
               }});
  c.push_back({pair(Tag::CrossesAbove, close, period_of(Tag::Sma, 5)),
               [] { return runtime::chain::any(ind::crosses_above_of(close_d(), sma_d(5))); }});
  c.push_back({pair(Tag::And, gt_sma(), pair(Tag::Gt, mk(Tag::Close), mk(Tag::Open))), [] {
                 return runtime::chain::any(
                     ind::Combine<Bool, Bool, ind::AndOp>(compare_d<ind::GtOp>(close_d(), sma_d(5)),
                                                          compare_d<ind::GtOp>(close_d(), open_d())));
               }});
  c.push_back({wrap(Tag::Not, gt_sma()),
               [] { return runtime::chain::any(ind::Not<Bool>(compare_d<ind::GtOp>(close_d(), sma_d(5)))); }});
  c.push_back({wrap(Tag::Changed, gt_sma()),
               [] { return runtime::chain::any(ind::Change<Bool>(compare_d<ind::GtOp>(close_d(), sma_d(5)))); }});
  // The two branches read different fields, high and low, so a builder that swapped then and
  // otherwise would give different outputs.
  c.push_back(
      {mk(Tag::IfElse, {{"cond", kid(gt_sma())}, {"then", kid(mk(Tag::High))}, {"otherwise", kid(mk(Tag::Low))}}), [] {
         return runtime::chain::any(ind::BoxedIfElse(compare_d<ind::GtOp>(close_d(), sma_d(5)), high_d(), low_d()));
       }});
  c.push_back({mk(Tag::BarsSince, {{"source", kid(gt_sma())}}),
               [] { return runtime::chain::any(ind::BarsSince<Snap>(compare_d<ind::GtOp>(close_d(), sma_d(5)))); }});
  // The inner chain is an ordinary one over snapshots; chain_over_candle makes it read the candles
  // that Resample gives. The inner period of 2 therefore counts resampled candles, not input bars.
  c.push_back({mk(Tag::Resample, {{"every", count(3)}, {"inner", kid(period_of(Tag::Sma, 2))}}), [] {
                 return runtime::chain::chain_over_candle(runtime::erase(ind::Resample<Bars>(current_d(), 3)),
                                                          AnyChain(sma_d(2)));
               }});
  // Same shape as the Resample case, with the candles formed by a volume measure and a threshold
  // of 1500 instead of a fixed count of 3 bars.
  c.push_back({mk(Tag::VolumeBars, {{"threshold", num(1500)}, {"inner", kid(mk(Tag::Close))}}), [] {
                 auto acc = ind::Accumulate<ind::VolumeMeasure>::create(current_d(), 1500);
                 return runtime::chain::chain_over_candle(runtime::erase(std::move(*acc)), AnyChain(close_d()));
               }});
  // The argument order differs from the document's: the fields read target, window, bars_per_year,
  // while vol_target_of takes the window 5 before the target 0.2.
  c.push_back({mk(Tag::VolTarget, {{"target", num(0.2)}, {"window", count(5)}, {"bars_per_year", num(365)}}),
               [] { return runtime::chain::any(ind::vol_target_of(pick_d(), 5, 0.2, 365)); }});
  // The 14 between the risk fraction and the multiple is the period, which the document leaves to
  // its default.
  c.push_back({mk(Tag::AtrRisk, {{"risk_frac", num(0.01)}, {"atr_multiple", num(2)}}),
               [] { return runtime::chain::any(ind::atr_risk_of(pick_d(), 0.01, 14, 2)); }});
  // Calendar fields are built over PickAny, not over the Pick that the candle leaves use.
  c.push_back({mk(Tag::DayOfWeek), [] {
                 return AnyChain(ind::calendar_chain(ind::CalendarFieldId::DayOfWeek, runtime::erase(ind::PickAny())));
               }});
  return c;
}

// Runs both chains of a case over the same bars in step, comparing the static properties first,
// then the outputs bar by bar, then the saved state after the last bar.
TEST(SpecBuildEquality, BuiltChainsEqualTheNodesBuiltDirectly) {
  // The series must outlast the longest warm-up in the table, since a case that yields no value
  // within these 150 bars fails below. Keep that in mind when adding a case with a long period.
  const auto bars = asset_bars(150);
  const BuildContext ctx = BuildContext::bare();
  for (EqualCase& c : equal_cases()) {
    const std::string what = c.node.debug();
    AnyChain a = built(c.node, ctx);
    AnyChain b = c.direct();
    // This has to stop the test: the std::get on b below uses the type held by a, and would throw
    // if the two chains were of different kinds.
    ASSERT_EQ(a.kind(), b.kind()) << what;
    EXPECT_EQ(a.warm_up_bars(), b.warm_up_bars()) << what;
    EXPECT_EQ(a.unstable_bars(), b.unstable_bars()) << what;
    // The visitor receives the chain with its concrete type, and C then names the same alternative
    // in b, so one body serves the Real and the Bool cases.
    a.visit([&](auto& ca) {
      using C = std::decay_t<decltype(ca)>;
      auto& cb = std::get<C>(b.variant());
      std::size_t values = 0;
      for (std::size_t i = 0; i < bars.size(); ++i) {
        auto x = ca.update(bars[i]);
        auto y = cb.update(bars[i]);
        values += x.has_value();
        // Inside the lambda a failed assertion returns from the lambda only. The rest of this case
        // is skipped, including the state check, and the loop goes on with the next case.
        ASSERT_TRUE(same_output(x, y)) << what << " differs at bar " << i;
      }
      // Two chains that never produce anything would compare equal on all bars; this makes sure
      // that the comparison saw real values.
      EXPECT_GT(values, 0u) << what;
      // Equal outputs can still hide different internals, which would show only after a save and
      // load, so the saved states are compared strictly as well.
      EXPECT_TRUE(json::strict_equal(ca.save_state(), cb.save_state())) << what;
    });
  }
}

// Batch against bar by bar, save / load / continue and reset for a few
// built chains, through the node harness.
TEST(SpecBuildEquality, BuiltChainsPassTheNodeHarness) {
  const auto bars = asset_bars(90);
  const BuildContext ctx = BuildContext::bare();
  // Gives the harness a factory, so that it can make fresh chains from one node. The node is
  // captured by value because it is a parameter of this lambda and would be gone when the factory
  // runs; ctx is captured by reference and lives until the end of the test. The node must build a
  // Real chain, as into_real is unwrapped directly.
  const auto real = [&](NodeSpec n) {
    return std::function<Real()>([n, &ctx] { return std::move(*built(n, ctx).into_real()); });
  };
  const auto boolean = [&](NodeSpec n) {
    return std::function<Bool()>([n, &ctx] { return std::move(*built(n, ctx).into_bool()); });
  };
  check_chain<Snap, double>(real(period_of(Tag::Sma, 5)), bars, {});
  check_chain<Snap, double>(real(mk(Tag::MacdSignal)), bars, {});
  check_chain<Snap, double>(real(mk(Tag::KeltnerUpper)), bars, {});
  check_chain<Snap, bool>(boolean(pair(Tag::CrossesAbove, mk(Tag::Close), period_of(Tag::Sma, 5))), bars, {});
  // Two of the harness checks are switched off for the resampled chain; the chains above run with
  // the default options.
  HarnessOptions bars_options;
  bars_options.check_first_value = false;
  bars_options.value_is_last_output = false;
  check_chain<Snap, double>(real(mk(Tag::Resample,
                                    {{"every", count(3)}, {"inner", kid(mk(Tag::Atr, {{"period", count(3)}}))}})),
                            bars, bars_options);
}

// A chain holding a field leaf over a pick runs the leaf itself (the pick's
// rule inline); it must read every bar as the leaf over a boxed pick does:
// one-entry bars named or not, by the root or by the leaf, with and without
// a candle, several entries, a stream selector (compared by text), empty
// bars, for every field, alone and under an average, and a copy taken part
// way.
template <class F>
void check_held_pick(const ind::Pick& pick, const std::vector<Snap>& bars, const std::string& what) {
  // The same leaf in two forms: here the Pick is a member type of the Field, on the next line it
  // is erased to a chain first and the leaf reads it through that.
  Real held = runtime::erase(ind::Field<F, ind::Pick>(pick));
  Real boxed = runtime::erase(ind::Field<F, ind::SnapAtomChain>(runtime::erase(ind::Pick(pick))));
  // The averages put a node with state on top of the leaves, so a bar that one form reads and the
  // other skips also shifts the later averages and the saved state.
  Real held_sma = runtime::erase(ind::Sma<Snap>(held, 3));
  Real boxed_sma = runtime::erase(ind::Sma<Snap>(boxed, 3));
  std::optional<Real> copy;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const std::string at = what + " " + std::string(F::name) + " at bar " + std::to_string(i);
    // step reports through its return value whether there is an output and writes the number to
    // its second argument, so x and y are compared only when both forms said yes.
    double x = -1.0, y = -1.0;
    const bool hx = held.step(bars[i], x);
    const bool hy = boxed.step(bars[i], y);
    ASSERT_EQ(hx, hy) << at;
    if (hx) {
      EXPECT_TRUE(same_value(x, y)) << at;
    }
    // Checked on bars without an output too: the value held after such a bar must agree between
    // the two forms.
    EXPECT_TRUE(same_output(held.value(), boxed.value())) << at;
    ASSERT_TRUE(same_output(held_sma.update(bars[i]), boxed_sma.update(bars[i]))) << at;
    // Taken after the original has consumed this bar, so both stand at the same point. With 60
    // bars the copy is made at bar 30 and first updated at bar 31.
    if (i == bars.size() / 2) copy.emplace(held_sma);
    if (copy && i > bars.size() / 2) {
      // The original was updated with this bar a few lines above, so its value() is the reference.
      // If copy and original shared state, the bar would be counted twice and the averages would
      // drift apart.
      const auto c = copy->update(bars[i]);
      EXPECT_TRUE(same_output(c, held_sma.value())) << at << " (copy)";
    }
  }
  // The saved form must not depend on how the leaf holds its pick.
  EXPECT_TRUE(json::strict_equal(held_sma.save_state(), boxed_sma.save_state())) << what;
  check_chain<Snap, double>(
      [&] { return Real(runtime::erase(ind::Sma<Snap>(runtime::erase(ind::Field<F, ind::Pick>(pick)), 3))); }, bars,
      HarnessOptions{false, true, true});
}

TEST(SpecBuildEquality, HeldPickLeavesReadAsTheBoxedPick) {
  const Symbol btc("BTC"), eth("ETH");
  // The five numbers differ for the same x (for 100 they are 100, 102, 98.5, 100.5 and 110), so a
  // disagreement about which field is read cannot hide behind equal values.
  const auto candle = [](double x) { return market::Candle{x, x + 2.0, x - 1.5, x + 0.5, 10.0 + x}; };
  std::vector<Snap> named, unnamed, streams;
  for (int i = 0; i < 60; ++i) {
    // A fixed, uneven walk that needs no random source: i = 0, 1, 2 give 100, 102.75 and 105.5.
    const double x = 100.0 + (i * 37 % 17) - 0.25 * i;
    Snap b;
    // Cycles through the shapes a bar can take for a pick of BTC: BTC alone, another symbol alone,
    // BTC without a candle, two named entries, a nameless entry behind a foreign one, and nothing
    // at all.
    switch (i % 6) {
      case 0: b.push(btc, std::nullopt, market::Atom::of_candle(candle(x))); break;
      case 1: b.push(eth, std::nullopt, market::Atom::of_candle(candle(x))); break;
      case 2: b.push(btc, std::nullopt, market::Atom{}); break;
      case 3:
        // The foreign entry comes first and its prices are shifted by 1, so taking the first entry
        // instead of the matching one gives a different number.
        b.push(eth, std::nullopt, market::Atom::of_candle(candle(x + 1.0)));
        b.push(btc, std::nullopt, market::Atom::of_candle(candle(x)));
        break;
      case 4:
        b.push(eth, std::nullopt, market::Atom{});
        b.push(std::nullopt, std::nullopt, market::Atom::of_candle(candle(x)));
        break;
      default: break;  // an empty bar
    }
    named.push_back(b);
    Snap u;
    // Every fifth bar is left empty (i = 4, 9, 14), and where i % 7 is 3 the entry has no candle
    // (i = 3, 10, 17). At i = 24 both conditions hold and the bar stays empty.
    if (i % 5 != 4)
      u.push(std::nullopt, std::nullopt, i % 7 == 3 ? market::Atom{} : market::Atom::of_candle(candle(x)));
    unnamed.push_back(u);
    Snap t;
    t.push(std::nullopt, StreamId(i % 3 == 0 ? "1h" : "1d"), market::Atom::of_candle(candle(x)));
    // Together with the line above this covers the selector's cases: i = 2 has no 1h entry, i = 1
    // has it in second place, and i = 9 has two 1h entries whose prices differ by 3, so both forms
    // must settle a duplicate alike.
    if (i % 4 == 1) t.push(std::nullopt, StreamId("1h"), market::Atom::of_candle(candle(x + 3.0)));
    streams.push_back(t);
  }
  // Instantiates check_held_pick once for each field that the candle field list names, so a field
  // added to that list is covered here without a change.
  const auto each_field = [](const ind::Pick& pick, const std::vector<Snap>& bars, const std::string& what) {
#define KAVORA_CHECK_FIELD(F, S) check_held_pick<F>(pick, bars, what);
    KAVORA_CANDLE_FIELDS_OVER(KAVORA_CHECK_FIELD, _)
#undef KAVORA_CHECK_FIELD
  };
  each_field(ind::Pick::matching(market::Selector::by_symbol(btc)), named, "named pick");
  each_field(ind::Pick::from_root(market::Selector::by_symbol(btc)), named, "root pick");
  // The selector still names BTC but these bars carry no symbol, which exercises the root pick on
  // nameless entries; the line above runs the same pick on named ones.
  each_field(ind::Pick::from_root(market::Selector::by_symbol(btc)), unnamed, "root pick, unnamed bars");
  each_field(ind::Pick(), unnamed, "unrooted pick");
  each_field(ind::Pick::matching(market::Selector::by_stream(StreamId("1h"))), streams, "stream pick");
}

}  // namespace
}  // namespace kavora::testing
