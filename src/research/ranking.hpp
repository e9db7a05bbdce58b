#pragma once
// What one evaluated grid point holds and how rows are ranked: the ranking
// value read from one document, a run's windows or a panel's members (a
// ruined run never ranks), the stable order of rows by their keys, and the
// deflated-Sharpe context of a search.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "research/directions.hpp"
#include "research/pooled_metric.hpp"
#include "research/smoothing.hpp"
#include "spec/box.hpp"
#include "spec/eval/eval.hpp"
#include "spec/metrics/windows.hpp"
#include "util/json.hpp"

namespace kavora::research {

// What one grid point produced.
struct Evaluation {
  // The document is kept on the heap, so a row of a large search moves in
  // a few words.
  struct Single {
    Single() : metrics(spec::Metrics{}) {}
    explicit Single(spec::Metrics m) : metrics(std::move(m)) {}
    spec::Box<spec::Metrics> metrics;
  };
  struct Windowed {
    std::vector<spec::WindowMetrics> windows;  // in bar order
  };
  struct Panel {
    std::vector<spec::PanelMetrics> members;  // in member order
  };
  std::variant<Single, Windowed, Panel> value;

  // The bar at which the account was ruined: the document's; the first
  // ruined window's first bar plus its ruin bar; the first ruined member's.
  std::optional<std::uint64_t> ruin_bar() const;
  bool ruined() const { return ruin_bar().has_value(); }
};

// One evaluated grid point.
struct Row {
  std::vector<std::optional<Json>> values;  // the row cells over the sweep columns
  Evaluation evaluation;
  std::optional<SmoothedKey> smoothed;    // set only when the sweep was smoothed
  std::optional<DemeanedScore> demeaned;  // set only for an analysed pooled sweep
};

// (mean, population deviation) of the windows' figures under the key, over
// the windows that define it, summed in window order; none when none does.
std::optional<std::pair<double, double>> lookup_windowed(std::span<const spec::WindowMetrics> windows,
                                                         std::string_view key);

// The row's ranking key: none for a ruined evaluation; a Single document's
// figure; for windows and members, mean -/+ risk_aversion x spread, the
// spread always pushing toward the worse end of the direction.
std::optional<double> ranking_value(const Evaluation& evaluation, std::string_view key, Direction direction,
                                    double risk_aversion);

// The positions of the rows in ranked order: a stable sort in which rows
// with a key come first, better keys first, and ties, keyless rows and NaN
// keys (which count as absent) keep their order.
std::vector<std::size_t> ranked_order(std::span<const std::optional<double>> keys, Direction direction);

// Reorders the rows in place by ranked_order of their keys, moving each row
// once. The key list must be parallel to the rows (a mismatch stops).
void sort_by_keys(std::vector<Row>& rows, std::span<const std::optional<double>> keys, Direction direction);

// The row's Sharpe ratio as a trial of the search: none for a ruined row;
// the document's `risk_adjusted.sharpe`, or the mean of the defined ones over
// the windows or members.
std::optional<double> trial_sharpe(const Row& row);

// How many trials a search made and how much their Sharpe ratios varied
// (sample variance); none with fewer than two trials or a variance that is
// not finite and positive.
struct DsrContext {
  std::uint64_t trials = 0;
  double variance = 0.0;

  friend bool operator==(const DsrContext&, const DsrContext&) = default;
};
std::optional<DsrContext> compute_dsr_context(std::span<const Row> rows);

}  // namespace kavora::research
