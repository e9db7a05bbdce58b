// The panel clock, the score table built from members' results, and the
// pooled sweep analysis.
#include "research/panel.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "research/research_fixtures.hpp"

namespace kavora::research::panel_axis_tests {
namespace {

using fixtures::OptD;
using fixtures::sharpe_member;
constexpr const char* kPanelKey = "risk_adjusted.sharpe";
using Range = std::pair<std::uint64_t, std::uint64_t>;

PanelAxis clock_of(std::vector<std::vector<std::int64_t>> times, std::uint64_t readiness) {
  std::vector<MemberAxis> members;
  for (std::size_t i = 0; i < times.size(); ++i) members.push_back({"M" + std::to_string(i), std::move(times[i])});
  auto axis = PanelAxis::create(std::move(members), readiness);
  EXPECT_TRUE(axis.ok()) << (axis.ok() ? "" : axis.error());
  return std::move(axis).value();
}

// Rows of members "A", "B", ... with the given Sharpe ratios (absent skips the member).
std::vector<std::vector<spec::PanelMetrics>> panel_rows(const std::vector<std::vector<OptD>>& grid) {
  std::vector<std::vector<spec::PanelMetrics>> rows;
  for (const auto& row : grid) {
    rows.emplace_back();
    for (std::size_t m = 0; m < row.size(); ++m)
      if (row[m]) rows.back().push_back(sharpe_member(std::string(1, static_cast<char>('A' + m)), row[m]));
  }
  return rows;
}

// Gives member `m` of every row windows holding the replicates.
void add_windows(std::vector<std::vector<spec::PanelMetrics>>& rows, std::size_t m,
                 const std::vector<std::vector<OptD>>& replicates) {
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t i = 0; i < replicates[r].size(); ++i)
      rows[r][m].windowed.push_back(fixtures::sharpe_window(10 * i, replicates[r][i]));
}

TEST(PanelAxisTest, SharedClockAndReadinessPrefix) {
  const PanelAxis axis = clock_of({{1, 2, 3}, {2, 3, 4}}, 1);
  EXPECT_EQ(std::vector<std::int64_t>(axis.times().begin(), axis.times().end()),
            (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(axis.prefix(), 1u);  // ready time min(2, 3) = 2
  EXPECT_EQ(axis.readiness(), 1u);
  EXPECT_EQ(clock_of({{5, 6}, {1, 2, 3, 4}}, 0).prefix(), 0u);
  // The first member to become ready sets the prefix, not the last.
  EXPECT_EQ(clock_of({{1, 2, 3, 4, 5}, {4, 5, 6, 7}}, 2).prefix(), 2u);
}

TEST(PanelAxisTest, Refusals) {
  const auto none = PanelAxis::create({}, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "pooled panel: no members \u2014 pooling needs at least one instrument");
  const auto warm = PanelAxis::create({{"A", {1, 2, 3}}, {"B", {1, 2}}}, 3);
  ASSERT_FALSE(warm.ok());
  EXPECT_EQ(warm.error(),
            "pooled panel: no member has more than 3 bars, which is the grid's readiness requirement \u2014 every "
            "member would be warming up for its whole history");
}

TEST(PanelAxisTest, MemberRanges) {
  // Clock 1..10; A lists at 1, B at 6; readiness 2.
  const PanelAxis axis = clock_of({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {6, 7, 8, 9, 10}}, 2);
  struct Case {
    std::size_t member;
    std::uint64_t start, end;
    Range want;
  };
  const Case cases[] = {
      {0, 0, 10, {2, 10}},                       // the warm-up bars never enter
      {0, 3, 6, {3, 6}},    {1, 0, 5, {0, 0}},   // B starts after the range's end
      {1, 5, 7, {0, 0}},                         // only B's warm-up bars lie within
      {1, 5, 9, {2, 4}},    {1, 7, 10, {2, 5}},  // at the axis end: to the member's last bar
      {1, 7, 99, {2, 5}},                        // past the axis end
      {0, 12, 20, {9, 10}},                      // a start past the axis reads its last time
      {0, 4, 4, {0, 0}},                         // empty
      {0, 6, 3, {0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(axis.member_range(c.member, c.start, c.end), c.want) << c.member << " " << c.start << " " << c.end;
  EXPECT_EQ(axis.member_ranges(5, 9), (std::vector<Range>{{5, 9}, {2, 4}}));
}

TEST(PanelAxisTest, MemberWithoutBars) {
  const PanelAxis axis = clock_of({{1, 2, 3}, {}}, 0);
  EXPECT_EQ(axis.member_range(1, 0, 3), (Range{0, 0}));
  EXPECT_EQ(axis.member_range(0, 0, 3), (Range{0, 3}));
}

TEST(PanelScoreTableTest, LabelsAndReplicates) {
  auto rows = panel_rows({{1.0, 2.0}, {3.0, 4.0}});
  rows[1].push_back(sharpe_member("C", 5.0));
  rows[0].insert(rows[0].begin(), sharpe_member("B", 9.0));  // B listed twice in row 0
  const auto labels = member_labels(rows);
  EXPECT_EQ(labels, (std::vector<std::string>{"B", "A", "C"}));
  // A's windows: row 0 has two defining windows and one without the figure;
  // row 1's windows lack the figure, so the whole document's value is used.
  add_windows(rows, 1, {{0.5, std::nullopt, 0.7}, {std::nullopt}});
  const ScoreTable t = score_table_of(rows, labels, kPanelKey);
  EXPECT_EQ(t.rows(), 2u);
  EXPECT_EQ(t.members(), 3u);
  EXPECT_EQ(std::vector<double>(t.cell(0, 0).begin(), t.cell(0, 0).end()), (std::vector<double>{9.0, 2.0}));
  EXPECT_EQ(std::vector<double>(t.cell(0, 1).begin(), t.cell(0, 1).end()), (std::vector<double>{0.5, 0.7}));
  EXPECT_EQ(std::vector<double>(t.cell(1, 1).begin(), t.cell(1, 1).end()), (std::vector<double>{3.0}));
  EXPECT_TRUE(t.cell(0, 2).empty());
  // Members that are not labels are ignored; a repeated label takes its later position.
  const std::vector<std::string> repeated{"A", "X", "A"};
  const ScoreTable u = score_table(rows, repeated, kPanelKey);
  EXPECT_EQ(u.members(), 3u);
  EXPECT_TRUE(u.cell(0, 0).empty());
  EXPECT_EQ(u.cell(1, 2).size(), 1u);
  EXPECT_EQ(u.observations(), 3u);
}

TEST(PanelAnalysisTest, AbsentWhenThereIsNotEnoughPanel) {
  // One label across all rows.
  EXPECT_FALSE(
      analyse_sweep(panel_rows({{1.0}, {2.0}, {3.0}, {4.0}, {5.0}, {6.0}, {7.0}}), kPanelKey, Direction::Higher));
  // Two members, five populated cells.
  EXPECT_FALSE(analyse_sweep(panel_rows({{1.0, 2.0}, {3.0, 4.0}, {5.0, std::nullopt}}), kPanelKey, Direction::Higher));
  // Six cells fit; no member row of another kind breaks the analysis.
  auto rows = panel_rows({{1.0, 2.0}, {3.0, 4.0}, {5.0, 7.0}});
  rows.emplace_back();
  const auto a = analyse_sweep(rows, kPanelKey, std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->demeaned.size(), 4u);
  EXPECT_FALSE(a->demeaned[3].mean);
  EXPECT_EQ(a->demeaned[3].defined, 0u);
  EXPECT_EQ(a->demeaned[3].members, 2u);
  EXPECT_TRUE(a->member_winners.empty());  // no direction
  EXPECT_FALSE(a->selection_breadth);
  EXPECT_EQ(a->shrinkage.support, 0.0);
  EXPECT_FALSE(a->shrinkage.disagreement);
}

// Cell means A: 0, 3, 3 and B: 6, 0, -6, every figure exact in binary:
// mu = 1, alpha = (2, 0.5, -2.5), beta = (1, -1). Equal replicates give
// lambda = 1, so A's shrunk column (-1, 2, 2) ties rows 1 and 2; B prefers
// row 0.
std::vector<std::vector<spec::PanelMetrics>> replicated_rows() {
  auto rows = panel_rows({{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}});
  add_windows(rows, 0, {{0.0, 0.0}, {3.0, 3.0}, {3.0, 3.0}});
  add_windows(rows, 1, {{6.0, 6.0}, {0.0, 0.0}, {-6.0, -6.0}});
  return rows;
}

TEST(PanelAnalysisTest, DemeanedScoresWinnersAndSupport) {
  const auto rows = replicated_rows();
  const auto a = analyse_sweep(rows, kPanelKey, Direction::Higher);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->labels, (std::vector<std::string>{"A", "B"}));
  ASSERT_TRUE(a->shrinkage.disagreement);
  EXPECT_EQ(*a->shrinkage.disagreement, 1.0);  // equal replicates, tau^2 > 0
  EXPECT_EQ(a->shrinkage.support, 1.0);
  // Equal best values on A's column: the later row wins.
  ASSERT_EQ(a->member_winners.size(), 2u);
  EXPECT_EQ(a->member_winners[0], (std::pair<std::string, std::size_t>{"A", 2}));
  EXPECT_EQ(a->member_winners[1], (std::pair<std::string, std::size_t>{"B", 0}));
  // Demeaned: cell mean less the member effect, pooled over the members.
  ASSERT_EQ(a->demeaned.size(), 3u);
  for (const auto& d : a->demeaned) {
    EXPECT_EQ(d.defined, 2u);
    EXPECT_EQ(d.members, 2u);
    ASSERT_TRUE(d.mean && d.std);
  }
  // A: -1, 2, 2 and B: 7, 1, -5.
  EXPECT_EQ(*a->demeaned[0].mean, 3.0);
  EXPECT_EQ(*a->demeaned[0].std, 4.0);
  EXPECT_EQ(*a->demeaned[2].mean, -1.5);
  EXPECT_EQ(a->shrinkage.cells, 6u);
  EXPECT_TRUE(a->shrinkage.balanced);
  ASSERT_TRUE(a->selection_breadth);
  EXPECT_EQ(a->selection_breadth->members, 2u);
  EXPECT_EQ(a->selection_breadth->effective, 2.0);  // opposed columns count as independent
  EXPECT_LT(a->selection_breadth->mean_correlation, 0.0);
  const auto lower = analyse_sweep(rows, kPanelKey, Direction::Lower);
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->member_winners[0].second, 0u);
  EXPECT_EQ(lower->member_winners[1].second, 2u);
}

TEST(PanelAnalysisTest, RuinedRowNeverSelectsForItsMember) {
  auto rows = replicated_rows();
  rows[2][0].metrics.run.ruin_bar = 17;  // A's best row is ruined for A only
  const auto a = analyse_sweep(rows, kPanelKey, Direction::Higher);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->member_winners[0], (std::pair<std::string, std::size_t>{"A", 1}));
  EXPECT_EQ(a->member_winners[1], (std::pair<std::string, std::size_t>{"B", 0}));
  // The table and the fit are unchanged by the ruin.
  const auto clean = analyse_sweep(replicated_rows(), kPanelKey, Direction::Higher);
  EXPECT_EQ(a->shrinkage.disagreement, clean->shrinkage.disagreement);
  EXPECT_EQ(*a->demeaned[2].mean, *clean->demeaned[2].mean);
  // Every row ruined for B: no entry for B.
  for (auto& row : rows) row[1].metrics.run.ruin_bar = 3;
  const auto b = analyse_sweep(rows, kPanelKey, Direction::Higher);
  ASSERT_EQ(b->member_winners.size(), 1u);
  EXPECT_EQ(b->member_winners[0].first, "A");
}

TEST(PanelAnalysisTest, TrialsScaledByBreadth) {
  constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();
  const double kInfinite = std::numeric_limits<double>::infinity();
  struct Case {
    std::uint64_t trials;
    double effective;
    std::uint64_t want;
  };
  const Case cases[] = {
      {100, 1.0, 100},    {100, 0.5, 100}, {100, std::nan(""), 100},    {100, 1.12074, 113},
      {4950, 3.0, 14850}, {3, 1.5, 5},     {kMaxCount, 2.0, kMaxCount}, {10, kInfinite, kMaxCount},
      {0, 7.0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(breadth_scaled_trials(c.trials, c.effective), c.want) << c.effective;
}

}  // namespace
}  // namespace kavora::research::panel_axis_tests
