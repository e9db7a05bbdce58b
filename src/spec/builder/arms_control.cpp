// The arms of control flow, timeframes, position sizing and the trailing
// metrics of an embedded strategy.
#include <fmt/format.h>

#include "indicators/control/bars_since.hpp"
#include "indicators/control/if_else.hpp"
#include "indicators/control/unstable.hpp"
#include "indicators/shapes/shapes.hpp"
#include "indicators/timeframe/accumulate.hpp"
#include "indicators/timeframe/latch.hpp"
#include "indicators/timeframe/resample.hpp"
#include "runtime/candle_over.hpp"
#include "shadow/sizing.hpp"
#include "spec/builder/arms.hpp"
#include "spec/trailing/metric_node.hpp"

namespace kavora::spec::build {

namespace {

namespace ind = indicators;

// The inner expression of a timeframe tag run over the bars `bars` completes.
Built over_bars(const NodeSpec& n, const BuildContext& ctx, CandleChain bars) {
  // Built with try_build and not a typed child rule, so the inner expression may have any output
  // type; a failure already carries the inner tag.
  KAVORA_BUILD_LET(inner, sub(n, "inner").try_build(ctx));
  return runtime::chain::chain_over_candle(std::move(bars), std::move(inner));
}

// Shared body of the two threshold-driven bar tags. The Measure type decides what is added up
// towards the threshold, and `word` is the tag name handed to the threshold check.
template <class Measure>
Built accumulated(const NodeSpec& n, const BuildContext& ctx, std::string_view word) {
  // Checked before the source is built, so a bad threshold is the error reported even when the
  // source would fail too.
  KAVORA_BUILD_LET(threshold, positive_threshold(word, number_of(n, "threshold")));
  KAVORA_BUILD_LET(src, candle_child(sub(n, "source"), ctx));
  KAVORA_BUILD_LET(bars, (ind::Accumulate<Measure>::create(std::move(src), threshold)));
  // Erased to CandleChain because over_bars takes that one type whatever Measure built the bars.
  return over_bars(n, ctx, runtime::erase(std::move(bars)));
}

// A trailing metric of the document in the node's `strategy` field; a rate
// the tag does not take (an empty field name) is 0.0.
Built trailing_metric(const NodeSpec& n, const BuildContext& ctx, trailing::MetricKind kind,
                      std::string_view risk_free_field, std::string_view bars_per_year_field) {
  // get_if gives null when the field holds another alternative. The code below dereferences `doc`
  // without a second test, so it relies on stop not returning.
  const auto* doc = std::get_if<AnyStrategyRef>(&n.field("strategy"));
  if (!doc) stop("missing strategy `strategy` of " + expr::snake_tag(n.variant()));
  const Count period = count_of(n, "period");
  // The empty-name test also keeps number_of from being asked for a field the tag does not have.
  const double risk_free_rate = risk_free_field.empty() ? 0.0 : number_of(n, risk_free_field);
  const double bars_per_year = bars_per_year_field.empty() ? 0.0 : number_of(n, bars_per_year_field);
  // Only the schema is passed on from the context; the embedded document gets neither this node's
  // position nor its root source.
  return trailing::build(kind, *doc, period, ctx.schema, risk_free_rate, bars_per_year);
}

}  // namespace

// The condition goes through full_bool and the branches through real_child, so both branches must
// be Real: a Bool branch is an error, not a conversion. Children are built in the order cond,
// then, otherwise, and the first failure ends the build.
KAVORA_ARM(IfElse) {
  KAVORA_BUILD_LET(cond, full_bool(sub(n, "cond"), ctx));
  KAVORA_BUILD_LET(then, real_child(sub(n, "then"), ctx));
  KAVORA_BUILD_LET(otherwise, real_child(sub(n, "otherwise"), ctx));
  return runtime::chain::any(ind::BoxedIfElse(std::move(cond), std::move(then), std::move(otherwise)));
}

// The cases are looked up by field index, since they are a list and not a single child;
// build_match builds the children itself.
KAVORA_ARM(Match) { return build_match(sub(n, "on"), n.cases(n.field_index("cases")), sub(n, "default"), ctx); }

// The source must be Bool; a Real source fails behind the child's tag.
KAVORA_ARM(BarsSince) {
  KAVORA_BUILD_LET(src, full_bool(sub(n, "source"), ctx));
  return runtime::chain::any(ind::BarsSince<Snap>(std::move(src)));
}

// Real sources only: full_real rejects a Bool chain before the latch is made.
KAVORA_ARM(Latch) {
  KAVORA_BUILD_LET(src, full_real(sub(n, "source"), ctx));
  return runtime::chain::any(ind::RealLatch<Snap>(std::move(src)));
}

// The source keeps whatever type it built to, and the result is returned as it comes, without
// chain::any around it.
KAVORA_ARM(Unstable) {
  KAVORA_BUILD_LET(src, sub(n, "source").try_build(ctx));
  return ind::unstable(std::move(src));
}

// The source is built before the inner expression, so its error wins when both are wrong. Unlike
// the accumulating bars, Resample is constructed directly, so `every` yields no error at this
// point.
KAVORA_ARM(Resample) {
  KAVORA_BUILD_LET(src, candle_child(sub(n, "source"), ctx));
  return over_bars(n, ctx, runtime::erase(ind::Resample<CandleChain>(std::move(src), count_of(n, "every"))));
}
KAVORA_ARM(VolumeBars) { return accumulated<ind::VolumeMeasure>(n, ctx, "volume_bars"); }
KAVORA_ARM(DollarBars) { return accumulated<ind::DollarMeasure>(n, ctx, "dollar_bars"); }

// Without a `source:` the node reads the root source. The source is built before the parameters
// are checked, so a source failure is reported first.
KAVORA_ARM(VolTarget) {
  KAVORA_BUILD_LET(src, atom_source(opt_sub(n, "source"), ctx));
  const Count window = count_of(n, "window");
  const double target = number_of(n, "target");
  const double bars_per_year = number_of(n, "bars_per_year");
  // vol_target_of returns a node and not a Result, so bad parameters have to be turned away before
  // it is called.
  KAVORA_TRY(ind::vol_target_check(window, target, bars_per_year));
  return runtime::chain::any(ind::vol_target_of(std::move(src), window, target, bars_per_year));
}

KAVORA_ARM(AtrRisk) {
  KAVORA_BUILD_LET(src, atom_source(opt_sub(n, "source"), ctx));
  const double risk_frac = number_of(n, "risk_frac");
  const Count period = count_of(n, "period");
  const double atr_multiple = number_of(n, "atr_multiple");
  // Same pattern as VolTarget: the check is the step that can return an error, so it must stay
  // ahead of atr_risk_of.
  KAVORA_TRY(ind::atr_risk_check(risk_frac, period, atr_multiple));
  return runtime::chain::any(ind::atr_risk_of(std::move(src), risk_frac, period, atr_multiple));
}

// The three book-driven sizers resolve a book and not an atom chain; the `source:` here is a
// selector such as !portfolio_book.
KAVORA_ARM(DrawdownThrottle) {
  KAVORA_BUILD_LET(book, resolve_book_source(opt_sub(n, "source"), ctx));
  const double max_drawdown = number_of(n, "max_drawdown");
  KAVORA_TRY(shadow::drawdown_throttle_check(max_drawdown));
  return runtime::chain::any(shadow::drawdown_throttle(*book, max_drawdown));
}

KAVORA_ARM(EquityVolTarget) {
  KAVORA_BUILD_LET(book, resolve_book_source(opt_sub(n, "source"), ctx));
  const Count window = count_of(n, "window");
  const double target = number_of(n, "target");
  const double bars_per_year = number_of(n, "bars_per_year");
  KAVORA_TRY(shadow::equity_vol_target_check(window, target, bars_per_year));
  // `seed` is read last and is not among the values passed to the check above.
  return runtime::chain::any(shadow::equity_vol_target(*book, window, target, bars_per_year, number_of(n, "seed")));
}

KAVORA_ARM(FractionalKelly) {
  KAVORA_BUILD_LET(book, resolve_book_source(opt_sub(n, "source"), ctx));
  const Count window = count_of(n, "window");
  const double kelly_fraction = number_of(n, "kelly_fraction");
  KAVORA_TRY(shadow::fractional_kelly_check(window, kelly_fraction));
  return runtime::chain::any(shadow::fractional_kelly(*book, window, kelly_fraction, number_of(n, "seed")));
}

KAVORA_ARM(Sharpe) { return trailing_metric(n, ctx, trailing::MetricKind::Sharpe, "risk_free_rate", "bars_per_year"); }
KAVORA_ARM(Sortino) {
  return trailing_metric(n, ctx, trailing::MetricKind::Sortino, "risk_free_rate", "bars_per_year");
}
// Takes no risk-free rate, so trailing::build receives 0.0 in that place.
KAVORA_ARM(Volatility) { return trailing_metric(n, ctx, trailing::MetricKind::Volatility, {}, "bars_per_year"); }
// Takes neither rate, so both arrive as 0.0.
KAVORA_ARM(MaxDrawdown) { return trailing_metric(n, ctx, trailing::MetricKind::MaxDrawdown, {}, {}); }
KAVORA_ARM(Calmar) { return trailing_metric(n, ctx, trailing::MetricKind::Calmar, {}, "bars_per_year"); }

}  // namespace kavora::spec::build
