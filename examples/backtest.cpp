// Backtests a strategy document over a CSV of daily bars on a paper account
// with a 0.2 % commission, printing every fill and five figures of the run's
// metrics:
//
//   build/release/examples/backtest_example     (from the checkout: examples/sma_cross.yaml over the sample bars)
//   build/release/examples/backtest_example my_strategy.yaml bars.csv
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sample_csv.hpp"
#include "snapshot/snapshot.hpp"
#include "spec/costs/config.hpp"
#include "spec/eval/eval.hpp"
#include "spec/metrics/from_report.hpp"
#include "spec/shape/shape.hpp"
#include "util/text.hpp"
#include "wallet/types.hpp"

using namespace kavora;

namespace {

// A metric without a value prints as a word, so it cannot be mistaken for a real 0.0000.
std::string opt(const std::optional<double>& x) { return x ? text::fixed_float(*x, 4) : "undefined"; }

}  // namespace

int main(int argc, char** argv) {
  // The default paths are relative, so they resolve only when the program is started from the
  // checkout's root.
  const char* doc_path = argc > 1 ? argv[1] : "examples/sma_cross.yaml";
  const char* csv_path = argc > 2 ? argv[2] : "examples/data/sample_daily.csv";
  std::ifstream in(doc_path);
  if (!in) {
    std::cerr << "cannot open " << doc_path << "\n";
    return 1;
  }
  // This local shares its name with the namespace text. The text::fixed_float calls below still
  // compile, because a name before :: is looked up only among namespaces, types and templates.
  std::stringstream text;
  text << in.rdbuf();
  const auto rows = examples::read_sample_csv(csv_path);
  if (!rows) return 1;

  // The bars of one series named SAMPLE, as the document's root names it.
  std::vector<snapshot::Snapshot> bars;
  for (const auto& row : *rows) {
    // One CSV row becomes one snapshot with a single atom. The time is set separately because
    // of_candle receives only the candle.
    market::Atom atom = market::Atom::of_candle(row.candle);
    atom.time = time::Timestamp(row.time);
    snapshot::Snapshot bar;
    bar.push(market::Symbol("SAMPLE"), std::nullopt, std::move(atom));
    bars.push_back(std::move(bar));
  }

  // The value given for SYMBOL must equal the symbol pushed into the bars above, since the
  // strategy and its data meet through that name.
  auto doc = spec::load_strategy_text(text.str(), {{"SYMBOL", Json("SAMPLE")}}, "single", doc_path);
  if (!doc) {
    std::cerr << doc.error() << "\n";
    return 1;
  }
  // The rate is a fraction, not a percentage: 0.002 on a trade worth 1,000 is a commission of 2.
  auto costs = spec::costs::CostConfig::from_text(R"({"commission": {"default": {"percentage": {"rate": 0.002}}}})");
  if (!costs) {
    std::cerr << costs.error() << "\n";
    return 1;
  }
  spec::EvalContext ctx;
  ctx.initial_equity = 10000.0;
  // The context keeps a plain pointer, so costs has to outlive the run; as a local of main it
  // does.
  ctx.costs = &*costs;
  auto report = spec::measured_report_any(*doc, bars, ctx);
  if (!report) {
    std::cerr << spec::build_error(report.error()) << "\n";
    return 1;
  }

  std::cout << "fills (" << report->fills.size() << "):\n";
  for (const auto& f : report->fills)
    std::cout << "  bar " << f.bar << "  " << wallet::side_text(f.order.side) << " "
              << text::fixed_float(f.order.units, 4) << " " << f.order.symbol.view() << " @ "
              << text::fixed_float(f.order.price, 2) << "  commission " << text::fixed_float(f.order.commission, 2)
              << "\n";
  // The metric settings come from the same context as the run, so a change made to ctx reaches
  // both the simulation and its figures.
  const spec::Metrics m = spec::from_report(*report, ctx.metric_settings());
  // Return, drawdown and trade count are plain numbers, while the Sharpe ratio and the win rate
  // are optional and need the fallback word.
  std::cout << "total return      " << text::fixed_float(m.returns.total_pct, 2) << " %\n"
            << "sharpe            " << opt(m.risk_adjusted.sharpe) << "\n"
            << "max drawdown      " << text::fixed_float(m.drawdown.max_pct, 2) << " %\n"
            << "trades            " << m.trades.total << "\n"
            << "win rate          "
            << (m.trades.win_rate_pct ? text::fixed_float(*m.trades.win_rate_pct, 2) + " %" : "undefined") << "\n";
  return 0;
}
