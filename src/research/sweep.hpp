#pragma once
// The grid sweep: every grid point of the subgrids evaluated through the
// caller's function (the first on the calling thread, the others on a
// research pool of its own), the metric columns fixed from the first
// point's document, the rows ranked by one metric in its better direction,
// optionally on keys smoothed over the parameter lattice, and the
// deflated-Sharpe context of the whole search.
//
// The engine knows nothing of documents or data: the evaluation function
// builds and runs the point and hands back its Evaluation. It is called
// concurrently, must give the same variant for every point, and stops a
// sweep from outside by returning "interrupted" once its caller's cancel
// flag is set.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "research/directions.hpp"
#include "research/grid.hpp"
#include "research/lattice.hpp"
#include "research/panel.hpp"
#include "research/ranking.hpp"
#include "research/smoothing.hpp"
#include "util/result.hpp"

namespace kavora::research {

// A panel member's own winning grid point, under shrinkage.
struct MemberWinner {
  std::string member;
  std::vector<std::optional<Json>> values;  // a copy of the winning row's cells
};

struct BestBy {
  std::string label;  // the resolved key
  std::string key;
  Direction direction = Direction::Higher;
};

struct Sweep {
  std::vector<std::string> columns;
  std::vector<std::pair<std::string, std::uint64_t>> subgrid_labels;  // (label, grid points)
  std::vector<std::pair<std::string, std::string>> metric_columns;    // (label, key)
  std::vector<Row> rows;                                              // ranked with a best-by key, else in plan order
  std::optional<BestBy> best_by;
  std::vector<MemberWinner> member_winners;
  std::optional<Smoothing> smoothing;
  std::optional<std::vector<std::pair<std::string, AxisScale>>> axis_scales;
  std::optional<std::uint64_t> plateau;
  std::optional<DsrContext> dsr;                  // trials scaled by the selection breadth of a shrunk panel
  std::optional<PanelShrinkage> shrinkage;        // the panel analysis's fit summary
  std::optional<PanelBreadth> selection_breadth;  // its effective value: the independent searches
  std::optional<std::uint64_t> pooled;            // members of the first row, when it is a panel row
  bool windowed = false;                          // the first row is a windowed one
  bool shrink = false;
};

// What the caller asks of a sweep besides its grid.
struct SweepRequest {
  std::vector<std::string> metric_names;  // empty: every figure of the first point's document
  std::optional<std::string> best_by;
  double risk_aversion = 0.0;
  std::optional<Smoothing> smoothing;
  bool shrink = false;
  std::optional<std::uint64_t> jobs;
};

using EvaluateFn = std::function<Result<Evaluation>(const ParamMap& params)>;

// The smoothed plateau counts grid points within this fraction of the best key.
inline constexpr double kPlateauBand = 0.05;

inline constexpr const char* kNoDocument =
    "optimize: first grid point produced no metrics document — the strategy may not run over the provided data "
    "(empty snapshot stream?)";

// The plan: (subgrid index, combination index) of every grid point, subgrid
// by subgrid, combinations in order.
std::vector<std::pair<std::size_t, std::size_t>> sweep_plan(std::span<const Subgrid> subgrids);

// The smallest piece of plan entries one pool task takes: max(1,
// ceil(points / (16 threads))), a thread count of 0 read as 1.
std::size_t sweep_piece(std::size_t points, std::size_t threads);

// The sweep. The first failure ends it with that error, and no rows are
// returned; once a failure is recorded no further point starts.
Result<Sweep> optimize(std::vector<Subgrid> subgrids, const SweepRequest& request, const EvaluateFn& evaluate);

}  // namespace kavora::research
