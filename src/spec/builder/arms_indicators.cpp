// The arms of the indicators: one-source and candle indicators, pair
// statistics, the rolling regression, and single lines of the multi-output
// indicators (each tag its own instance, projected through a Component).
#include <fmt/format.h>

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
#include "indicators/oscillators/cci.hpp"
#include "indicators/oscillators/macd.hpp"
#include "indicators/oscillators/rsi.hpp"
#include "indicators/oscillators/stochastic.hpp"
#include "indicators/oscillators/williams_r.hpp"
#include "indicators/stats/moments.hpp"
#include "indicators/stats/pairwise.hpp"
#include "indicators/stats/percentile.hpp"
#include "indicators/stats/stddev.hpp"
#include "indicators/stats/variance_ratio.hpp"
#include "indicators/trend/aroon.hpp"
#include "indicators/trend/dmi_adx.hpp"
#include "indicators/trend/sar.hpp"
#include "spec/builder/arms.hpp"

namespace kavora::spec::build {

namespace {

namespace ind = indicators;

// An indicator of one Real `source` and its `period`.
template <template <class> class N>
Built over_source_period(const NodeSpec& n, const BuildContext& ctx) {
  // A failing source returns here, before the period is read or validated.
  KAVORA_BUILD_LET(src, real_child(sub(n, "source"), ctx));
  // create is where the period can be refused; any_of passes that error on, or erases the finished
  // node.
  return any_of(N<Snap>::create(std::move(src), count_of(n, "period")));
}

// An indicator of one Candle `source` and its `period`.
template <template <class> class N>
Built over_candle_period(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(src, candle_child(sub(n, "source"), ctx));
  return any_of(N<Snap>::create(std::move(src), count_of(n, "period")));
}

// An indicator of one Candle `source` and no parameter.
template <template <class> class N>
Built over_candle(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(src, candle_child(sub(n, "source"), ctx));
  // With no parameter to validate, the node is constructed directly and there is no Result to
  // unwrap.
  return runtime::chain::any(N<Snap>(std::move(src)));
}

// Line K of a multi-output indicator's record.
template <std::size_t K, class Node>
Built line_of(Result<Node> node) {
  // any_of cannot serve here, because the node must be wrapped in a Component before its type is
  // erased.
  if (!node) return fail(std::move(node).error());
  // K is the position of the wanted line in the indicator's output record, so the numbers in the
  // arms below must follow the order of that record.
  return runtime::chain::any(ind::Component<Node>::line(std::move(*node), K));
}

// A period below 2 comes back from expr::linreg as an error, which line_of passes on.
template <std::size_t K>
Built linreg_line(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(src, real_child(sub(n, "source"), ctx));
  return line_of<K>(expr::linreg(std::move(src), count_of(n, "period")));
}

// The operands reach create in the order lhs, rhs. This matters for Beta, which is not symmetric
// in its two series.
template <template <class> class N>
Built pair_stat(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(lhs, real_child(sub(n, "lhs"), ctx));
  KAVORA_BUILD_LET(rhs, real_child(sub(n, "rhs"), ctx));
  return any_of(N<Snap>::create(std::move(lhs), std::move(rhs), count_of(n, "period")));
}

// The three periods share the type Count, so swapping two of them would still compile; keep the
// order fast, slow, signal.
template <std::size_t K>
Built macd_line(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(src, real_child(sub(n, "source"), ctx));
  return line_of<K>(
      ind::Macd<Snap>::create(std::move(src), count_of(n, "fast"), count_of(n, "slow"), count_of(n, "signal")));
}

// `k` is read as a real number and so may be fractional, while `period` is a count.
template <std::size_t K>
Built bollinger_line(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(src, real_child(sub(n, "source"), ctx));
  return line_of<K>(ind::Bollinger<Snap>::create(std::move(src), count_of(n, "period"), number_of(n, "k")));
}

// The node has two independent inputs: a Real `source` and a separate Candle `candle_source`. They
// need not describe the same series, and each has its own period field.
template <std::size_t K>
Built keltner_line(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(src, real_child(sub(n, "source"), ctx));
  KAVORA_BUILD_LET(bars, candle_child(sub(n, "candle_source"), ctx));
  return line_of<K>(ind::Keltner<Snap>::create(std::move(src), std::move(bars), count_of(n, "ema_period"),
                                               count_of(n, "atr_period"), number_of(n, "multiplier")));
}

// Takes two Real children and not one Candle, so `high` and `low` can be arbitrary Real
// expressions. The channel uses one period for both.
template <std::size_t K>
Built donchian_line(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(high, real_child(sub(n, "high"), ctx));
  KAVORA_BUILD_LET(low, real_child(sub(n, "low"), ctx));
  return line_of<K>(ind::Donchian<Snap>::create(std::move(high), std::move(low), count_of(n, "period")));
}

// Serves indicators with one Candle source and one period; both the indicator and the line are
// template arguments, so a new line needs only a new arm.
template <template <class> class N, std::size_t K>
Built candle_line(const NodeSpec& n, const BuildContext& ctx) {
  KAVORA_BUILD_LET(src, candle_child(sub(n, "source"), ctx));
  return line_of<K>(N<Snap>::create(std::move(src), count_of(n, "period")));
}

// over_source_period expects a template with exactly one type parameter. This alias fixes the
// extremum operation so that BarsSinceExtreme fits that shape.
template <class In>
using BarsSinceHighOf = ind::BarsSinceExtreme<In, ind::MaxOp>;
template <class In>
using BarsSinceLowOf = ind::BarsSinceExtreme<In, ind::MinOp>;
// Gives Stochastic the one-parameter shape over_source_period takes.
template <class In>
using StochasticOf = ind::Stochastic<In>;

}  // namespace

// From here to Stochastic the arms differ only in the node type: each reads `source` as Real and
// `period` as a count.
KAVORA_ARM(Ema) { return over_source_period<ind::Ema>(n, ctx); }
KAVORA_ARM(Sma) { return over_source_period<ind::Sma>(n, ctx); }
KAVORA_ARM(Rma) { return over_source_period<ind::Rma>(n, ctx); }
KAVORA_ARM(Wma) { return over_source_period<ind::Wma>(n, ctx); }
KAVORA_ARM(Hma) { return over_source_period<ind::Hma>(n, ctx); }
KAVORA_ARM(Rsi) { return over_source_period<ind::Rsi>(n, ctx); }
KAVORA_ARM(StdDev) { return over_source_period<ind::StdDev>(n, ctx); }
KAVORA_ARM(Skewness) { return over_source_period<ind::Skewness>(n, ctx); }
KAVORA_ARM(Kurtosis) { return over_source_period<ind::Kurtosis>(n, ctx); }
KAVORA_ARM(ZScore) { return over_source_period<ind::ZScore>(n, ctx); }
KAVORA_ARM(PercentileRank) { return over_source_period<ind::PercentileRank>(n, ctx); }
// High and low share one node; only the operation bound in the alias, MaxOp or MinOp, differs.
KAVORA_ARM(BarsSinceHigh) { return over_source_period<BarsSinceHighOf>(n, ctx); }
KAVORA_ARM(BarsSinceLow) { return over_source_period<BarsSinceLowOf>(n, ctx); }
KAVORA_ARM(Cci) { return over_source_period<ind::Cci>(n, ctx); }
// The source is a Real series here, not a Candle.
KAVORA_ARM(Stochastic) { return over_source_period<StochasticOf>(n, ctx); }

// Has its own arm because create needs `pct` besides the period.
KAVORA_ARM(Percentile) {
  KAVORA_BUILD_LET(src, real_child(sub(n, "source"), ctx));
  return any_of(ind::Percentile<Snap>::create(std::move(src), count_of(n, "period"), number_of(n, "pct")));
}

// make_stoch_rsi combines the two stages and returns a node without a Result, so both periods are
// checked first.
KAVORA_ARM(StochRsi) {
  KAVORA_BUILD_LET(src, real_child(sub(n, "source"), ctx));
  const Count rsi_period = count_of(n, "rsi_period");
  const Count stoch_period = count_of(n, "stoch_period");
  KAVORA_TRY(ind::stoch_rsi_check(rsi_period, stoch_period));
  return runtime::chain::any(ind::make_stoch_rsi<Snap>(std::move(src), rsi_period, stoch_period));
}

// Unlike the other arms here, the parameters are checked before the source is built, so a bad
// `lag` or `period` is reported even if the source is broken as well.
KAVORA_ARM(VarianceRatio) {
  const Count period = count_of(n, "period");
  const Count lag = count_of(n, "lag");
  // The lower bound comes from the node's own parameter table at compile time, so the message and
  // the table cannot drift apart.
  constexpr Count kLeast = ind::kVarianceRatioNode.param("lag")->least;
  if (lag < kLeast) return fail(fmt::format("`lag` must be at least {}, got {}", kLeast, lag));
  // Written so that a lag near the largest count cannot wrap.
  if (!(period >= 2 && period - 2 >= lag))
    return fail(fmt::format(
        "`period` must be at least `lag` + 2 (got period {}, lag {}) — a shorter window has no overlapping blocks to "
        "compare",
        period, lag));
  // Only pairs with period at least lag + 2 get this far: period 10 with lag 8 passes, since 10 -
  // 2 = 8, while lag 9 has already failed. A period below 2 fails on the first half of the test,
  // so the subtraction is not reached.
  KAVORA_TRY(ind::variance_ratio_check(period, lag));
  KAVORA_BUILD_LET(src, real_child(sub(n, "source"), ctx));
  return any_of(ind::VarianceRatio<Snap>::create(std::move(src), period, lag));
}

// Record positions: slope 0, intercept 1, value 2, R2 3.
KAVORA_ARM(LinregSlope) { return linreg_line<0>(n, ctx); }
KAVORA_ARM(LinregIntercept) { return linreg_line<1>(n, ctx); }
KAVORA_ARM(LinregValue) { return linreg_line<2>(n, ctx); }
KAVORA_ARM(LinregR2) { return linreg_line<3>(n, ctx); }

KAVORA_ARM(Correlation) { return pair_stat<ind::Correlation>(n, ctx); }
KAVORA_ARM(Covariance) { return pair_stat<ind::Covariance>(n, ctx); }
KAVORA_ARM(Beta) { return pair_stat<ind::Beta>(n, ctx); }

// These arms need whole candles, so a Real source fails in candle_child with a type error.
KAVORA_ARM(Atr) { return over_candle_period<ind::Atr>(n, ctx); }
KAVORA_ARM(Parkinson) { return over_candle_period<ind::Parkinson>(n, ctx); }
KAVORA_ARM(GarmanKlass) { return over_candle_period<ind::GarmanKlass>(n, ctx); }
KAVORA_ARM(RogersSatchell) { return over_candle_period<ind::RogersSatchell>(n, ctx); }
KAVORA_ARM(Mfi) { return over_candle_period<ind::Mfi>(n, ctx); }
KAVORA_ARM(WilliamsR) { return over_candle_period<ind::WilliamsR>(n, ctx); }
KAVORA_ARM(Vwap) { return over_candle_period<ind::Vwap>(n, ctx); }
// These three have no `period` field, so they must not go through over_candle_period, which reads
// one.
KAVORA_ARM(Obv) { return over_candle<ind::Obv>(n, ctx); }
KAVORA_ARM(Ad) { return over_candle<ind::Ad>(n, ctx); }
KAVORA_ARM(TrueRange) { return over_candle<ind::TrueRange>(n, ctx); }

// `step` and `max` are real numbers handed on in that order; create can refuse them, and any_of
// passes on the error.
KAVORA_ARM(Sar) {
  KAVORA_BUILD_LET(src, candle_child(sub(n, "source"), ctx));
  return any_of(ind::Sar<Snap>::create(std::move(src), number_of(n, "step"), number_of(n, "max")));
}

KAVORA_ARM(MacdLine) { return macd_line<0>(n, ctx); }
KAVORA_ARM(MacdSignal) { return macd_line<1>(n, ctx); }
KAVORA_ARM(MacdHistogram) { return macd_line<2>(n, ctx); }
// The three channel families share one layout: upper 0, middle 1, lower 2.
KAVORA_ARM(BbUpper) { return bollinger_line<0>(n, ctx); }
KAVORA_ARM(BbMiddle) { return bollinger_line<1>(n, ctx); }
KAVORA_ARM(BbLower) { return bollinger_line<2>(n, ctx); }
KAVORA_ARM(KeltnerUpper) { return keltner_line<0>(n, ctx); }
KAVORA_ARM(KeltnerMiddle) { return keltner_line<1>(n, ctx); }
KAVORA_ARM(KeltnerLower) { return keltner_line<2>(n, ctx); }
KAVORA_ARM(DonchianUpper) { return donchian_line<0>(n, ctx); }
KAVORA_ARM(DonchianMiddle) { return donchian_line<1>(n, ctx); }
KAVORA_ARM(DonchianLower) { return donchian_line<2>(n, ctx); }
// Aroon holds up at 0, down at 1 and the oscillator at 2.
KAVORA_ARM(AroonUp) { return candle_line<ind::Aroon, 0>(n, ctx); }
KAVORA_ARM(AroonDown) { return candle_line<ind::Aroon, 1>(n, ctx); }
KAVORA_ARM(AroonOscillator) { return candle_line<ind::Aroon, 2>(n, ctx); }
// These two lines come from the Adx node, whose position 2 is the ADX itself. The DmiPlusDi and
// DmiMinusDi arms take the same positions from the Dmi node instead, so the two pairs are not
// interchangeable.
KAVORA_ARM(PlusDi) { return candle_line<ind::Adx, 0>(n, ctx); }
KAVORA_ARM(MinusDi) { return candle_line<ind::Adx, 1>(n, ctx); }
KAVORA_ARM(Adx) { return candle_line<ind::Adx, 2>(n, ctx); }
KAVORA_ARM(DmiPlusDi) { return candle_line<ind::Dmi, 0>(n, ctx); }
KAVORA_ARM(DmiMinusDi) { return candle_line<ind::Dmi, 1>(n, ctx); }

}  // namespace kavora::spec::build
