// Every tag builds into a chain of its output type that runs over snapshots.
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace kavora::testing {
namespace {

using runtime::ChainKind;

struct ArmCase {
  const char* label;
  NodeSpec node;
  ChainKind kind;
  bool yields = true;  // some bar of the test data has a value
};

NodeSpec close_leaf() { return mk(Tag::Close); }
NodeSpec open_leaf() { return mk(Tag::Open); }
NodeSpec sma_of(std::uint64_t p) { return period_of(Tag::Sma, p); }
NodeSpec above_sma() { return pair(Tag::Gt, close_leaf(), sma_of(5)); }
NodeSpec below_sma() { return pair(Tag::Lt, close_leaf(), sma_of(5)); }

std::vector<ArmCase> arm_cases() {
  std::vector<ArmCase> c;
  auto add = [&](const char* label, NodeSpec n, ChainKind k, bool yields = true) {
    c.push_back({label, std::move(n), k, yields});
  };
  const auto R = ChainKind::Real;
  const auto B = ChainKind::Bool;
  // Leaves and context readers.
  for (Tag t : {Tag::Close, Tag::High, Tag::Low, Tag::Open, Tag::Volume, Tag::Typical, Tag::Median})
    add("candle field", mk(t), R);
  add("current", mk(Tag::Current), ChainKind::Candle);
  add("pick", mk(Tag::Pick), ChainKind::Atom);
  add("pick symbol", mk(Tag::Pick, {{"symbol", spec::SymbolName{"BTCUSDT"}}}), ChainKind::Atom);
  add("value", lit(2.5), R);
  add("value bool", lit_bool(true), B);
  add("value str", lit_str("calm"), ChainKind::Str);
  for (Tag t : {Tag::Entry, Tag::Peak, Tag::Trough}) add("position", mk(t), R, false);
  for (Tag t : {Tag::Equity, Tag::EquityPeak, Tag::Drawdown, Tag::ReturnPerBar, Tag::TradePnl, Tag::TradeReturn})
    add("book", mk(t), R, false);
  add("get real", mk(Tag::Get, {{"key", txt("funding")}}), R);
  add("get bool", mk(Tag::Get, {{"key", txt("halted")}}), B);
  add("get str", mk(Tag::Get, {{"key", txt("regime")}}), ChainKind::Str);
  // One-source indicators.
  for (Tag t : {Tag::Ema, Tag::Sma, Tag::Rma, Tag::Wma, Tag::Hma, Tag::StdDev, Tag::Skewness, Tag::Kurtosis,
                Tag::ZScore, Tag::Percentile, Tag::PercentileRank, Tag::BarsSinceHigh, Tag::BarsSinceLow,
                Tag::LinregSlope, Tag::LinregIntercept, Tag::LinregValue, Tag::LinregR2, Tag::Parkinson,
                Tag::GarmanKlass, Tag::RogersSatchell, Tag::Vwap, Tag::RollingMax, Tag::RollingMin})
    add("period 5", period_of(t, 5), R);
  for (Tag t : {Tag::Rsi, Tag::Cci, Tag::Stochastic, Tag::StochRsi, Tag::MacdLine, Tag::MacdSignal,
                Tag::MacdHistogram, Tag::BbUpper, Tag::BbMiddle, Tag::BbLower, Tag::KeltnerUpper,
                Tag::KeltnerMiddle, Tag::KeltnerLower, Tag::DonchianUpper, Tag::DonchianMiddle, Tag::DonchianLower,
                Tag::Adx, Tag::PlusDi, Tag::MinusDi, Tag::DmiPlusDi, Tag::DmiMinusDi, Tag::AroonUp, Tag::AroonDown,
                Tag::AroonOscillator, Tag::Atr, Tag::Mfi, Tag::WilliamsR, Tag::Obv, Tag::Ad, Tag::TrueRange,
                Tag::Sar, Tag::Lag, Tag::Diff, Tag::Ratio, Tag::Roc, Tag::Log})
    add("defaults", mk(t), R);
  add("variance ratio", period_of(Tag::VarianceRatio, 10), R);
  add("bars since", mk(Tag::BarsSince, {{"source", kid(above_sma())}}), R);
  for (Tag t : {Tag::Correlation, Tag::Covariance, Tag::Beta})
    add("pair stat", mk(t, {{"lhs", kid(close_leaf())}, {"rhs", kid(open_leaf())}, {"period", count(5)}}), R);
  // Sizing.
  add("vol target", mk(Tag::VolTarget, {{"target", num(0.2)}, {"window", count(5)}, {"bars_per_year", num(252)}}), R);
  add("atr risk", mk(Tag::AtrRisk, {{"risk_frac", num(0.01)}, {"atr_multiple", num(2)}}), R);
  add("drawdown throttle", mk(Tag::DrawdownThrottle, {{"max_drawdown", num(0.2)}}), R);
  add("equity vol target",
      mk(Tag::EquityVolTarget, {{"target", num(0.2)}, {"window", count(5)}, {"bars_per_year", num(252)}}), R);
  add("fractional kelly", mk(Tag::FractionalKelly, {{"kelly_fraction", num(0.5)}, {"window", count(5)}}), R);
  // Arithmetic and comparisons.
  for (Tag t : {Tag::Add, Tag::Sub, Tag::Mul, Tag::Div, Tag::Pow, Tag::Max, Tag::Min})
    add("arithmetic", pair(t, close_leaf(), lit(0.5)), R);
  add("clamp",
      mk(Tag::Clamp, {{"source", kid(close_leaf())}, {"lower", kid(lit(90))}, {"upper", kid(lit(110))}}), R);
  for (Tag t : {Tag::Abs, Tag::Sign, Tag::Sqrt, Tag::Tanh, Tag::Sigmoid, Tag::CumSum, Tag::CumMax, Tag::CumMin,
                Tag::Latch})
    add("unary", mk(t, {{"source", kid(close_leaf())}}), R);
  add("exp", mk(Tag::Exp, {{"source", kid(lit(0.5))}}), R);
  for (Tag t : {Tag::Gt, Tag::Lt, Tag::Ge, Tag::Le, Tag::Eq, Tag::Ne, Tag::CrossesAbove, Tag::CrossesBelow})
    add("comparison", pair(t, close_leaf(), sma_of(5)), B);
  add("eq str", pair(Tag::Eq, mk(Tag::Get, {{"key", txt("regime")}}), lit_str("calm")), B);
  for (Tag t : {Tag::Above, Tag::Below}) add("level", mk(t, {{"source", kid(close_leaf())}, {"level", num(100)}}), B);
  for (Tag t : {Tag::And, Tag::Or, Tag::Xor}) add("logic", pair(t, above_sma(), below_sma()), B);
  add("all", NodeSpec::newtype(Tag::All, std::vector<NodeSpec>{above_sma(), below_sma(), lit_bool(true)}), B);
  add("any", NodeSpec::newtype(Tag::Any, std::vector<NodeSpec>{above_sma(), below_sma()}), B);
  add("not", wrap(Tag::Not, above_sma()), B);
  add("changed real", wrap(Tag::Changed, close_leaf()), B);
  add("changed bool", wrap(Tag::Changed, above_sma()), B);
  add("became true", wrap(Tag::BecameTrue, above_sma()), B);
  add("became false", wrap(Tag::BecameFalse, above_sma()), B);
  add("never", mk(Tag::Never), B);
  add("every", NodeSpec::newtype(Tag::Every, count(3)), B);
  add("is weekday", mk(Tag::IsWeekday), B);
  add("is weekend", mk(Tag::IsWeekend), B);
  add("has column", mk(Tag::HasColumn, {{"name", txt("funding")}}), B);
  // Control flow and timeframes.
  add("if else",
      mk(Tag::IfElse, {{"cond", kid(above_sma())}, {"then", kid(lit(1))}, {"otherwise", kid(lit(-1))}}), R);
  {
    std::vector<spec::MatchCase> cases;
    cases.push_back({spec::ValueLit::str("calm"), spec::Box<NodeSpec>(lit(1))});
    cases.push_back({spec::ValueLit::str("busy"), spec::Box<NodeSpec>(lit(2))});
    add("match str",
        mk(Tag::Match, {{"on", kid(mk(Tag::Get, {{"key", txt("regime")}}))},
                        {"cases", FieldValue(std::move(cases))},
                        {"default", kid(lit(0))}}),
        R);
  }
  {
    std::vector<spec::MatchCase> cases;
    cases.push_back({spec::ValueLit::real(1), spec::Box<NodeSpec>(close_leaf())});
    add("match real",
        mk(Tag::Match, {{"on", kid(mk(Tag::DayOfWeek))}, {"cases", FieldValue(std::move(cases))},
                        {"default", kid(lit(0))}}),
        R);
  }
  add("unstable", mk(Tag::Unstable, {{"source", kid(sma_of(5))}}), R);
  add("unstable pick", mk(Tag::Unstable, {{"source", kid(mk(Tag::Pick))}}), ChainKind::Atom);
  add("resample", mk(Tag::Resample, {{"every", count(3)}, {"inner", kid(sma_of(2))}}), R);
  add("resample bool", mk(Tag::Resample, {{"every", count(3)}, {"inner", kid(above_sma())}}), B);
  add("volume bars", mk(Tag::VolumeBars, {{"threshold", num(1500)}, {"inner", kid(close_leaf())}}), R);
  add("dollar bars", mk(Tag::DollarBars, {{"threshold", num(1e5)}, {"inner", kid(close_leaf())}}), R);
  // Calendar.
  for (Tag t : {Tag::Year, Tag::Month, Tag::Day, Tag::Hour, Tag::Minute, Tag::Second, Tag::DayOfWeek,
                Tag::DayOfYear, Tag::WeekOfYear, Tag::Quarter, Tag::UnixSeconds, Tag::UnixMillis})
    add("calendar", mk(t), R);
  add("time", mk(Tag::Time), ChainKind::Time);
  return c;
}

TEST(SpecBuildArms, EveryArmBuildsAndRunsOverSnapshots) {
  const auto schema = overlay_schema();
  const auto bars = asset_bars(80, schema);
  const BuildContext ctx = context_with(schema);
  std::vector<bool> seen(spec::expr::kTagCount, false);
  for (ArmCase& c : arm_cases()) {
    const std::string what = std::string(c.label) + " " + std::string(c.node.row().name);
    seen[spec::expr::index_of(c.node.tag())] = true;
    auto r = c.node.try_build(ctx);
    ASSERT_TRUE(r) << what << ": " << r.error();
    EXPECT_EQ(r->kind(), c.kind) << what;
    bool any = false;
    r->visit([&](auto& chain) {
      for (const Snap& b : bars) any = chain.update(b).has_value() || any;
    });
    if (c.yields) EXPECT_TRUE(any) << what << " never yields";
  }
  // Every tag but the book selectors (never expressions) and the trailing
  // metrics (built by the strategy engine) is in the table.
  for (std::size_t i = 0; i < spec::expr::kTagCount; ++i) {
    const Tag t = static_cast<Tag>(i);
    if (t == Tag::StrategyBook || t == Tag::PortfolioBook || t == Tag::Sharpe || t == Tag::Sortino ||
        t == Tag::Volatility || t == Tag::MaxDrawdown || t == Tag::Calmar)
      continue;
    EXPECT_TRUE(seen[i]) << spec::expr::kTagNames[i] << " has no case";
  }
}

}  // namespace
}  // namespace kavora::testing
