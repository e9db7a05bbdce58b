/*
 * Fits a two-way additive layout to a table of replicate scores and derives shrunk and demeaned
 * surfaces and an effective number of independent series from it. Scores are pushed into
 * ScoreTable cells, decompose turns the cell means into a Decomposition, and shrunk rebuilds a
 * row-major surface from that alone, while demeaned reads the cell means again from the table it
 * is given. selection_breadth passes the shrunk columns to the same pairwise correlation code that
 * effective_breadth runs on a caller's series. Input too thin for an estimate gives nullopt.
 */
#include "research/shrinkage.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace kavora::research {

namespace shrinkage_detail {

constexpr int kMaxPasses = 64;
// Absolute bound on the largest change of any effect in one pass. It does not scale with the
// scores, so a table of very large values may use up kMaxPasses instead.
constexpr double kConverged = 1e-12;
constexpr std::size_t kBreadthMinLength = 30;

// Sum in index order from -0.0.
double sum_of(std::span<const double> xs) noexcept {
  // Negative zero is the exact identity of floating-point addition; starting from 0.0 would turn a
  // sum of negative zeros into positive zero.
  double s = -0.0;
  for (double x : xs) s += x;
  return s;
}

// An empty list divides zero by zero and gives NaN, so callers rule it out first.
double mean_of(std::span<const double> xs) noexcept { return sum_of(xs) / static_cast<double>(xs.size()); }

// A NaN fails the comparison and passes through unchanged.
double floor_at_zero(double x) noexcept { return x < 0.0 ? 0.0 : x; }

// Pearson's correlation of two parallel lists, clamped to [-1, 1]; none for
// a flat side or a result that is not finite.
std::optional<double> correlation(std::span<const double> xs, std::span<const double> ys) {
  // The loop below indexes ys by the length of xs, so both lists must have the same length;
  // breadth_of ensures this by pushing to both in step.
  const double mx = mean_of(xs);
  const double my = mean_of(ys);
  double sxy = -0.0, sxx = -0.0, syy = -0.0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double dx = xs[i] - mx;
    const double dy = ys[i] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  const double product = sxx * syy;
  // Besides a flat side, this catches a product that underflows: two sums of 1e-200 multiply to 0,
  // and dividing by the root would fail.
  if (product == 0.0) return std::nullopt;
  const double root = std::sqrt(product);
  // Two large finite sums can multiply to infinity; without this check the quotient would come out
  // as a false correlation of 0.
  if (!std::isfinite(root)) return std::nullopt;
  const double rho = sxy / root;
  if (!std::isfinite(rho)) return std::nullopt;
  // Rounding can carry a perfect correlation slightly past either end of the range.
  if (rho < -1.0) return -1.0;
  if (rho > 1.0) return 1.0;
  return rho;
}

// Eligible series correlated pair by pair on equal keys (a merge walk over
// both ascending key lists); a pair needs `min_joined` joined entries.
std::optional<PanelBreadth> breadth_of(std::span<const BreadthSeries> eligible, std::size_t min_joined) {
  if (eligible.size() < 2) return std::nullopt;
  std::vector<double> kept;
  std::vector<double> xs, ys;
  for (std::size_t i = 0; i < eligible.size(); ++i) {
    for (std::size_t j = i + 1; j < eligible.size(); ++j) {
      const BreadthSeries& a = eligible[i];
      const BreadthSeries& b = eligible[j];
      xs.clear();
      ys.clear();
      std::size_t p = 0, q = 0;
      // Ascending order is what lets the smaller key be skipped, as it cannot turn up later in the
      // other list. Keys 1, 3, 4 against 3, 4, 5 join on 3 and 4.
      while (p < a.keys.size() && q < b.keys.size()) {
        if (a.keys[p] == b.keys[q]) {
          xs.push_back(a.values[p++]);
          ys.push_back(b.values[q++]);
        } else if (a.keys[p] < b.keys[q]) {
          ++p;
        } else {
          ++q;
        }
      }
      // Two series that are long enough on their own may still share too few keys, so the joined
      // length is tested separately.
      if (xs.size() < min_joined) continue;
      if (const auto rho = correlation(xs, ys)) kept.push_back(*rho);
    }
  }
  if (kept.empty()) return std::nullopt;
  // The member count takes in every eligible series, even one whose pairs all dropped out, while
  // the pair count holds only correlations that entered the mean.
  return breadth_reading(mean_of(kept), eligible.size(), kept.size());
}

}  // namespace shrinkage_detail

// ---- ScoreTable ----

ScoreTable::ScoreTable(std::uint64_t rows, std::uint64_t members) : rows_(rows), members_(members) {
  std::uint64_t count = 0;
  constexpr std::uint64_t kLargestAllocation =
      static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(std::vector<double>);
  // Once the product is known to fit, row * members_ + member cannot wrap for in-range indices,
  // which the later indexing relies on.
  if (__builtin_mul_overflow(rows, members, &count) || count > kLargestAllocation)
    throw std::length_error("capacity overflow");
  cells_.resize(static_cast<std::size_t>(count));
}

void ScoreTable::push(std::uint64_t row, std::uint64_t member, double value) {
  if (row >= rows_ || member >= members_ || !std::isfinite(value)) return;
  // Row-major position: with 3 members, row 2 and member 1 land in cell 2 * 3 + 1 = 7.
  cells_[row * members_ + member].push_back(value);
}

// The span views the cell's own vector, so a later push to the same cell may reallocate it and
// leave the span dangling.
std::span<const double> ScoreTable::cell(std::uint64_t row, std::uint64_t member) const noexcept {
  if (row >= rows_ || member >= members_) return {};
  return cells_[row * members_ + member];
}

std::optional<double> ScoreTable::cell_mean(std::uint64_t row, std::uint64_t member) const noexcept {
  const auto c = cell(row, member);
  if (c.empty()) return std::nullopt;
  return shrinkage_detail::mean_of(c);
}

std::uint64_t ScoreTable::populated() const noexcept {
  std::uint64_t n = 0;
  for (const auto& c : cells_) n += c.empty() ? 0 : 1;
  return n;
}

std::uint64_t ScoreTable::observations() const noexcept {
  std::uint64_t n = 0;
  for (const auto& c : cells_) n += c.size();
  return n;
}

std::uint64_t ScoreTable::replicated_cells() const noexcept {
  std::uint64_t n = 0;
  for (const auto& c : cells_) n += c.size() >= 2 ? 1 : 0;
  return n;
}

double ScoreTable::support() const noexcept {
  const std::uint64_t n = populated();
  if (n == 0) return 0.0;
  return static_cast<double>(replicated_cells()) / static_cast<double>(n);
}

std::optional<Decomposition> ScoreTable::decompose() const {
  const std::size_t R = static_cast<std::size_t>(rows_);
  const std::size_t M = static_cast<std::size_t>(members_);

  // Cell means and the live rows and members.
  std::vector<std::optional<double>> means(cells_.size());
  std::vector<std::vector<std::size_t>> row_cells(R), member_cells(M);  // populated members / rows
  std::uint64_t n_cells = 0;
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t m = 0; m < M; ++m) {
      const auto& c = cells_[r * M + m];
      if (c.empty()) continue;
      means[r * M + m] = shrinkage_detail::mean_of(c);
      row_cells[r].push_back(m);
      member_cells[m].push_back(r);
      ++n_cells;
    }
  }
  std::vector<std::size_t> live_rows, live_members;
  for (std::size_t r = 0; r < R; ++r)
    if (!row_cells[r].empty()) live_rows.push_back(r);
  for (std::size_t m = 0; m < M; ++m)
    if (!member_cells[m].empty()) live_members.push_back(m);
  const std::uint64_t lr = live_rows.size();
  const std::uint64_t lm = live_members.size();
  // The last test adds on both sides because the counts are unsigned and a subtraction could wrap.
  // Six cells over 5 rows and 2 members give 7 <= 7, leaving nothing to estimate an interaction
  // from.
  if (n_cells < 6 || lr < 2 || lm < 2 || n_cells + 1 <= lr + lm) return std::nullopt;
  // The fit spends one degree of freedom on the mean, lr - 1 on rows and lm - 1 on members. A full
  // 3 x 2 table keeps 6 + 1 - 3 - 2 = 2.
  const double df_gamma = static_cast<double>(n_cells + 1 - lr - lm);

  // The grand mean of the cell means, every populated cell weighing 1.
  double mu = -0.0;
  for (const auto& y : means)
    if (y) mu += *y;
  mu /= static_cast<double>(n_cells);

  std::vector<double> alpha(R, 0.0), beta(M, 0.0);
  // Rows and members are refitted in turn, each against the other's current effects. A full table
  // settles in the first pass and the second confirms it; with gaps, a row's average depends on
  // which members it has, so more passes are needed.
  for (int pass = 0; pass < shrinkage_detail::kMaxPasses; ++pass) {
    double delta = 0.0;
    const auto widen = [&delta](double change) {
      if (change > delta) delta = change;  // a NaN change is ignored
    };
    for (std::size_t r : live_rows) {
      double s = -0.0;
      for (std::size_t m : row_cells[r]) s += *means[r * M + m] - mu - beta[m];
      const double next = s / static_cast<double>(row_cells[r].size());
      widen(std::fabs(next - alpha[r]));
      alpha[r] = next;
    }
    // Member effects use the row effects just updated in this pass, not those of the previous one.
    for (std::size_t m : live_members) {
      double s = -0.0;
      for (std::size_t r : member_cells[m]) s += *means[r * M + m] - mu - alpha[r];
      const double next = s / static_cast<double>(member_cells[m].size());
      widen(std::fabs(next - beta[m]));
      beta[m] = next;
    }
    // Moving the average effects into mu leaves every sum mu + alpha + beta as it was, but pins
    // down a split that would otherwise be arbitrary.
    double a_bar = -0.0, b_bar = -0.0;
    for (std::size_t r : live_rows) a_bar += alpha[r];
    a_bar /= static_cast<double>(lr);
    for (std::size_t m : live_members) b_bar += beta[m];
    b_bar /= static_cast<double>(lm);
    for (std::size_t r : live_rows) alpha[r] -= a_bar;
    for (std::size_t m : live_members) beta[m] -= b_bar;
    mu = mu + a_bar + b_bar;
    if (delta < shrinkage_detail::kConverged) break;
  }

  Decomposition d;
  d.grand_mean = mu;
  d.rows = rows_;
  d.members = members_;
  // The vectors cover all rows and members, so original indices still work; entries that are not
  // live stay absent instead of reading as an estimated 0.
  d.row_effects.resize(R);
  d.member_effects.resize(M);
  d.interactions.resize(cells_.size());
  for (std::size_t r : live_rows) d.row_effects[r] = alpha[r];
  for (std::size_t m : live_members) d.member_effects[m] = beta[m];

  // Interactions and their mean square; the within-cell noise over the
  // replicated cells.
  double ss_gamma = -0.0, ss_eps = -0.0, inverse_n = -0.0;
  std::uint64_t df_eps = 0, replicated = 0;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (!means[i]) continue;
    const std::size_t r = i / M, m = i % M;
    const double g = *means[i] - mu - alpha[r] - beta[m];
    d.interactions[i] = g;
    const auto& c = cells_[i];
    const double n = static_cast<double>(c.size());
    // A cell's squared interaction counts once per replicate, although the mean and the effects
    // weigh every populated cell equally. An interaction of 0.5 over 4 replicates adds 1.0.
    ss_gamma += n * (g * g);
    if (c.size() < 2) continue;
    for (double y : c) {
      const double e = y - *means[i];
      ss_eps += e * e;
    }
    // Each cell loses one degree of freedom to its own mean: cells of 2 and 4 values add 1 + 3 =
    // 4.
    df_eps += c.size() - 1;
    ++replicated;
    inverse_n += 1.0 / n;
  }
  const double ms_gamma = ss_gamma / df_gamma;
  PanelShrinkage& s = d.summary;
  // Cells of 2 and 4 replicates give 2 / (0.5 + 0.25), about 2.67.
  s.mean_replicates = replicated == 0 ? 1.0 : static_cast<double>(replicated) / inverse_n;
  if (df_eps > 0) {
    const double sigma2 = ss_eps / static_cast<double>(df_eps);
    // The interaction mean square contains noise plus replicates times the true variance, so the
    // noise is subtracted before dividing. With a mean square of 5, noise 1 and 2 replicates, tau2
    // is 2, total 2.5 and lambda 0.8. Noise above the mean square gives 0.
    const double tau2 = shrinkage_detail::floor_at_zero((ms_gamma - sigma2) / s.mean_replicates);
    const double total = sigma2 / s.mean_replicates + tau2;
    double lambda = 0.0;
    // The total is 0 when replicates agree exactly and no interaction remains; lambda then stays 0
    // instead of becoming 0 / 0.
    if (total > 0.0) {
      lambda = tau2 / total;
      if (lambda > 1.0) lambda = 1.0;
    }
    s.residual_variance = sigma2;
    s.disagreement = lambda;
    s.interaction_variance = tau2;
  } else {
    // Without replicates noise cannot be separated, so the whole mean square is reported and
    // disagreement stays absent, which makes shrunk return none.
    s.interaction_variance = shrinkage_detail::floor_at_zero(ms_gamma);
  }

  const auto population_variance = [](const std::vector<double>& effects, const std::vector<std::size_t>& live) {
    double mean = -0.0;
    for (std::size_t i : live) mean += effects[i];
    mean /= static_cast<double>(live.size());
    double ss = -0.0;
    for (std::size_t i : live) ss += (effects[i] - mean) * (effects[i] - mean);
    return ss / static_cast<double>(live.size());
  };
  s.row_variance = population_variance(alpha, live_rows);
  s.member_variance = population_variance(beta, live_members);
  s.cells = n_cells;
  s.live_rows = lr;
  s.live_members = lm;
  s.balanced = n_cells == lr * lm;
  return d;
}

// ---- Decomposition ----

std::optional<std::vector<std::optional<double>>> Decomposition::shrunk(const ScoreTable&) const {
  if (!summary.disagreement) return std::nullopt;
  const double lambda = *summary.disagreement;
  const std::size_t M = static_cast<std::size_t>(members);
  std::vector<std::optional<double>> out(interactions.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The member effect is left out, so a member that scores higher on every row gains no offset
    // here. With mean 1, row effect 0.2, lambda 0.8 and interaction 0.5 the cell reads 1.6.
    const auto& alpha = row_effects[i / M];
    const auto& gamma = interactions[i];
    if (alpha && gamma) out[i] = grand_mean + *alpha + lambda * *gamma;
  }
  return out;
}

std::vector<std::optional<double>> Decomposition::demeaned(const ScoreTable& table) const {
  // The table should be the one fitted: indices are unpacked with the fit's member count, and a
  // cell outside the given table comes back absent.
  const std::size_t M = static_cast<std::size_t>(members);
  std::vector<std::optional<double>> out(interactions.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& beta = member_effects[i % M];
    const auto mean = table.cell_mean(i / M, i % M);
    if (mean && beta) out[i] = *mean - *beta;
  }
  return out;
}

// ---- breadth ----

PanelBreadth breadth_reading(double mean_correlation, std::uint64_t members, std::uint64_t pairs) {
  PanelBreadth out;
  out.mean_correlation = mean_correlation;
  out.members = members;
  out.pairs = pairs;
  const double m = static_cast<double>(members);
  const double rho = mean_correlation > 0.0 ? mean_correlation : 0.0;  // a negative mean counts as 0
  // Uncorrelated series count in full and identical ones as one; 5 members at a correlation of
  // 0.25 give 5 / (0.25 * 4 + 1) = 2.5.
  out.effective = m / (rho * (m - 1.0) + 1.0);
  return out;
}

std::optional<PanelBreadth> effective_breadth(std::span<const BreadthSeries> series) {
  std::vector<BreadthSeries> eligible;
  for (const auto& s : series) {
    // Keys and values of unequal length are cut to the shorter, so each key that is kept has a
    // value.
    const std::size_t n = s.keys.size() < s.values.size() ? s.keys.size() : s.values.size();
    if (n >= shrinkage_detail::kBreadthMinLength) eligible.push_back({s.keys.first(n), s.values.first(n)});
  }
  return shrinkage_detail::breadth_of(eligible, shrinkage_detail::kBreadthMinLength);
}

std::optional<PanelBreadth> selection_breadth(const Decomposition& decomposition, const ScoreTable& table) {
  const auto s = decomposition.shrunk(table);
  if (!s) return std::nullopt;
  const std::size_t R = static_cast<std::size_t>(decomposition.rows);
  const std::size_t M = static_cast<std::size_t>(decomposition.members);
  std::vector<std::vector<std::int64_t>> keys(M);
  std::vector<std::vector<double>> values(M);
  // Rows are visited in ascending order within each member, which gives breadth_of the sorted keys
  // its merge walk needs.
  for (std::size_t m = 0; m < M; ++m) {
    for (std::size_t r = 0; r < R; ++r) {
      if (const auto& v = (*s)[r * M + m]) {
        keys[m].push_back(static_cast<std::int64_t>(r));
        values[m].push_back(*v);
      }
    }
  }
  // These entries only view keys and values, so both must be complete before this point and must
  // outlive the call below.
  std::vector<BreadthSeries> eligible;
  for (std::size_t m = 0; m < M; ++m)
    if (keys[m].size() >= 2) eligible.push_back({keys[m], values[m]});
  return shrinkage_detail::breadth_of(eligible, 2);
}

}  // namespace kavora::research
