/*
 * Checks how evaluations become ranking keys and how rows are ordered by them. A single document
 * gives its metric directly, while windows and panel members give a mean charged with lambda times
 * their spread, and ruin removes the key in all three kinds. Sorting then takes a key vector
 * parallel to the rows, keeps ties in plan order and puts keyless rows last in both directions.
 * The deflated Sharpe context and the pooled metric are checked on the same fixtures, with values
 * small enough to work out by hand.
 */
#include "research/ranking.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "research/pooled_metric.hpp"
#include "research/research_fixtures.hpp"
#include "util/stop.hpp"

namespace kavora::research::ranking_tests {
namespace {

using fixtures::OptD;
constexpr double kRankNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRankInf = std::numeric_limits<double>::infinity();
constexpr const char* kSharpeKey = "risk_adjusted.sharpe";

// Reads back the integer that tagged_row put in the first value. Tags are given in plan order, so
// the result shows where each original row ended up.
std::vector<int> tags_of(const std::vector<Row>& rows) {
  std::vector<int> out;
  for (const auto& r : rows) out.push_back(r.values[0]->get<int>());
  return out;
}

TEST(RankingTest, RuinBarOfEachKind) {
  EXPECT_EQ(fixtures::single_eval(1.0, 7).ruin_bar(), 7u);
  EXPECT_EQ(fixtures::single_eval(1.0).ruin_bar(), std::nullopt);
  Evaluation::Windowed w;
  w.windows = {fixtures::sharpe_window(0, 1.0), fixtures::sharpe_window(10, 1.0, 3),
               fixtures::sharpe_window(20, 1.0, 1)};
  // The window at 10 is ruined at its own bar 3, so the result is 10 + 3 = 13. The window at 20
  // has the smaller local bar 1 but would give 21.
  EXPECT_EQ(Evaluation{w}.ruin_bar(), 13u);
  Evaluation::Panel p;
  p.members = {fixtures::sharpe_member("A", 1.0), fixtures::sharpe_member("B", 1.0, 4),
               fixtures::sharpe_member("C", 1.0, 2)};
  // Members share no offset arithmetic: the first ruined member in list order supplies the bar, so
  // B's 4 is returned although C has 2.
  EXPECT_EQ(Evaluation{p}.ruin_bar(), 4u);
  EXPECT_EQ(fixtures::panel_eval({1.0, 2.0}).ruin_bar(), std::nullopt);
}

TEST(RankingTest, WindowedLookupSkipsUndefinedWindows) {
  // Defined in 3 of 5 windows: mean and population spread of those 3.
  const auto e = fixtures::windowed_eval({1.0, std::nullopt, 3.0, std::nullopt, 5.0});
  const auto& windows = std::get<Evaluation::Windowed>(e.value).windows;
  const auto ms = lookup_windowed(windows, kSharpeKey);
  ASSERT_TRUE(ms);
  EXPECT_EQ(ms->first, 3.0);
  // The squared deviations from 3 are 4, 0 and 4. Their sum 8 is divided by the 3 defined windows,
  // not by 2 or by all 5.
  EXPECT_EQ(ms->second, std::sqrt(8.0 / 3.0));
  EXPECT_EQ(ranking_value(e, kSharpeKey, Direction::Higher, 0.0), 3.0);
  EXPECT_EQ(lookup_windowed(windows, "risk_adjusted.sortino"), std::nullopt);
  EXPECT_EQ(lookup_windowed({}, kSharpeKey), std::nullopt);
}

TEST(RankingTest, RankingValueChargesTheSpread) {
  // Mean 1.0 and spread 0.2 at lambda 0.5: 0.9 higher-better, 1.1 lower-better.
  for (const Evaluation& e : {fixtures::windowed_eval({0.8, 1.2}), fixtures::panel_eval({0.8, 1.2})}) {
    // The charge always makes the key worse: it is subtracted when higher is better and added when
    // lower is better. The values 0.8 and 1.2 each lie 0.2 from the mean, so the charge is 0.5 *
    // 0.2 = 0.1.
    const auto hi = ranking_value(e, kSharpeKey, Direction::Higher, 0.5);
    const auto lo = ranking_value(e, kSharpeKey, Direction::Lower, 0.5);
    ASSERT_TRUE(hi && lo);
    EXPECT_NEAR(*hi, 0.9, 1e-15);
    EXPECT_NEAR(*lo, 1.1, 1e-15);
    EXPECT_EQ(ranking_value(e, kSharpeKey, Direction::Higher, 0.0), 1.0);
  }
  // A single document ignores lambda and direction.
  EXPECT_EQ(ranking_value(fixtures::single_eval(2.5), kSharpeKey, Direction::Lower, 3.0), 2.5);
  EXPECT_EQ(ranking_value(fixtures::single_eval(std::nullopt), kSharpeKey, Direction::Higher, 0.0), std::nullopt);
  // Ruined: no key, though the metrics are kept.
  const auto ruined = fixtures::single_eval(2.5, 9);
  EXPECT_EQ(ranking_value(ruined, kSharpeKey, Direction::Higher, 0.0), std::nullopt);
  EXPECT_EQ(lookup(*std::get<Evaluation::Single>(ruined.value).metrics, kSharpeKey), 2.5);
  Evaluation::Windowed one_ruined;
  for (int i = 0; i < 6; ++i)
    one_ruined.windows.push_back(fixtures::sharpe_window(10 * i, 1.0, i == 4 ? OptD(2) : OptD()));
  // One ruined window out of six is enough to remove the key, even though every window has a
  // defined Sharpe ratio.
  EXPECT_EQ(ranking_value(Evaluation{one_ruined}, kSharpeKey, Direction::Higher, 0.0), std::nullopt);
}

TEST(RankingTest, SortByKeys) {
  struct Case {
    std::vector<OptD> keys;
    Direction dir;
    std::vector<int> order;
  };
  // In the first case rows 2 and 3 tie at 3.0 and keep plan order, row 0 follows with 2.0, and row
  // 1 has no key. Lower reverses the keyed rows only, so row 1 stays last and the tie still reads
  // 2, 3.
  const Case cases[] = {
      {{2.0, std::nullopt, 3.0, 3.0}, Direction::Higher, {2, 3, 0, 1}},
      {{2.0, std::nullopt, 3.0, 3.0}, Direction::Lower, {0, 2, 3, 1}},
      // NaN counts as absent: among the keyless rows, in plan order.
      {{2.0, kRankNaN, 3.0, std::nullopt, 3.0, kRankNaN}, Direction::Higher, {2, 4, 0, 1, 3, 5}},
      {{kRankNaN, 2.0, std::nullopt, 1.0}, Direction::Lower, {3, 1, 0, 2}},
      {{-kRankInf, kRankInf, 0.0}, Direction::Higher, {1, 2, 0}},
      {{std::nullopt, std::nullopt}, Direction::Higher, {0, 1}},
      {{}, Direction::Lower, {}},
  };
  for (const auto& c : cases) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < c.keys.size(); ++i)
      rows.push_back(fixtures::tagged_row(static_cast<int>(i), fixtures::single_eval(1.0)));
    sort_by_keys(rows, c.keys, c.dir);
    EXPECT_EQ(tags_of(rows), c.order);
    // The index order and the moved rows must agree, since both come from the same keys.
    const auto order = ranked_order(c.keys, c.dir);
    EXPECT_EQ(std::vector<int>(order.begin(), order.end()), c.order);
  }
  // A long permutation with many ties and holes: rows land where the order
  // says, equal keys in plan order.
  std::vector<OptD> many;
  std::vector<Row> shuffled;
  for (int i = 0; i < 1000; ++i) {
    // The division is on integers, so keys are whole numbers from 0 to 99 with up to ten rows
    // each: i = 1 gives 919 / 10 = 91. Every thirteenth row, starting at 0, has no key.
    many.push_back(i % 13 == 0 ? OptD() : OptD(static_cast<double>((i * 7919) % 1000 / 10)));
    shuffled.push_back(fixtures::tagged_row(i, fixtures::single_eval(1.0)));
  }
  sort_by_keys(shuffled, many, Direction::Lower);
  const auto expected = ranked_order(many, Direction::Lower);
  EXPECT_EQ(tags_of(shuffled), std::vector<int>(expected.begin(), expected.end()));
  // Comparing neighbours is enough because equal keys are adjacent after sorting. Both keys are
  // tested for presence before they are dereferenced.
  for (std::size_t i = 1; i < expected.size(); ++i)
    if (many[expected[i]] && many[expected[i - 1]] && *many[expected[i]] == *many[expected[i - 1]]) {
      EXPECT_LT(expected[i - 1], expected[i]);
    }

  // Two rows with one key must stop with a message, since the missing key could not be matched to
  // a row.
  std::vector<Row> rows(2);
  const std::vector<OptD> one = {1.0};
  try {
    sort_by_keys(rows, one, Direction::Higher);
    ADD_FAILURE() << "no stop";
  } catch (const Stop& s) {
    EXPECT_STREQ(s.what(), "sort_by_keys: key vector must be parallel to rows");
  }
}

TEST(RankingTest, DeflatedSharpeContext) {
  const auto rows_of = [](std::vector<Evaluation> evals) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < evals.size(); ++i)
      rows.push_back(fixtures::tagged_row(static_cast<int>(i), std::move(evals[i])));
    return rows;
  };
  using fixtures::single_eval;
  // Equal ratios have zero variance, which gives no context even with three trials.
  EXPECT_EQ(compute_dsr_context(rows_of({single_eval(1.0), single_eval(1.0), single_eval(1.0)})), std::nullopt);
  // The second figure is the sample variance: the deviations from 1.5 are 0.5 each, so (0.25 +
  // 0.25) / (2 - 1) = 0.5.
  EXPECT_EQ(compute_dsr_context(rows_of({single_eval(1.0), single_eval(2.0)})), (DsrContext{2, 0.5}));
  EXPECT_EQ(compute_dsr_context(rows_of({single_eval(1.0), single_eval(std::nullopt)})), std::nullopt);
  // A ruined row is no trial.
  EXPECT_EQ(compute_dsr_context(rows_of({single_eval(1.0), single_eval(9.0, 3), single_eval(2.0)})),
            (DsrContext{2, 0.5}));
  // Dropping the ruined row leaves one trial, too few for a variance.
  EXPECT_EQ(compute_dsr_context(rows_of({single_eval(1.0), single_eval(9.0, 3)})), std::nullopt);
  // Windows and members: the mean of their defined Sharpe ratios.
  const auto mixed = rows_of({fixtures::windowed_eval({0.5, std::nullopt, 1.5}), fixtures::panel_eval({2.0, 4.0})});
  EXPECT_EQ(trial_sharpe(mixed[0]), 1.0);
  EXPECT_EQ(trial_sharpe(mixed[1]), 3.0);
  // Each row counts as one trial whatever its number of windows or members. The trials 1 and 3
  // have mean 2, and (1 + 1) / 1 = 2.
  EXPECT_EQ(compute_dsr_context(mixed), (DsrContext{2, 2.0}));
  EXPECT_EQ(trial_sharpe(rows_of({fixtures::panel_eval({std::nullopt})})[0]), std::nullopt);
  EXPECT_EQ(compute_dsr_context(rows_of({single_eval(1.0), single_eval(kRankInf)})), std::nullopt);
}

TEST(PooledMetricTest, PoolAndPooledKey) {
  // Takes the member list out of a panel evaluation, because the pooling functions work on the
  // list itself.
  const auto members = [](std::vector<OptD> values) {
    return std::get<Evaluation::Panel>(fixtures::panel_eval(values).value).members;
  };
  EXPECT_EQ(pool_metric(members({std::nullopt, std::nullopt}), kSharpeKey), std::nullopt);
  EXPECT_EQ(pool_metric({}, kSharpeKey), std::nullopt);
  const auto one = pool_metric(members({1.5}), kSharpeKey);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->mean, 1.5);
  // A single defined member has spread 0, not an absent one, so it can still be ranked.
  EXPECT_EQ(one->std, 0.0);
  EXPECT_EQ(one->defined, 1u);
  EXPECT_EQ(one->members, 1u);
  // Undefined and infinite figures are left out, never counted as 0.
  const auto some = pool_metric(members({1.0, std::nullopt, kRankInf, 3.0, -kRankInf, kRankNaN}), kSharpeKey);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->mean, 2.0);
  // The population spread of 1 and 3 is 1; a sample spread would be about 1.414.
  EXPECT_EQ(some->std, 1.0);
  EXPECT_EQ(some->defined, 2u);
  // This counts all the members passed in, so comparing it with defined shows how many figures
  // were left out.
  EXPECT_EQ(some->members, 6u);

  auto pair = members({0.6, 1.4});
  // The mean is 1.0 and the spread 0.4, so the charge at lambda 0.5 is 0.2 in either direction.
  EXPECT_NEAR(*pooled_ranking_key(pair, kSharpeKey, Direction::Higher, 0.5), 0.8, 1e-15);
  EXPECT_NEAR(*pooled_ranking_key(pair, kSharpeKey, Direction::Lower, 0.5), 1.2, 1e-15);
  EXPECT_EQ(pooled_ranking_key(pair, kSharpeKey, Direction::Lower, 0.0), 1.0);
  EXPECT_EQ(pooled_ranking_key(pair, "no.such", Direction::Lower, 0.0), std::nullopt);
  // Ruin in one member removes the key for the whole panel, although both Sharpe ratios are still
  // present.
  pair[1].metrics.run.ruin_bar = 5;
  EXPECT_EQ(pooled_ranking_key(pair, kSharpeKey, Direction::Higher, 0.5), std::nullopt);
}

}  // namespace
}  // namespace kavora::research::ranking_tests
