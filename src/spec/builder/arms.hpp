#pragma once
// The builder's own plumbing: one arm per tag (KAVORA_SPEC_ARMS lists them
// in tag order; each family file defines its share), the child rules every
// arm builds its children with, and the field readers.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "indicators/trend/linreg.hpp"
#include "runtime/any_chain.hpp"
#include "spec/builder/build.hpp"
#include "spec/builder/context.hpp"
#include "spec/expr/node.hpp"
#include "spec/expr/trail.hpp"
#include "util/result.hpp"

// The tags, in declaration order; X(Name) per tag.
// clang-format off
#define KAVORA_SPEC_ARMS(X) \
  X(Close) X(High) X(Low) X(Open) X(Volume) X(Typical) X(Median) X(Current) X(Pick) X(Value) X(Entry) X(Peak) \
  X(Trough) X(StrategyBook) X(PortfolioBook) X(Equity) X(EquityPeak) X(Drawdown) X(ReturnPerBar) X(TradePnl) \
  X(TradeReturn) X(Get) X(Ema) X(Sma) X(Rma) X(Wma) X(Hma) X(Rsi) X(StdDev) X(Skewness) X(Kurtosis) X(ZScore) \
  X(Percentile) X(PercentileRank) X(BarsSince) X(BarsSinceHigh) X(BarsSinceLow) X(Correlation) X(Covariance) \
  X(Beta) X(LinregSlope) X(LinregIntercept) X(LinregValue) X(LinregR2) X(VarianceRatio) X(Cci) X(Stochastic) \
  X(StochRsi) X(MacdLine) X(MacdSignal) X(MacdHistogram) X(BbUpper) X(BbMiddle) X(BbLower) X(KeltnerUpper) \
  X(KeltnerMiddle) X(KeltnerLower) X(DonchianUpper) X(DonchianMiddle) X(DonchianLower) X(Adx) X(PlusDi) \
  X(MinusDi) X(DmiPlusDi) X(DmiMinusDi) X(AroonUp) X(AroonDown) X(AroonOscillator) X(Atr) X(Parkinson) X(GarmanKlass) \
  X(RogersSatchell) X(Mfi) X(WilliamsR) X(Obv) X(Vwap) X(Ad) X(TrueRange) X(Sar) X(VolTarget) X(AtrRisk) \
  X(DrawdownThrottle) X(EquityVolTarget) X(FractionalKelly) X(Sharpe) X(Sortino) X(Volatility) X(MaxDrawdown) \
  X(Calmar) X(Add) X(Sub) X(Mul) X(Div) X(Pow) X(Max) X(Min) X(Clamp) X(Abs) X(Sign) X(Sqrt) X(Tanh) X(Sigmoid) \
  X(CumSum) X(CumMax) X(CumMin) X(IfElse) X(Match) X(Lag) X(Diff) X(Ratio) X(Roc) X(RollingMax) X(RollingMin) \
  X(Log) X(Exp) X(Latch) X(Resample) X(VolumeBars) X(DollarBars) X(Unstable) X(Year) X(Month) X(Day) X(Hour) \
  X(Minute) X(Second) X(DayOfWeek) X(DayOfYear) X(WeekOfYear) X(Quarter) X(UnixSeconds) X(UnixMillis) X(Time) \
  X(Gt) X(Lt) X(Ge) X(Le) X(Eq) X(Ne) X(Above) X(Below) X(CrossesAbove) X(CrossesBelow) X(And) X(Or) X(Xor) \
  X(All) X(Any) X(Not) X(Changed) X(BecameTrue) X(BecameFalse) X(Never) X(Every) X(IsWeekday) X(IsWeekend) \
  X(HasColumn)
// clang-format on

// Binds `var` to the value of a Result expression, or returns its error.
#define KAVORA_BUILD_LET(var, ...)                                             \
  auto var##_result_ = (__VA_ARGS__);                                          \
  if (!var##_result_) return ::kavora::fail(std::move(var##_result_).error()); \
  auto var = std::move(*var##_result_)

namespace kavora::spec::build {

using runtime::AnyChain;
using Snap = snapshot::Snapshot;
template <class O>
using SnapChain = runtime::SnapChain<O>;
using RealChain = SnapChain<double>;
using BoolChain = SnapChain<bool>;
using CandleChain = SnapChain<market::Candle>;
using Built = Result<AnyChain>;

using Arm = Built (*)(const NodeSpec&, const BuildContext&);

#define KAVORA_DECLARE_ARM_(Name) Built arm_##Name(const NodeSpec& n, const BuildContext& ctx);
KAVORA_SPEC_ARMS(KAVORA_DECLARE_ARM_)
#undef KAVORA_DECLARE_ARM_

// Defines the arm of tag Name (the node is `n`, the context `ctx`).
#define KAVORA_ARM(Name) Built arm_##Name(const NodeSpec& n, const BuildContext& ctx)

// ---- field readers (the tag table guarantees the field exists) ----

// The child in field `name` (required or defaulted, so always present).
const NodeSpec& sub(const NodeSpec& n, std::string_view name);
// The child in an optional field, or null.
const NodeSpec* opt_sub(const NodeSpec& n, std::string_view name);
// The body of a newtype tag holding one child.
const NodeSpec& body(const NodeSpec& n);
Count count_of(const NodeSpec& n, std::string_view name);
double number_of(const NodeSpec& n, std::string_view name);
std::optional<double> opt_number_of(const NodeSpec& n, std::string_view name);

// ---- child rules ----

// The child built with try_build_inner, its failure put behind its tag; a
// chain of another type fails with "expected a {} expression, got {}",
// behind the child's tag too.
Result<RealChain> real_child(const NodeSpec& child, const BuildContext& ctx);
Result<BoolChain> bool_child(const NodeSpec& child, const BuildContext& ctx);
Result<CandleChain> candle_child(const NodeSpec& child, const BuildContext& ctx);
Result<AtomChain> atom_child(const NodeSpec& child, const BuildContext& ctx);
// An optional `source:`: present, an Atom child; absent, the root source.
Result<AtomChain> atom_source(const NodeSpec* source, const BuildContext& ctx);
// An optional `source:` of a calendar leaf: present, an Atom child; absent,
// the first entry of each snapshot (the root is never consulted).
Result<AtomChain> any_entry_source(const NodeSpec* source, const BuildContext& ctx);
// The child built with try_build (it puts its own tag before a failure),
// then demanded Real or Bool (that failure behind the child's tag).
Result<RealChain> full_real(const NodeSpec& child, const BuildContext& ctx);
Result<BoolChain> full_bool(const NodeSpec& child, const BuildContext& ctx);

// The node's error put behind the child's tag.
inline Err<std::string> behind(const NodeSpec& child, std::string message) {
  return fail(expr::trail(child, std::move(message)));
}

// A node's create() result (or a check's failure) as a built chain.
template <class T>
Built any_of(Result<T> node) {
  if (!node) return fail(std::move(node).error());
  return runtime::chain::any(std::move(*node));
}

}  // namespace kavora::spec::build

namespace kavora::spec::expr {

// The rolling regression of the linreg tags: a period below 2 fails with
// "`period` must be at least 2, got {} — a single point has no slope".
Result<indicators::LinReg<snapshot::Snapshot>> linreg(runtime::SnapChain<double> source, Count period);

}  // namespace kavora::spec::expr
