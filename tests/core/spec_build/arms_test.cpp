// Every tag builds into a chain of its output type that runs over snapshots.
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace kavora::testing {
namespace {

using runtime::ChainKind;

// Builds one small document per table row and runs the result over a common series of bars. The
// text goes through doc() to a node, try_build turns the node into a chain, the chain's kind is
// compared with the row, and visit then feeds the bars to update. Along the way the root tags are
// ticked off, and a last pass over the tag numbers fails for a tag that has neither a row nor a
// place in the list of exceptions. A new tag therefore needs one or the other.
struct ArmCase {
  const char* text;
  // The kind can depend on the body as well as on the tag, which is why some tags have several
  // rows: !value gives Real for 2.5, Bool for true and Str for calm, and !resample takes the kind
  // of its inner node.
  ChainKind kind;
  // A row with false here still has to build, have the right kind and accept the bars; only the
  // demand for a value is dropped.
  bool yields = true;  // some bar of the test data has a value
};

// Calendar numbers, signs and bar counts are Real as well, so there is no separate kind for whole
// numbers in the table.
constexpr ChainKind R = ChainKind::Real;
constexpr ChainKind B = ChainKind::Bool;

// One small document per tag (the book selectors, never expressions, and
// the trailing metrics, built by the strategy engine, aside).
const ArmCase kArmCases[] = {
    {"!close", R},
    {"!high", R},
    {"!low", R},
    {"!open", R},
    {"!volume", R},
    {"!typical", R},
    {"!median", R},
    {"!current", ChainKind::Candle},
    {"!pick {}", ChainKind::Atom},
    {"!pick { symbol: BTCUSDT, freq: 1d }", ChainKind::Atom},
    {"!value 2.5", R},
    {"!value true", B},
    {"!value calm", ChainKind::Str},
    {"!entry", R, false},
    {"!peak", R, false},
    {"!trough", R, false},
    {"!equity {}", R, false},
    {"!equity_peak {}", R, false},
    {"!drawdown { source: !strategy_book }", R, false},
    {"!return_per_bar {}", R, false},
    {"!trade_pnl {}", R, false},
    {"!trade_return {}", R, false},
    {"!get { key: funding }", R},
    {"!get { key: halted }", B},
    {"!get { key: regime }", ChainKind::Str},
    {"!ema { period: 5 }", R},
    {"!sma { period: 5 }", R},
    {"!rma { period: 5 }", R},
    {"!wma { period: 5 }", R},
    {"!hma { period: 5 }", R},
    {"!rsi {}", R},
    {"!stddev { period: 5 }", R},
    {"!skewness { period: 5 }", R},
    {"!kurtosis { period: 5 }", R},
    {"!zscore { period: 5 }", R},
    {"!percentile { period: 5, pct: 0.9 }", R},
    {"!percentile_rank { period: 5 }", R},
    {"!bars_since { source: !gt { lhs: !close, rhs: !sma { period: 5 } } }", R},
    {"!bars_since_high { period: 5 }", R},
    {"!bars_since_low { period: 5 }", R},
    {"!correlation { lhs: !close, rhs: !open, period: 5 }", R},
    {"!covariance { lhs: !close, rhs: !open, period: 5 }", R},
    {"!beta { lhs: !close, rhs: !open, period: 5 }", R},
    {"!linreg_slope { period: 5 }", R},
    {"!linreg_intercept { period: 5 }", R},
    {"!linreg_value { period: 5 }", R},
    {"!linreg_r2 { period: 5 }", R},
    {"!variance_ratio { period: 10, lag: 3 }", R},
    {"!cci {}", R},
    {"!stochastic {}", R},
    {"!stoch_rsi { rsi_period: 5, stoch_period: 5 }", R},
    {"!macd_line {}", R},
    {"!macd_signal {}", R},
    {"!macd_histogram {}", R},
    {"!bb_upper {}", R},
    {"!bb_middle {}", R},
    {"!bb_lower { k: 1 }", R},
    {"!keltner_upper {}", R},
    {"!keltner_middle {}", R},
    {"!keltner_lower {}", R},
    {"!donchian_upper {}", R},
    {"!donchian_middle {}", R},
    {"!donchian_lower { period: 5 }", R},
    {"!adx {}", R},
    {"!plus_di {}", R},
    {"!minus_di {}", R},
    {"!dmi_plus_di {}", R},
    {"!dmi_minus_di {}", R},
    {"!aroon_up {}", R},
    {"!aroon_down {}", R},
    {"!aroon_oscillator {}", R},
    {"!atr {}", R},
    {"!parkinson { period: 5 }", R},
    {"!garman_klass { period: 5 }", R},
    {"!rogers_satchell { period: 5 }", R},
    {"!mfi {}", R},
    {"!williams_r {}", R},
    {"!obv {}", R},
    {"!vwap { period: 5 }", R},
    {"!ad {}", R},
    {"!true_range {}", R},
    {"!sar {}", R},
    {"!vol_target { target: 0.2, window: 5, bars_per_year: 252 }", R},
    {"!atr_risk { risk_frac: 0.01, atr_multiple: 2 }", R},
    {"!drawdown_throttle { max_drawdown: 0.2 }", R},
    {"!equity_vol_target { target: 0.2, window: 5, bars_per_year: 252 }", R},
    {"!fractional_kelly { kelly_fraction: 0.5, window: 5 }", R},
    {"!add { lhs: !close, rhs: 1 }", R},
    {"!sub { lhs: !close, rhs: 1 }", R},
    {"!mul { lhs: !close, rhs: 2 }", R},
    {"!div { lhs: !close, rhs: !open }", R},
    {"!pow { lhs: !close, rhs: 0.5 }", R},
    {"!max { lhs: !close, rhs: !open }", R},
    {"!min { lhs: !close, rhs: !open }", R},
    {"!clamp { source: !close, lower: 90, upper: 110 }", R},
    {"!abs { source: !close }", R},
    {"!sign { source: !close }", R},
    {"!sqrt { source: !close }", R},
    {"!tanh { source: !close }", R},
    {"!sigmoid { source: !close }", R},
    {"!cum_sum { source: !close }", R},
    {"!cum_max { source: !close }", R},
    {"!cum_min { source: !close }", R},
    {"!if_else { cond: !gt { lhs: !close, rhs: !open }, then: 1, otherwise: -1 }", R},
    {"!match { on: !get { key: regime }, cases: [{ when: calm, value: 1 }, { when: busy, value: 2 }], default: 0 }", R},
    {"!match { on: !day_of_week, cases: [{ when: 1, value: !close }], default: 0 }", R},
    {"!lag {}", R},
    {"!diff { period: 2 }", R},
    {"!ratio {}", R},
    {"!roc {}", R},
    {"!rolling_max { period: 3 }", R},
    {"!rolling_min { period: 3 }", R},
    {"!log {}", R},
    {"!exp { source: 0.5, base: 2 }", R},
    {"!latch { source: !close }", R},
    {"!resample { every: 3, inner: !sma { period: 2 } }", R},
    {"!resample { every: 3, inner: !gt { lhs: !close, rhs: !open } }", B},
    {"!volume_bars { threshold: 1500, inner: !close }", R},
    {"!dollar_bars { threshold: 100000, inner: !close }", R},
    {"!unstable { source: !sma { period: 5 } }", R},
    {"!unstable { source: !pick {} }", ChainKind::Atom},
    {"!year", R},
    {"!month", R},
    {"!day", R},
    {"!hour", R},
    {"!minute", R},
    {"!second", R},
    {"!day_of_week", R},
    {"!day_of_year", R},
    {"!week_of_year", R},
    {"!quarter", R},
    {"!unix_seconds", R},
    {"!unix_millis", R},
    {"!time", ChainKind::Time},
    {"!gt { lhs: !close, rhs: !sma { period: 5 } }", B},
    {"!lt { lhs: !close, rhs: 100, epsilon: 0.5 }", B},
    {"!ge { lhs: !close, rhs: !open }", B},
    {"!le { lhs: !close, rhs: !open }", B},
    {"!eq { lhs: !close, rhs: !open }", B},
    {"!ne { lhs: !get { key: regime }, rhs: !value calm }", B},
    {"!above { source: !close, level: 100 }", B},
    {"!below { source: !close, level: 100 }", B},
    {"!crosses_above { lhs: !close, rhs: !sma { period: 5 } }", B},
    {"!crosses_below { lhs: !close, rhs: !sma { period: 5 } }", B},
    {"!and { lhs: !gt { lhs: !close, rhs: !open }, rhs: !get { key: halted } }", B},
    {"!or { lhs: !gt { lhs: !close, rhs: !open }, rhs: !get { key: halted } }", B},
    {"!xor { lhs: !gt { lhs: !close, rhs: !open }, rhs: !get { key: halted } }", B},
    {"!all [!gt { lhs: !close, rhs: !open }, !get { key: halted }, !value true]", B},
    {"!any [!gt { lhs: !close, rhs: !open }, !get { key: halted }]", B},
    {"!not { get: { key: halted } }", B},
    {"!changed { source: !close }", B},
    {"!changed { source: !get { key: halted } }", B},
    {"!became_true { source: !gt { lhs: !close, rhs: !open } }", B},
    {"!became_false { source: !gt { lhs: !close, rhs: !open } }", B},
    {"!never", B},
    {"!every 3", B},
    {"!is_weekday", B},
    {"!is_weekend", B},
    {"!has_column { name: funding }", B},
};

TEST(SpecBuildArms, EveryArmBuildsAndRunsOverSnapshots) {
  // The bars and the build context come from this one schema, so a column that a row names, such
  // as funding, is resolved against the layout the bars were made with.
  const auto schema = overlay_schema();
  // The series has to outlast the longest warm-up in the table, including the default periods of
  // rows such as !macd_signal {}. With too few bars a correct chain could end without a value and
  // fail its row.
  const auto bars = asset_bars(80, schema);
  const BuildContext ctx = context_with(schema);
  std::vector<bool> seen(spec::expr::kTagCount, false);
  for (const ArmCase& c : kArmCases) {
    const NodeSpec node = doc(c.text);
    // Only the root tag is ticked off. In the !bars_since row the nested !gt and !sma earn nothing
    // and need rows of their own.
    seen[spec::expr::index_of(node.tag())] = true;
    auto r = node.try_build(ctx);
    // A row that fails to build ends the whole test, because the lines below use the result. Later
    // rows and the check for missing tags then do not run, so mend this failure first.
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->kind(), c.kind) << c.text;
    bool any = false;
    // The chain's type differs with its kind, so the lambda is generic. It takes a reference
    // because update changes the chain's state.
    r->visit([&](auto& chain) {
      // update stands to the left of || so that it runs for every bar. With any first, the short
      // circuit would stop feeding the chain after its first value, and the later bars would go
      // untested.
      for (const Snap& b : bars) any = chain.update(b).has_value() || any;
    });
    // One value anywhere in the series is enough, so empty results during warm-up do no harm.
    if (c.yields) {
      EXPECT_TRUE(any) << c.text << " never yields";
    }
  }
  for (std::size_t i = 0; i < spec::expr::kTagCount; ++i) {
    // The cast relies on tags being numbered from 0 without gaps, in the same order that index_of
    // and kTagNames use.
    const Tag t = static_cast<Tag>(i);
    // These tags are exempt from having a row. !strategy_book does occur inside the !drawdown row,
    // but as a nested tag it is not ticked off there.
    if (t == Tag::StrategyBook || t == Tag::PortfolioBook || t == Tag::Sharpe || t == Tag::Sortino ||
        t == Tag::Volatility || t == Tag::MaxDrawdown || t == Tag::Calmar)
      continue;
    EXPECT_TRUE(seen[i]) << spec::expr::kTagNames[i] << " has no case";
  }
}

}  // namespace
}  // namespace kavora::testing
