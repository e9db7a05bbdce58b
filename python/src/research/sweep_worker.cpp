#include "research/sweep_worker.hpp"

#include <oneapi/tbb/blocked_range.h>

#include "spec/metrics/from_report.hpp"
#include "spec/metrics/windows.hpp"
#include "spec/params/params.hpp"
#include "spec/shape/shape.hpp"
#include "util/scheduler.hpp"

namespace kavora::py::research {
namespace {

Result<kavora::spec::StrategySpec> read_point(const SweepInputs& in, const kavora::research::ParamMap& params) {
  auto substituted = kavora::spec::params::substitute(*in.tree, params);
  if (!substituted) return fail(substituted.error().render());
  return kavora::spec::spec_from_value(*substituted, in.kind);
}

// A pooled point. Its members run on the pool of the thread that evaluates
// it: the sweep's own pool for every point but the first.
Result<kavora::research::Evaluation> evaluate_pooled(const SweepInputs& in, const kavora::research::ParamMap& params) {
  using kavora::research::Evaluation;
  kavora::spec::EvalContext context = in.context;
  context.windowed = in.windowed.value_or(0);
  if (!in.panel_axis) {
    auto doc = read_point(in, params);
    if (!doc) return fail(std::move(doc).error());
    auto members = kavora::spec::evaluate_panel_any(*doc, in.members, context);
    if (!members) return fail(kavora::spec::build_error(std::move(members).error()));
    return Evaluation{Evaluation::Panel{std::move(*members)}};
  }
  // Each member reads its own document, with its axis value in place of any
  // grid or fixed value of that name; the first member in panel order that
  // fails is the point's failure.
  const std::size_t n = in.members.size();
  std::vector<std::optional<Result<std::vector<kavora::spec::PanelMetrics>>>> results(n);
  kavora::scheduler::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      kavora::research::ParamMap own = params;
      own.insert_or_assign(*in.panel_axis, in.axis_values[i]);
      auto doc = read_point(in, own);
      if (!doc) {
        results[i].emplace(fail(std::move(doc).error()));
        continue;
      }
      auto member = kavora::spec::evaluate_panel_any(*doc, in.members.subspan(i, 1), context);
      if (!member) member = fail(kavora::spec::build_error(std::move(member).error()));
      results[i].emplace(std::move(member));
    }
  });
  Evaluation::Panel out;
  out.members.reserve(n);
  for (auto& r : results) {
    if (!*r) return fail(std::move(*r).error());
    out.members.push_back(std::move((**r).front()));
  }
  return Evaluation{std::move(out)};
}

}  // namespace

Result<kavora::research::Evaluation> evaluate_point(const SweepInputs& in, const kavora::research::ParamMap& params) {
  using kavora::research::Evaluation;
  if (in.interrupt != nullptr && in.interrupt->cancelled()) return fail("interrupted");
  if (!in.members.empty()) return evaluate_pooled(in, params);
  auto doc = read_point(in, params);
  if (!doc) return fail(std::move(doc).error());
  // The report lives only until its metrics exist.
  auto run = kavora::spec::measured_run_any(*doc, in.bars, in.context);
  if (!run) return fail(kavora::spec::build_error(std::move(run).error()));
  const kavora::spec::MetricSettings settings = in.context.metric_settings();
  if (in.windowed)
    return Evaluation{Evaluation::Windowed{kavora::spec::windowed_from_report(run->report, *in.windowed, settings)}};
  return Evaluation{Evaluation::Single{run->metrics(settings)}};
}

Result<kavora::research::Sweep> run_sweep_worker(std::vector<kavora::research::Subgrid> subgrids, const SweepInputs& in,
                                                 const kavora::research::SweepRequest& request) {
  return kavora::research::optimize(std::move(subgrids), request, [&in](const kavora::research::ParamMap& params) {
    return evaluate_point(in, params);
  });
}

}  // namespace kavora::py::research
