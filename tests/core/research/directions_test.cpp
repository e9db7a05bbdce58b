/*
 * Tests which way a metric counts as better and how the best entry of a list is picked. Directions
 * are checked on chosen keys and then counted over the whole list of metric names. The two lookups
 * are compared on one metrics document, before and after it is given a ruin bar.
 */
#include "research/directions.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "spec/metrics/names.hpp"

namespace kavora::research {
namespace {

using Opt = std::optional<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(DirectionsTest, TableKeysAndTheUndirected) {
  struct Row {
    const char* key;
    std::optional<Direction> dir;
  };
  // The two loss averages and the worst bar are better when higher, unlike the maximum drawdown
  // and cvar_95. Keys match exactly: a bare `sharpe` or a capital first letter finds no direction.
  const Row rows[] = {
      {"trades.average_loss", Direction::Higher},
      {"trades.largest_loss", Direction::Higher},
      {"returns.worst_bar", Direction::Higher},
      {"drawdown.recovery_factor", Direction::Higher},
      {"risk_adjusted.sharpe", Direction::Higher},
      {"drawdown.max_pct", Direction::Lower},
      {"returns.cvar_95", Direction::Lower},
      {"drawdown.count", std::nullopt},
      {"trades.exposure_pct", std::nullopt},
      {"returns.kurtosis", std::nullopt},
      {"trades.total", std::nullopt},
      {"sharpe", std::nullopt},
      {"Risk_adjusted.sharpe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(direction_for(r.key), r.dir) << r.key;
}

TEST(DirectionsTest, EveryDirectedKeyIsADocumentName) {
  int higher = 0, lower = 0;
  for (const auto& name : spec::metric_names()) {
    const auto d = direction_for(name);
    // An empty direction equals neither value, so an undirected name adds 0 to both totals. A
    // directed key that is missing from the name list is not counted either, which makes the
    // totals fall short.
    higher += d == Direction::Higher;
    lower += d == Direction::Lower;
  }
  EXPECT_EQ(higher, 27);
  EXPECT_EQ(lower, 12);
}

TEST(DirectionsTest, RankingLookupOfARuinedDocumentIsNothing) {
  spec::Metrics m;
  m.run.final_equity = 12.5;
  m.returns.cagr_pct = std::nullopt;
  EXPECT_EQ(lookup(m, "run.final_equity"), Opt(12.5));
  EXPECT_EQ(ranking_lookup(m, "run.final_equity"), Opt(12.5));
  EXPECT_EQ(lookup(m, "returns.cagr_pct"), std::nullopt);
  EXPECT_EQ(lookup(m, "no.such_key"), std::nullopt);
  // The ruin bar alone takes the value out of ranking; the plain lookup still reads 12.5.
  m.run.ruin_bar = 3;
  EXPECT_EQ(lookup(m, "run.final_equity"), Opt(12.5));
  EXPECT_EQ(ranking_lookup(m, "run.final_equity"), std::nullopt);
}

TEST(DirectionsTest, Argbest) {
  struct Row {
    std::vector<Opt> keys;
    Direction dir;
    std::optional<std::size_t> best;
  };
  // A tie goes to the last entry, so 1, 3, 3 under Higher gives 2. NaN is passed over like an
  // empty entry, yet both still count as positions: the 4.0 behind one empty entry is index 1.
  const Row rows[] = {
      {{1.0, 3.0, 3.0}, Direction::Higher, 2},
      {{2.0, 1.0, 1.0}, Direction::Lower, 2},
      {{std::nullopt, std::nullopt}, Direction::Higher, std::nullopt},
      {{}, Direction::Lower, std::nullopt},
      {{1.0, kNaN, 0.5}, Direction::Higher, 0},
      {{kNaN, kNaN}, Direction::Lower, std::nullopt},
      {{std::nullopt, 4.0, 5.0, std::nullopt}, Direction::Lower, 1},
  };
  for (const auto& r : rows) EXPECT_EQ(argbest(r.keys, r.dir), r.best);
}

}  // namespace
}  // namespace kavora::research
