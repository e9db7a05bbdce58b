/*
 * Two separate reductions of a run report. from_report derives the returns, trades and drawdown
 * segments once and shares them among the section builders; run_costs reads only the fills and the
 * initial equity, and its result is not put into the metrics here.
 */
#include "spec/metrics/from_report.hpp"

#include "metrics/series.hpp"
#include "metrics/trades.hpp"
#include "spec/metrics/drawdown_stats.hpp"
#include "spec/metrics/return_stats.hpp"
#include "spec/metrics/trade_stats.hpp"

namespace kavora::spec {

Metrics from_report(const backtest::RunReport& report, double bars_per_year, double risk_free_rate,
                    std::optional<double> seconds_per_bar) {
  const auto& curve = report.equity_curve;
  const Count n = curve.size();
  const auto returns = metrics::per_bar_returns(curve, report.initial_equity);
  const auto trades = metrics::reconstruct_trades(report.fills);
  const auto segments = metrics::drawdown_segments(curve);

  Metrics m;
  auto sections = return_sections(
      {returns, curve, report.initial_equity, bars_per_year, risk_free_rate, metrics::max_drawdown(segments)});
  m.returns = sections.returns;
  m.risk_adjusted = sections.risk_adjusted;
  // Needs the returns section filled in first, because the recovery factor is taken from its
  // total.
  m.drawdown = drawdown_section(segments, n, m.returns.total);
  m.trades = trade_section(trades, report.fills, n, seconds_per_bar);

  m.run.bars = n;
  m.run.initial_equity = report.initial_equity;
  // A run without bars has no last point, so it ends with the equity it began with.
  m.run.final_equity = n > 0 ? curve.back() : report.initial_equity;
  m.run.ruin_bar = report.ruin_bar;
  m.run.warmup_bars = report.warmup_bars;
  m.run.bars_per_year = bars_per_year;
  m.run.risk_free_rate = risk_free_rate;
  return m;
}

}  // namespace kavora::spec

namespace kavora::spec {

CostSection run_costs(const backtest::RunReport& report, std::optional<double> slippage_paid) {
  CostSection c;
  for (const auto& f : report.fills) c.total_commission += f.order.commission;
  if (!slippage_paid) return c;
  c.total_slippage_cost = *slippage_paid;
  // Zero, negative or NaN equity leaves the share absent, though the slippage is still reported. A
  // commission of 30 and slippage of 20 on 10000 give 0.5.
  if (report.initial_equity > 0.0)
    c.cost_drag_pct = (c.total_commission + *slippage_paid) / report.initial_equity * 100.0;
  return c;
}

}  // namespace kavora::spec
