#pragma once
// The body of a grid sweep's worker thread: every grid point's document
// built from the one parsed tree (placeholders substituted, read as the
// call's kind), run over the call's bars on a fresh paper account and
// reduced to its metrics document, and the engine's sweep over them. Runs
// without the interpreter lock and touches no Python object; its only
// contact with the calling thread is the cancel flag.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "interrupts/interrupts.hpp"
#include "research/sweep.hpp"
#include "snapshot/snapshot.hpp"
#include "spec/eval/eval.hpp"
#include "util/json.hpp"

namespace kavora::py::research {

// What every grid point reads; all of it is borrowed and unchanging for the
// duration of the sweep, so the pool's threads share it without a lock.
struct SweepInputs {
  const Json* tree = nullptr;  // the document, placeholders in place
  std::string kind;            // the kind word the points are read as
  std::span<const snapshot::Snapshot> bars;
  kavora::spec::EvalContext context;  // cash, account settings, costs, metric settings
  std::optional<Count> windowed;      // window length (at least 1), none for whole-run metrics
  // A pooled sweep's members (names and bars, in panel order) and the value
  // each gives `panel_axis` when that is set; empty for one stream.
  std::span<const kavora::spec::PanelMember> members;
  std::span<const Json> axis_values;
  std::optional<std::string> panel_axis;
  interrupts::SweepInterrupt* interrupt = nullptr;
};

// One grid point: "interrupted" once the cancel flag is set; otherwise the
// tree copied and substituted, read as the kind, run and reduced (a Single
// or, with a window length, a Windowed evaluation). Over a panel, the
// document is run on every member at once (a Panel evaluation); with
// `panel_axis` it is read once per member, with that member's axis value
// bound. A substitution or reading failure comes back as it is, a run
// failure through build_error.
Result<kavora::research::Evaluation> evaluate_point(const SweepInputs& in, const kavora::research::ParamMap& params);

// The sweep of the subgrids over evaluate_point.
Result<kavora::research::Sweep> run_sweep_worker(std::vector<kavora::research::Subgrid> subgrids, const SweepInputs& in,
                                                 const kavora::research::SweepRequest& request);

}  // namespace kavora::py::research
