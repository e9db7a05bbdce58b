#include "research/walkforward_run.hpp"

#include "errors/exceptions.hpp"
#include "interrupts/interrupts.hpp"
#include "research/walkforward_result.hpp"
#include "spec/eval/eval.hpp"
#include "spec/params/params.hpp"
#include "spec/shape/shape.hpp"

namespace kavora::py::research {

namespace walkforward_run_detail {

Result<kavora::spec::StrategySpec> point_document(const SweepInputs& in, const kavora::research::ParamMap& params) {
  auto substituted = kavora::spec::params::substitute(*in.tree, params);
  if (!substituted) return fail(substituted.error().render());
  return kavora::spec::spec_from_value(*substituted, in.kind);
}

}  // namespace walkforward_run_detail

Result<std::uint64_t> point_readiness(const SweepInputs& in, const kavora::research::ParamMap& params) {
  auto doc = walkforward_run_detail::point_document(in, params);
  if (!doc) return fail(std::move(doc).error());
  auto built = doc->try_build(kavora::spec::schema_from_snapshots(in.bars), std::nullopt, in.context.initial_equity);
  if (!built) return fail(kavora::spec::build_error(std::move(built).error()));
  if (in.kind == "multi" || in.kind == "basket") {
    static const snapshot::Snapshot kNoBar{};
    (*built)->update(in.bars.empty() ? kNoBar : in.bars.front());
  }
  return static_cast<std::uint64_t>((*built)->stable_bars());
}

Result<backtest::RunReport> point_run(const SweepInputs& in, const kavora::research::ParamMap& params) {
  if (in.interrupt != nullptr && in.interrupt->cancelled()) return fail("interrupted");
  auto doc = walkforward_run_detail::point_document(in, params);
  if (!doc) return fail(std::move(doc).error());
  auto report = kavora::spec::measured_report_any(*doc, in.bars, in.context);
  if (!report) return fail(kavora::spec::build_error(std::move(report).error()));
  return report;
}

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

std::string walkforward_message(std::string message) {
  constexpr std::string_view kPrefix = "walkforward: ";
  if (message.rfind(kPrefix, 0) == 0) return message;
  return std::string(kPrefix) + message;
}

bind::Ref run_walkforward(std::vector<kavora::research::Subgrid> subgrids, const SweepInputs& in,
                          const kavora::research::WalkForwardRequest& request) {
  interrupts::SweepInterrupt& interrupt = *in.interrupt;
  Result<kavora::research::WalkForwardResult> result = fail("");
  try {
    result = interrupts::run_watched(interrupt, [&] {
      return kavora::research::walkforward(
          subgrids, request, [&in](const kavora::research::ParamMap& p) { return point_readiness(in, p); },
          [&in](const kavora::research::ParamMap& p) { return point_run(in, p); });
    });
  } catch (...) {
    interrupt.raise_over(0);  // a stored Ctrl-C replaces any failure
    throw;
  }
  interrupt.raise_over(0);
  if (!result) throw errors::spec_failure(walkforward_message(std::move(result).error()));
  return walkforward_to_py(std::move(*result));
}

}  // namespace kavora::py::research
