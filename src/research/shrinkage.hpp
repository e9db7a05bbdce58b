#pragma once
// The row x member table of replicate scores and the two-way shrinkage
// estimator fitted to it: grid rows against panel members, the member-
// specific spread split into genuine disagreement and backtest noise, the
// partially pooled and member-demeaned surfaces, and how many independent
// series (or searches) a panel amounts to.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kavora::research {

// The headline reading of a fit.
struct PanelShrinkage {
  std::optional<double> disagreement;       // lambda in 0..1; absent without a replicated cell
  std::optional<double> residual_variance;  // pooled within-cell variance; absent with disagreement
  double support = 0.0;                     // replicated / populated cells, set by the summarising caller
  std::uint64_t cells = 0;                  // populated cells
  std::uint64_t live_rows = 0;
  std::uint64_t live_members = 0;
  double row_variance = 0.0;          // population variance of the row effects over live rows
  double member_variance = 0.0;       // population variance of the member effects over live members
  double interaction_variance = 0.0;  // tau^2, noise-corrected and floored at 0
  double mean_replicates = 1.0;       // harmonic mean replicate count over replicated cells
  bool balanced = false;              // every live (row, member) pair populated
};

// What a set of series is worth as independent evidence.
struct PanelBreadth {
  double effective = 0.0;         // M / (1 + (M - 1) x max(mean_correlation, 0))
  double mean_correlation = 0.0;  // over the pairs that could be correlated
  std::uint64_t members = 0;      // series with enough data to be correlated at all
  std::uint64_t pairs = 0;        // pairs whose correlation entered the mean
};

class Decomposition;

// rows x members cells, row-major; each cell holds the pair's replicates in
// push order. Every cell exists from construction; an empty cell owns no
// storage.
class ScoreTable {
 public:
  ScoreTable() = default;
  // Throws std::length_error("capacity overflow") when rows x members
  // overflows or its storage exceeds the largest possible allocation; an
  // allocation that fails throws std::bad_alloc.
  ScoreTable(std::uint64_t rows, std::uint64_t members);

  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t members() const noexcept { return members_; }

  // Appends to cell (row, member); dropped without notice when an index is
  // out of range or the value is not finite.
  void push(std::uint64_t row, std::uint64_t member, double value);

  // The cell's replicates; empty when out of range.
  std::span<const double> cell(std::uint64_t row, std::uint64_t member) const noexcept;
  // The replicates summed in push order over their count; none when out of
  // range or empty.
  std::optional<double> cell_mean(std::uint64_t row, std::uint64_t member) const noexcept;

  std::uint64_t populated() const noexcept;         // cells with at least one value
  std::uint64_t observations() const noexcept;      // values over all cells
  std::uint64_t replicated_cells() const noexcept;  // cells with at least two values

  // Replicated over populated cells; 0 with no populated cell.
  double support() const noexcept;

  // The two-way fit; none when the table is too sparse (fewer than 6
  // populated cells, fewer than two live rows or members, or no degree of
  // freedom left for an interaction).
  std::optional<Decomposition> decompose() const;

 private:
  std::uint64_t rows_ = 0;
  std::uint64_t members_ = 0;
  std::vector<std::vector<double>> cells_;
};

// A fitted additive layout grand mean + row effect + member effect +
// interaction, sized by the table it was fitted from.
class Decomposition {
 public:
  double grand_mean = 0.0;
  std::vector<std::optional<double>> row_effects;     // present for live rows
  std::vector<std::optional<double>> member_effects;  // present for live members
  std::vector<std::optional<double>> interactions;    // row-major, present for populated cells
  PanelShrinkage summary;                             // support left at 0
  std::uint64_t rows = 0;
  std::uint64_t members = 0;

  // The partially pooled surface mu + alpha_r + lambda x gamma(r, m),
  // row-major; none without a disagreement.
  std::optional<std::vector<std::optional<double>>> shrunk(const ScoreTable& table) const;
  // Each populated cell's mean less its member's effect, row-major.
  std::vector<std::optional<double>> demeaned(const ScoreTable& table) const;
};

// The reading of a mean correlation over `members` series measured in
// `pairs` pairs: effective = M / (max(rho, 0) x (M - 1) + 1).
PanelBreadth breadth_reading(double mean_correlation, std::uint64_t members, std::uint64_t pairs);

// One series for effective_breadth: ascending keys and their values.
struct BreadthSeries {
  std::span<const std::int64_t> keys;
  std::span<const double> values;
};

// The breadth of series of at least 30 entries, paired on equal keys; none
// with fewer than two such series or no pair that correlates.
std::optional<PanelBreadth> effective_breadth(std::span<const BreadthSeries> series);

// The breadth of the members' shrunk columns, paired on equal rows; none
// without a shrunk surface, two members with two cells each, or a pair that
// correlates.
std::optional<PanelBreadth> selection_breadth(const Decomposition& decomposition, const ScoreTable& table);

}  // namespace kavora::research
