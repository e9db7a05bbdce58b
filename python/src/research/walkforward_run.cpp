/*
 * Connects the engine's fold loops to the strategy documents, the bars and Python. A run function
 * gives the engine callbacks for a grid point's readiness, its full run and the fill at a fold
 * boundary, and starts the engine inside run_watched. The readiness and run callbacks each build
 * their own document from the shared tree. Failures travel back as Result values and become
 * SpecError after the watched call has ended. The pooled form takes the same path, with bars,
 * schema and parameters picked per member.
 */
#include "research/walkforward_run.hpp"

#include <fmt/format.h>

#include "errors/exceptions.hpp"
#include "interrupts/interrupts.hpp"
#include "research/panel_walkforward_result.hpp"
#include "research/walkforward_result.hpp"
#include "spec/eval/eval.hpp"
#include "spec/params/params.hpp"
#include "spec/shape/shape.hpp"

namespace kavora::py::research {

namespace walkforward_run_detail {

// The shared tree is reached through a pointer to const, so each call gets a document of its own
// and the tree keeps its placeholders for the next point. A substitution error is structured and
// is rendered to text here; a reading error is already in the returned form.
Result<kavora::spec::StrategySpec> point_document(const SweepInputs& in, const kavora::research::ParamMap& params) {
  auto substituted = kavora::spec::params::substitute(*in.tree, params);
  if (!substituted) return fail(substituted.error().render());
  return kavora::spec::spec_from_value(*substituted, in.kind);
}

// The readiness of one document over `bars`, built on their schema.
Result<std::uint64_t> readiness_over(const SweepInputs& in, std::span<const snapshot::Snapshot> bars,
                                     const market::SchemaPtr& schema, const kavora::research::ParamMap& params) {
  auto doc = point_document(in, params);
  if (!doc) return fail(std::move(doc).error());
  auto built = doc->try_build(schema, std::nullopt, in.context.initial_equity);
  if (!built) return fail(kavora::spec::build_error(std::move(built).error()));
  // These two kinds are given one bar before their readiness is read, while the others are asked
  // straight after building. An empty span has no front(), so an empty snapshot is used then.
  // Being a function-local static, it is initialised once even when several threads arrive
  // together.
  if (in.kind == "multi" || in.kind == "basket") {
    static const snapshot::Snapshot kNoBar{};
    (*built)->update(bars.empty() ? kNoBar : bars.front());
  }
  return static_cast<std::uint64_t>((*built)->stable_bars());
}

Result<backtest::RunReport> run_over(const SweepInputs& in, std::span<const snapshot::Snapshot> bars,
                                     const kavora::research::ParamMap& params) {
  // The flag is read here before the work starts, so a cancelled point fails before its document
  // is built. The pointer may be null, in which case the run simply cannot be cancelled at this
  // step.
  if (in.interrupt != nullptr && in.interrupt->cancelled()) return fail("interrupted");
  auto doc = point_document(in, params);
  if (!doc) return fail(std::move(doc).error());
  // The run covers the whole of `bars`, not one fold's window.
  auto report = kavora::spec::measured_report_any(*doc, bars, in.context);
  if (!report) return fail(kavora::spec::build_error(std::move(report).error()));
  return report;
}

// The market fill at a fold's boundary of `units` of `symbol` at bars[bar]'s close.
Result<kavora::research::BoundaryFill> boundary_fill(const SweepInputs& in, std::span<const snapshot::Snapshot> bars,
                                                     std::uint64_t bar, const market::Symbol& symbol, double units) {
  // Uses the same context as the full runs, so a boundary fill is worked out under the same
  // account and cost settings as the runs it joins.
  auto f = kavora::spec::close_fill(in.context, bars, bar, symbol, units);
  if (!f) return fail(std::move(f).error());
  return kavora::research::BoundaryFill{std::move(f->first), f->second};
}

}  // namespace walkforward_run_detail

Result<backtest::RunReport> point_run(const SweepInputs& in, const kavora::research::ParamMap& params) {
  return walkforward_run_detail::run_over(in, in.bars, params);
}

// Takes the bar count and cash from `in`, so the same inputs must be passed to run_walkforward
// later, or the folds would be laid out over a different length. The cancel pointer is not set
// here; run_walkforward does that.
kavora::research::WalkForwardRequest walkforward_request(const SweepInputs& in, std::uint64_t is_bars,
                                                         std::uint64_t oos_bars, std::uint64_t embargo_bars,
                                                         std::vector<std::string> metric_names,
                                                         std::optional<std::string> best_by,
                                                         std::optional<kavora::research::Smoothing> smoothing,
                                                         std::optional<std::uint64_t> jobs) {
  kavora::research::WalkForwardRequest r;
  r.total_bars = in.bars.size();
  r.cash = in.context.initial_equity;
  r.settings = in.context.metric_settings();
  r.is_bars = is_bars;
  r.oos_bars = oos_bars;
  r.embargo_bars = embargo_bars;
  r.metric_names = std::move(metric_names);
  r.best_by = std::move(best_by);
  r.smoothing = std::move(smoothing);
  r.jobs = jobs;
  return r;
}

// Adding the prefix twice has no effect: "no folds" becomes "walkforward: no folds", and that text
// comes back unchanged. Searching backwards from position 0 tests just the start of the message,
// so the words further in do not count.
std::string walkforward_message(std::string message) {
  constexpr std::string_view kPrefix = "walkforward: ";
  if (message.rfind(kPrefix, 0) == 0) return message;
  return std::string(kPrefix) + message;
}

// in.interrupt must not be null here, unlike in run_over, since it is dereferenced at once. The
// callbacks borrow this function's locals by reference, so the engine must be done with them when
// the watched call returns.
bind::Ref run_walkforward(std::vector<kavora::research::Subgrid> subgrids, const SweepInputs& in,
                          kavora::research::WalkForwardRequest request) {
  interrupts::SweepInterrupt& interrupt = *in.interrupt;
  // The engine watches the flag through the request and run_over watches it through `in`. Both
  // must point to the same interrupt, or a cancel would reach just one of them.
  request.cancel = &interrupt.cancel_flag();
  // A filler value that lets `result` be declared outside the try block. It is either overwritten
  // or left behind by an exception.
  Result<kavora::research::WalkForwardResult> result = fail("");
  try {
    result = errors::stop_as_spec_error(
        [&] {
          return interrupts::run_watched(interrupt, [&] {
            // The schema depends on the bars and not on the grid point, so it is made once and
            // shared by every readiness build.
            const market::SchemaPtr schema = kavora::spec::schema_from_snapshots(in.bars);
            return kavora::research::walkforward(
                subgrids, request,
                [&](const kavora::research::ParamMap& p) {
                  return walkforward_run_detail::readiness_over(in, in.bars, schema, p);
                },
                [&in](const kavora::research::ParamMap& p) { return point_run(in, p); },
                [&in](std::uint64_t bar, const market::Symbol& symbol, double units) {
                  return walkforward_run_detail::boundary_fill(in, in.bars, bar, symbol, units);
                });
          });
        },
        walkforward_message);
  } catch (...) {
    interrupt.raise_over(0);  // a stored Ctrl-C replaces any failure
    throw;
  }
  // Has to come before the error test. A cancelled run can come back as the plain error
  // "interrupted", and without this call the user would see a SpecError instead of the interrupt.
  interrupt.raise_over(0);
  if (!result) throw errors::spec_failure(walkforward_message(std::move(result).error()));
  return walkforward_to_py(std::move(*result));
}

namespace walkforward_run_detail {

// The bar times of every member, each member's strictly ascending.
Result<std::vector<kavora::research::MemberAxis>> member_axes(std::span<const WalkForwardMember> members) {
  // Stops at the first bad member, so the caller gets either an axis for each member, in member
  // order, or an error.
  std::vector<kavora::research::MemberAxis> out;
  out.reserve(members.size());
  for (const auto& m : members) {
    kavora::research::MemberAxis axis{m.name, {}};
    axis.times.reserve(m.bars.size());
    for (std::size_t i = 0; i < m.bars.size(); ++i) {
      const auto& entries = m.bars[i].entries();
      // The first entry's time stands for the whole bar. A snapshot without entries is refused
      // just like one without a time.
      if (entries.empty() || !entries.front().atom.time)
        return fail(
            fmt::format("pooled panel: member `{}` has no bar time at index {} \u2014 pooling lays folds "
                        "out on a shared clock, so every member's bars must carry a `time`",
                        m.name, i));
      axis.times.push_back(entries.front().atom.time->ms);
    }
    // Writing j + 1 < size avoids size - 1, which would wrap around for a member without bars.
    // Equal times fail too: 1000, 2000, 2000 stops at j = 1 and reports index 2. Members with no
    // bars or one bar pass.
    for (std::size_t j = 0; j + 1 < axis.times.size(); ++j)
      if (axis.times[j] >= axis.times[j + 1])
        return fail(
            fmt::format("pooled panel: member `{}` is not strictly ascending in time at index {} ({} then "
                        "{}) \u2014 a member's bars must be ordered and de-duplicated before pooling",
                        m.name, j + 1, axis.times[j], axis.times[j + 1]));
    out.push_back(std::move(axis));
  }
  return out;
}

// Looks for the pooled prefix alone, so a message that begins with "walkforward: " still gets this
// one in front.
std::string pooled_message(std::string message) {
  constexpr std::string_view kPrefix = "pooled walkforward: ";
  if (message.rfind(kPrefix, 0) == 0) return message;
  return std::string(kPrefix) + message;
}

}  // namespace walkforward_run_detail

kavora::research::ParamMap member_params(const kavora::research::ParamMap& params,
                                         std::span<const WalkForwardMember> members,
                                         const std::optional<std::string>& panel_axis, std::size_t member) {
  if (member >= members.size()) stop("pooled walkforward: member index out of range");
  // Works on a copy because the same grid point is used for the other members. The member's value
  // replaces one the grid already holds: with panel_axis "period" and a member value of 20, {fast:
  // 5, period: 10} becomes {fast: 5, period: 20}.
  kavora::research::ParamMap out = params;
  if (panel_axis) out.insert_or_assign(*panel_axis, members[member].value);
  return out;
}

bind::Ref run_panel_walkforward(std::vector<kavora::research::Subgrid> subgrids, const SweepInputs& in,
                                std::span<const WalkForwardMember> members,
                                const std::optional<std::string>& panel_axis,
                                kavora::research::panel::PanelWalkForwardRequest request) {
  using namespace walkforward_run_detail;
  // Checks the times before any grid point runs, so unordered bars fail at once. On this path the
  // bars come from `members`; in.bars is not read.
  auto axes = member_axes(members);
  if (!axes) throw errors::spec_failure(pooled_message(std::move(axes).error()));
  interrupts::SweepInterrupt& interrupt = *in.interrupt;
  request.cancel = &interrupt.cancel_flag();
  // The pooled engine reports a structured error, not text, so the filler has that type and the
  // message is rendered at the end.
  Result<kavora::research::panel::PanelWalkForward, kavora::spec::Error> result =
      Err<kavora::spec::Error>{kavora::spec::Error("")};
  try {
    result = errors::stop_as_spec_error(
        [&] {
          return interrupts::run_watched(interrupt, [&] {
            std::vector<market::SchemaPtr> schemas;
            schemas.reserve(members.size());
            // One schema per member, at the member's index, because members may carry different
            // ones. The vector is complete before the engine starts and is then just read, so
            // callbacks can share it.
            for (const auto& m : members) schemas.push_back(kavora::spec::schema_from_snapshots(m.bars));
            // The axes are moved out, which is sound because this body runs once per call. Their
            // order ties the engine's member index m to members[m] and schemas[m].
            return kavora::research::panel::panel_walkforward(
                subgrids, std::move(*axes), request,
                [&](const kavora::research::ParamMap& p, std::size_t m) {
                  return readiness_over(in, members[m].bars, schemas[m], member_params(p, members, panel_axis, m));
                },
                [&](const kavora::research::ParamMap& p, std::size_t m) {
                  return run_over(in, members[m].bars, member_params(p, members, panel_axis, m));
                },
                [&](std::size_t m, std::uint64_t bar, const market::Symbol& symbol, double units) {
                  // `bar` indexes this member's own bars, not the shared clock.
                  return boundary_fill(in, members[m].bars, bar, symbol, units);
                });
          });
        },
        pooled_message);
  } catch (...) {
    interrupt.raise_over(0);  // a stored Ctrl-C replaces any failure
    throw;
  }
  // As in the single-stream form, a stored interrupt is raised before an "interrupted" error can
  // become a SpecError.
  interrupt.raise_over(0);
  if (!result) throw errors::spec_failure(pooled_message(result.error().render()));
  return panel_walkforward_to_py(std::move(*result));
}

}  // namespace kavora::py::research
