/*
 * Makes repeatable inputs for the Monte Carlo tests and turns the outcome of a pass into text that
 * can be compared. A parsed strategy, generated bars and a context go through mc_observed to give
 * the report that a pass starts from, and mc_config holds the settings of that pass. A document
 * that fails to load or run is recorded as a test failure and replaced by an empty value, so the
 * calling test goes on.
 */
#pragma once
// Bars, documents and observed runs for the Monte Carlo tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "research/montecarlo/montecarlo.hpp"
#include "snapshot/snapshot.hpp"
#include "spec/shape/shape.hpp"
#include "util/json.hpp"

namespace kavora::research::montecarlo_test_detail {

using snapshot::Snapshot;
namespace mc_rng = kavora::montecarlo;

inline market::Candle mc_candle(double open, double high, double low, double close, double volume = 1.0) {
  return market::Candle{open, high, low, close, volume};
}

// n daily bars, one wandering candle per symbol (a seed per symbol), from
// 2024-01-01 UTC.
inline std::vector<Snapshot> mc_walk_bars(std::size_t n, std::vector<std::string_view> symbols = {"BTC"}) {
  std::vector<Snapshot> out(n);
  // One generator state serves the symbols in turn, so a later symbol's candles also depend on n
  // and on the symbols before it. Two separate calls start from the same state and give equal
  // candles.
  std::uint64_t s = 11;
  auto next = [&] {
    // The shift leaves 53 bits, which a double holds exactly, so the division by 2^53 cannot round
    // up to 1.
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;  // [0, 1)
  };
  for (const auto sym : symbols) {
    double p = 100.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double open = p;
      p += (next() - 0.5) * 4.0;
      const double high = (open > p ? open : p) + next();
      const double low = (open < p ? open : p) - next();
      market::Atom a = market::Atom::of_candle(mc_candle(open, high, low, p, 1000.0 * next()));
      a.time = time::Timestamp(1704067200000LL + static_cast<std::int64_t>(i) * 86400000LL);
      // Symbols are pushed in list order, so entries()[k] of a bar is the k-th symbol.
      out[i].push(market::Symbol(sym), std::nullopt, std::move(a));
    }
  }
  return out;
}

inline spec::StrategySpec mc_load(std::string_view text) {
  auto r = spec::load_strategy_text(text, {}, "auto", "doc");
  if (!r) {
    ADD_FAILURE() << "load failed: " << r.error();
    return spec::StrategySpec(spec::StrategyRef(spec::SingleStrategySpec{}));
  }
  return std::move(*r);
}

inline constexpr std::string_view kMcCross = "ma_crossover: {root: BTC, fast: 3, slow: 8}";

// A frictionless context of 10 000, as the Python front builds for the re-runs.
inline spec::EvalContext mc_context() {
  spec::EvalContext ctx;
  ctx.initial_equity = 10000.0;
  return ctx;
}

inline backtest::RunReport mc_observed(const spec::StrategySpec& doc, const std::vector<Snapshot>& bars,
                                       const spec::EvalContext& ctx) {
  auto r = spec::measured_report_any(doc, bars, ctx);
  if (!r) {
    ADD_FAILURE() << "observed run failed: " << r.error();
    return {};
  }
  return std::move(*r);
}

inline MonteCarloConfig mc_config(std::uint64_t permutations, std::uint64_t seed = 7,
                                  std::vector<std::string> metrics = {}) {
  MonteCarloConfig c;
  c.permutations = permutations;
  c.seed = seed;
  c.metrics = std::move(metrics);
  return c;
}

// Everything a pass returns, as one comparable text.
inline std::string mc_outcome_text(const McOutcome& o) {
  spec::Metrics holder;
  holder.montecarlo = o.section;
  std::string text = json::compact(spec::to_json(holder)["montecarlo"]);
  for (const auto& name : o.samples.metric_names) text += "|" + name;
  for (const auto& set : o.samples.sets) {
    text += "|" + set.estimator + ":";
    // An absent value prints as "-", which keeps it apart from a real 0.
    for (const auto& v : set.values) text += v ? fmt::format("{},", *v) : std::string("-,");
  }
  return text;
}

}  // namespace kavora::research::montecarlo_test_detail
