#pragma once
// The walk-forward of optimize: every grid point built from the one parsed
// tree and run once over the call's bars on a worker thread watched for
// Ctrl-C, the engine's fold loop over those runs, and the Python result.
#include <vector>

#include "bind/ref.hpp"
#include "research/sweep_worker.hpp"
#include "research/panel_walkforward.hpp"
#include "research/walkforward.hpp"

namespace kavora::py::research {

// One grid point's run over all the bars: "interrupted" once the cancel flag
// is set, else the document substituted, read as the kind and run.
Result<backtest::RunReport> point_run(const SweepInputs& in, const kavora::research::ParamMap& params);

// The walk-forward of the subgrids (consumed) with the interpreter lock
// held; returns the Python WalkForwardResult, or raises the stored
// interrupt, or SpecError "walkforward: ...".
bind::Ref run_walkforward(std::vector<kavora::research::Subgrid> subgrids, const SweepInputs& in,
                          kavora::research::WalkForwardRequest request);

// The engine's request for a walk-forward over the inputs' bars.
kavora::research::WalkForwardRequest walkforward_request(const SweepInputs& in, std::uint64_t is_bars,
                                                         std::uint64_t oos_bars, std::uint64_t embargo_bars,
                                                         std::vector<std::string> metric_names,
                                                         std::optional<std::string> best_by,
                                                         std::optional<kavora::research::Smoothing> smoothing,
                                                         std::optional<std::uint64_t> jobs);

// One member of a pooled walk-forward: its name, the value `panel_axis=`
// binds for it, and its bars (borrowed).
struct WalkForwardMember {
  std::string name;
  Json value;
  std::span<const snapshot::Snapshot> bars;
};

// A grid point's parameters for one member: `panel_axis`, when given, bound
// to the member's value.
kavora::research::ParamMap member_params(const kavora::research::ParamMap& params,
                                         std::span<const WalkForwardMember> members,
                                         const std::optional<std::string>& panel_axis, std::size_t member);

// The pooled walk-forward of the subgrids over the members (their bar times
// checked first, with the interpreter lock held); returns the Python
// PanelWalkForwardResult, or raises the stored interrupt, or SpecError
// "pooled walkforward: ...".
bind::Ref run_panel_walkforward(std::vector<kavora::research::Subgrid> subgrids, const SweepInputs& in,
                                std::span<const WalkForwardMember> members,
                                const std::optional<std::string>& panel_axis,
                                kavora::research::panel::PanelWalkForwardRequest request);

// "walkforward: " once, in front of a message.
std::string walkforward_message(std::string message);

}  // namespace kavora::py::research
