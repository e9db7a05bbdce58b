#pragma once
// Walk-forward over a panel of instruments: the folds laid out once on the
// members' shared clock, one pick per fold chosen on the score pooled over
// the members and traded by every member (under shrink, each member may move
// to its own pick on the partially pooled surface), and one stitched
// out-of-sample composite per member.
//
// Every (grid row, member) pair runs once over the member's whole history
// through the caller's run callback; every fold's figures are cut from those
// runs. As in the single-stream walk-forward, the engine knows nothing of
// documents: the readiness callback gives a pair's stable bars, the run
// callback its report, both called concurrently on the call's worker pool.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "research/panel.hpp"
#include "research/walkforward.hpp"
#include "spec/error.hpp"

namespace kavora::research::panel {

// One member's own pick in one fold, under shrink.
struct MemberWinner {
  std::string member;
  std::vector<std::optional<Json>> values;  // the member's row over the columns
  std::size_t row = 0;                      // the row it traded
  bool departed = false;                    // the row differs from the pooled winner
};

struct PanelFoldRow {
  std::uint64_t fold = 0;
  std::pair<std::uint64_t, std::uint64_t> is_range;
  std::pair<std::uint64_t, std::uint64_t> oos_range;
  std::size_t row = 0;                      // the pooled winner's row
  std::vector<std::optional<Json>> values;  // the pooled winner over the columns
  std::optional<PanelShrinkage> shrinkage;  // under shrink, when the fold's table fits
  // The pooled winner's in-sample documents of the members with bars in the
  // window, in panel order.
  std::vector<spec::PanelMetrics> metrics_is;
  std::optional<SmoothedKey> is_smoothed;
  // Each member's out-of-sample document for the row it traded, for the
  // members with bars in the window.
  std::vector<spec::PanelMetrics> metrics_oos;
  std::vector<MemberWinner> member_winners;
};

// One member's stitched out-of-sample run.
struct MemberComposite {
  spec::Metrics metrics;
  std::string member;
  std::vector<double> equity;
  std::vector<backtest::Fill> fills;  // the segments' own, bars on the composite's numbering
  std::vector<backtest::Rejected> rejections;
};

struct PanelRanking {
  std::string label;
  std::string key;
  Direction direction = Direction::Higher;
};

struct PanelWalkForward {
  std::optional<PanelShrinkage> shrinkage;  // the run's reading with the folds as replicates
  std::vector<std::string> columns;
  std::vector<std::pair<std::string, std::string>> metric_columns;  // (label, key)
  PanelAxis axis;
  std::vector<FoldRange> layout;  // on the shared clock
  std::vector<PanelFoldRow> folds;
  std::vector<MemberComposite> composites;  // panel order
  std::optional<PanelRanking> ranking;
  std::uint64_t is_bars = 0;
  std::uint64_t oos_bars = 0;
  std::uint64_t embargo_bars = 0;
  double cash = 0.0;

  // (member, folds in which it left the pooled winner), most folds first,
  // ties by name in byte order.
  std::vector<std::pair<std::string, std::uint64_t>> departures() const;
  // Per composite, the member's own bar time of every stitched bar.
  std::vector<std::vector<std::int64_t>> composite_keys() const;
  // Per composite, its member name and document, no windows.
  std::vector<spec::PanelMetrics> composite_members() const;
  // How far the composites' per-bar returns moved together.
  std::optional<PanelBreadth> effective_breadth() const;
};

struct PanelWalkForwardRequest {
  double cash = 0.0;
  spec::MetricSettings settings;
  std::uint64_t is_bars = 0;
  std::uint64_t oos_bars = 0;
  std::uint64_t embargo_bars = 0;
  std::vector<std::string> metric_names;  // empty: every figure of pair 0's document
  std::optional<std::string> best_by;
  std::optional<Smoothing> smoothing;
  bool shrink = false;
  double risk_aversion = 0.0;
  std::optional<std::uint64_t> jobs;
  const std::atomic<bool>* cancel = nullptr;  // as WalkForwardRequest::cancel
};

// Given a row's parameter map and a member index: the stable bars of the
// document built for that member.
using MemberReadinessFn = std::function<Result<std::uint64_t>(const ParamMap& params, std::size_t member)>;
// Given a row's parameter map and a member index: its report over the
// member's whole history.
using MemberRunFn = std::function<Result<backtest::RunReport>(const ParamMap& params, std::size_t member)>;
// Given a member index, one of its bars, a symbol and signed units: their
// market fill at that bar's close (as BoundaryFillFn, over the member's bars).
using MemberFillFn = std::function<Result<BoundaryFill>(std::size_t member, std::uint64_t bar,
                                                        const market::Symbol& symbol, double units)>;

// Replicate windows of a member's in-sample span [s, e) under shrink: none
// below 60 bars, else n = min(K / 30, 4) windows of K / n bars, the last one
// ending at e. Each is [start, end).
std::vector<std::pair<std::uint64_t, std::uint64_t>> replicate_windows(std::uint64_t s, std::uint64_t e);

// The pooled walk-forward. The first failure ends it (the layout's under its
// context) and nothing of a partial result is returned. Each member's
// composite is one deployment, as a single stream's (see walkforward): every
// segment takes over flat and, but in the last fold, ends flat.
Result<PanelWalkForward, spec::Error> panel_walkforward(std::span<const Subgrid> subgrids,
                                                        std::vector<MemberAxis> members,
                                                        const PanelWalkForwardRequest& request,
                                                        const MemberReadinessFn& readiness, const MemberRunFn& run,
                                                        const MemberFillFn& fill_at);

}  // namespace kavora::research::panel
