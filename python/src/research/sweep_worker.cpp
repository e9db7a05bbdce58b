#include "research/sweep_worker.hpp"

#include "spec/metrics/from_report.hpp"
#include "spec/metrics/windows.hpp"
#include "spec/params/params.hpp"
#include "spec/shape/shape.hpp"

namespace kavora::py::research {

Result<kavora::research::Evaluation> evaluate_point(const SweepInputs& in, const kavora::research::ParamMap& params) {
  using kavora::research::Evaluation;
  if (in.interrupt != nullptr && in.interrupt->cancelled()) return fail("interrupted");
  auto substituted = kavora::spec::params::substitute(*in.tree, params);
  if (!substituted) return fail(substituted.error().render());
  auto doc = kavora::spec::spec_from_value(*substituted, in.kind);
  if (!doc) return fail(std::move(doc).error());
  // The report lives only until its metrics exist.
  auto report = kavora::spec::measured_report_any(*doc, in.bars, in.context);
  if (!report) return fail(kavora::spec::build_error(std::move(report).error()));
  const kavora::spec::MetricSettings settings = in.context.metric_settings();
  if (in.windowed) return Evaluation{Evaluation::Windowed{kavora::spec::windowed_from_report(*report, *in.windowed, settings)}};
  return Evaluation{Evaluation::Single{kavora::spec::from_report(*report, settings)}};
}

Result<kavora::research::Sweep> run_sweep_worker(std::vector<kavora::research::Subgrid> subgrids,
                                                 const SweepInputs& in,
                                                 const kavora::research::SweepRequest& request) {
  return kavora::research::optimize(std::move(subgrids), request,
                                    [&in](const kavora::research::ParamMap& params) { return evaluate_point(in, params); });
}

}  // namespace kavora::py::research
