// The score table, its two-way fit, the surfaces and the breadth readings.
#include "research/shrinkage.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace kavora::research::panel_shrinkage_tests {
namespace {

constexpr double kShrinkNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kShrinkInf = std::numeric_limits<double>::infinity();

// A table filled from cells[row][member] (each a list of replicates).
ScoreTable table_of(const std::vector<std::vector<std::vector<double>>>& cells) {
  ScoreTable t(cells.size(), cells.empty() ? 0 : cells[0].size());
  for (std::size_t r = 0; r < cells.size(); ++r)
    for (std::size_t m = 0; m < cells[r].size(); ++m)
      for (double v : cells[r][m]) t.push(r, m, v);
  return t;
}

// Every cell of a rows x members table holding `value(r, m)` once.
template <class F>
ScoreTable single_table(std::size_t rows, std::size_t members, F value) {
  ScoreTable t(rows, members);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t m = 0; m < members; ++m) t.push(r, m, value(r, m));
  return t;
}

TEST(ScoreTableTest, PushesOutOfRangeOrNotFiniteAreDropped) {
  ScoreTable t(2, 3);
  t.push(0, 0, 1.0);
  for (double bad : {kShrinkNaN, kShrinkInf, -kShrinkInf}) t.push(0, 0, bad);
  t.push(2, 0, 5.0);
  t.push(0, 3, 5.0);
  EXPECT_EQ(t.observations(), 1u);
  EXPECT_EQ(t.populated(), 1u);
  EXPECT_EQ(t.replicated_cells(), 0u);
  t.push(0, 0, 2.0);
  EXPECT_EQ(t.cell_mean(0, 0), 1.5);
  EXPECT_EQ(t.replicated_cells(), 1u);
  EXPECT_EQ(t.cell_mean(1, 1), std::nullopt);
  EXPECT_EQ(t.cell_mean(9, 9), std::nullopt);
  EXPECT_TRUE(t.cell(9, 0).empty());
  EXPECT_EQ(t.support(), 1.0);
  EXPECT_EQ(ScoreTable(0, 0).support(), 0.0);
}

TEST(ScoreTableTest, CapacityOverflow) {
  EXPECT_THROW(ScoreTable(std::uint64_t{1} << 40, std::uint64_t{1} << 40), std::length_error);
  EXPECT_THROW(ScoreTable(std::uint64_t{1} << 62, 2), std::length_error);
}

TEST(DecomposeTest, SizeThresholds) {
  const auto v = [](std::size_t r, std::size_t m) { return static_cast<double>(r * 3 + m * m); };
  EXPECT_FALSE(single_table(2, 2, v).decompose());  // N = 4 < 6
  EXPECT_TRUE(single_table(3, 2, v).decompose());   // N = 6, df 2
  EXPECT_TRUE(single_table(2, 3, v).decompose());
  EXPECT_FALSE(single_table(6, 1, v).decompose());  // one live member
  EXPECT_FALSE(single_table(1, 6, v).decompose());  // one live row
  // Six cells but no degree of freedom left: 6 - 5 - 2 + 1 = 0.
  ScoreTable t(5, 2);
  for (std::size_t r = 0; r < 5; ++r) t.push(r, 0, static_cast<double>(r));
  t.push(0, 1, 3.0);
  EXPECT_FALSE(t.decompose());
  EXPECT_FALSE(ScoreTable(0, 0).decompose());
}

// Row r, member m: 1 + r + 10 m + a non-additive wobble.
double wobble(std::size_t r, std::size_t m) {
  return 1.0 + static_cast<double>(r) + 10.0 * static_cast<double>(m) + ((r * 7 + m * 3) % 5) * 0.25;
}

TEST(DecomposeTest, UnreplicatedTable) {
  const ScoreTable t = single_table(4, 3, wobble);
  const auto d = t.decompose();
  ASSERT_TRUE(d);
  const PanelShrinkage& s = d->summary;
  EXPECT_FALSE(s.disagreement);
  EXPECT_FALSE(s.residual_variance);
  EXPECT_EQ(s.mean_replicates, 1.0);
  EXPECT_EQ(t.support(), 0.0);
  EXPECT_TRUE(s.balanced);
  EXPECT_EQ(s.cells, 12u);
  // Balanced: the effects are the margins, tau^2 the interaction mean square.
  double grand = 0.0, ss = 0.0;
  std::vector<double> row_mean(4, 0.0), col_mean(3, 0.0);
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t m = 0; m < 3; ++m) {
      grand += wobble(r, m) / 12.0;
      row_mean[r] += wobble(r, m) / 3.0;
      col_mean[m] += wobble(r, m) / 4.0;
    }
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t m = 0; m < 3; ++m) {
      const double g = wobble(r, m) - row_mean[r] - col_mean[m] + grand;
      ss += g * g;
      EXPECT_NEAR(*d->interactions[r * 3 + m], g, 1e-12);
    }
  EXPECT_NEAR(d->grand_mean, grand, 1e-12);
  EXPECT_NEAR(*d->row_effects[3], row_mean[3] - grand, 1e-12);
  EXPECT_NEAR(*d->member_effects[2], col_mean[2] - grand, 1e-12);
  EXPECT_GT(ss, 0.0);
  EXPECT_NEAR(s.interaction_variance, ss / 6.0, 1e-12);  // df (4 - 1)(3 - 1)
  // No lambda: no shrunk surface and no selection breadth; demeaned needs none.
  EXPECT_FALSE(d->shrunk(t));
  EXPECT_FALSE(selection_breadth(*d, t));
  const auto dm = d->demeaned(t);
  EXPECT_NEAR(*dm[5], wobble(1, 2) - *d->member_effects[2], 1e-12);
}

TEST(DecomposeTest, EqualReplicatesHaveNoNoise) {
  // Interaction present: lambda = 1.
  std::vector<std::vector<std::vector<double>>> cells(3, std::vector<std::vector<double>>(2));
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t m = 0; m < 2; ++m) cells[r][m] = std::vector<double>(2, wobble(r, m));
  const auto d = table_of(cells).decompose();
  ASSERT_TRUE(d && d->summary.disagreement);
  EXPECT_EQ(*d->summary.residual_variance, 0.0);
  EXPECT_GT(d->summary.interaction_variance, 0.0);
  EXPECT_EQ(*d->summary.disagreement, 1.0);
  EXPECT_EQ(d->summary.mean_replicates, 2.0);
  // Purely additive: tau^2 = 0 and lambda = 0.
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t m = 0; m < 2; ++m) cells[r][m] = std::vector<double>(3, static_cast<double>(r + 4 * m));
  const auto additive = table_of(cells).decompose();
  ASSERT_TRUE(additive && additive->summary.disagreement);
  EXPECT_EQ(*additive->summary.residual_variance, 0.0);
  EXPECT_EQ(additive->summary.interaction_variance, 0.0);
  EXPECT_EQ(*additive->summary.disagreement, 0.0);
  // At lambda = 0 every member's column is the consensus mu + alpha.
  const ScoreTable t = table_of(cells);
  const auto s = additive->shrunk(t);
  ASSERT_TRUE(s);
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ((*s)[r * 2], (*s)[r * 2 + 1]);
}

TEST(DecomposeTest, IgnoredPushesChangeNothing) {
  ScoreTable a = single_table(3, 3, wobble);
  ScoreTable b = single_table(3, 3, wobble);
  b.push(0, 0, kShrinkNaN);
  b.push(1, 1, kShrinkInf);
  b.push(3, 0, 1.0);
  b.push(0, 3, 1.0);
  const auto da = a.decompose(), db = b.decompose();
  ASSERT_TRUE(da && db);
  EXPECT_EQ(da->grand_mean, db->grand_mean);
  EXPECT_EQ(da->interactions, db->interactions);
  EXPECT_EQ(da->summary.interaction_variance, db->summary.interaction_variance);
}

TEST(DecomposeTest, MemberInOneRowOnly) {
  // Members 0 and 1 everywhere (with replicates), member 2 in row 1 only.
  ScoreTable t(4, 3);
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t m = 0; m < 2; ++m) {
      t.push(r, m, wobble(r, m));
      t.push(r, m, wobble(r, m) + 0.5);
    }
  t.push(1, 2, 4.0);
  const auto d = t.decompose();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->summary.live_members, 3u);
  EXPECT_FALSE(d->summary.balanced);
  EXPECT_TRUE(d->member_effects[2]);
  EXPECT_TRUE(d->interactions[1 * 3 + 2]);
  EXPECT_FALSE(d->interactions[0 * 3 + 2]);
  const auto s = d->shrunk(t);
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)[1 * 3 + 2]);
  // Only members 0 and 1 are eligible for the selection breadth.
  const auto b = selection_breadth(*d, t);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->members, 2u);
  EXPECT_EQ(b->pairs, 1u);
}

TEST(DecomposeTest, EmptyRowHasNoEffects) {
  ScoreTable t(5, 4);
  for (std::size_t r = 0; r < 5; ++r)
    if (r != 2)
      for (std::size_t m = 0; m < 4; ++m) t.push(r, m, wobble(r, m));
  const auto d = t.decompose();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->summary.live_rows, 4u);
  EXPECT_TRUE(d->summary.balanced);  // 16 = 4 live rows x 4 live members
  EXPECT_FALSE(d->row_effects[2]);
  const auto dm = d->demeaned(t);
  for (std::size_t m = 0; m < 4; ++m) EXPECT_FALSE(dm[2 * 4 + m]);
}

// The backfitting's fixed point: every live effect is the mean of its
// cells' residuals against the other margin, and both margins are centred.
TEST(DecomposeTest, RaggedTableConverges) {
  std::mt19937_64 gen(20261217);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  constexpr std::size_t R = 20, M = 7;
  ScoreTable t(R, M);
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t m = 0; m < M; ++m) {
      if (unit(gen) < 0.35) continue;  // about a third of the pairs unmeasured
      const int n = 1 + static_cast<int>(unit(gen) * 4.0);
      for (int i = 0; i < n; ++i) t.push(r, m, 0.3 * r - 0.8 * m + noise(gen));
    }
  const auto d = t.decompose();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->summary.balanced);
  double alpha_sum = 0.0, beta_sum = 0.0;
  for (std::size_t r = 0; r < R; ++r) {
    if (!d->row_effects[r]) continue;
    alpha_sum += *d->row_effects[r];
    double s = 0.0;
    int n = 0;
    for (std::size_t m = 0; m < M; ++m)
      if (const auto y = t.cell_mean(r, m)) {
        s += *y - d->grand_mean - *d->member_effects[m];
        ++n;
      }
    EXPECT_NEAR(*d->row_effects[r], s / n, 1e-11) << "row " << r;
  }
  for (std::size_t m = 0; m < M; ++m) {
    beta_sum += *d->member_effects[m];
    double s = 0.0;
    int n = 0;
    for (std::size_t r = 0; r < R; ++r)
      if (const auto y = t.cell_mean(r, m)) {
        s += *y - d->grand_mean - *d->row_effects[r];
        ++n;
      }
    EXPECT_NEAR(*d->member_effects[m], s / n, 1e-11) << "member " << m;
  }
  EXPECT_NEAR(alpha_sum, 0.0, 1e-11);
  EXPECT_NEAR(beta_sum, 0.0, 1e-11);
}

// ---- breadth ----

struct OwnedSeries {
  std::vector<std::int64_t> keys;
  std::vector<double> values;
};

std::optional<PanelBreadth> breadth_of_series(const std::vector<OwnedSeries>& owned) {
  std::vector<BreadthSeries> series;
  for (const auto& s : owned) series.push_back({s.keys, s.values});
  return effective_breadth(series);
}

OwnedSeries ramp_series(std::size_t n, double sign, std::int64_t first_key = 0) {
  OwnedSeries s;
  for (std::size_t i = 0; i < n; ++i) {
    s.keys.push_back(first_key + static_cast<std::int64_t>(i));
    s.values.push_back(sign * std::sin(static_cast<double>(i)));
  }
  return s;
}

TEST(BreadthTest, ExactNegativesCountAsIndependent) {
  const auto b = breadth_of_series({ramp_series(30, 1.0), ramp_series(30, -1.0)});
  ASSERT_TRUE(b);
  EXPECT_NEAR(b->mean_correlation, -1.0, 1e-12);
  EXPECT_EQ(b->pairs, 1u);
  EXPECT_EQ(b->members, 2u);
  EXPECT_EQ(b->effective, 2.0);
}

TEST(BreadthTest, EligibilityAndJoins) {
  // A constant series correlates with nothing: no pair left, absent although M = 2.
  OwnedSeries flat = ramp_series(40, 1.0);
  for (double& v : flat.values) v = 3.0;
  EXPECT_FALSE(breadth_of_series({ramp_series(40, 1.0), flat}));
  // A series shorter than 30 is left out of M.
  const auto b = breadth_of_series({ramp_series(40, 1.0), ramp_series(29, 1.0), ramp_series(35, 1.0)});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->members, 2u);
  EXPECT_EQ(b->pairs, 1u);
  EXPECT_NEAR(b->mean_correlation, 1.0, 1e-12);
  EXPECT_NEAR(b->effective, 1.0, 1e-12);
  // Only 29 keys in common: the pair gives no correlation.
  EXPECT_FALSE(breadth_of_series({ramp_series(40, 1.0), ramp_series(40, 1.0, 11)}));
  // The join pairs equal keys: a shifted copy on interleaved keys joins on 30.
  OwnedSeries sparse;
  for (std::int64_t k = 0; k < 60; k += 2) {
    sparse.keys.push_back(k);
    sparse.values.push_back(std::sin(static_cast<double>(k)));
  }
  const auto joined = breadth_of_series({ramp_series(60, 1.0), sparse});
  ASSERT_TRUE(joined);
  EXPECT_NEAR(joined->mean_correlation, 1.0, 1e-12);
  // Fewer than two series: absent.
  EXPECT_FALSE(breadth_of_series({ramp_series(40, 1.0)}));
  // Mismatched lengths use the shorter prefix.
  OwnedSeries ragged = ramp_series(50, 1.0);
  ragged.values.resize(29);
  EXPECT_FALSE(breadth_of_series({ramp_series(40, 1.0), ragged}));
}

}  // namespace
}  // namespace kavora::research::panel_shrinkage_tests
