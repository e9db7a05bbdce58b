#pragma once
// The Python class MonteCarloConfig: the settings of a Monte Carlo pass
// over an evaluated run, checked when built and never changed afterwards.
#include <cstdint>
#include <string>
#include <vector>

#include "bind/box.hpp"
#include "research/montecarlo/montecarlo.hpp"
#include "util/json.hpp"

namespace kavora::py::spec {

struct MonteCarloSettings {
  enum class Scheme : std::uint8_t { Iid, MovingBlock, Stationary };
  std::uint64_t permutations = 1000;
  Scheme scheme = Scheme::Stationary;
  std::uint64_t block = 1;   // the moving-block length
  double mean_block = 10.0;  // the stationary scheme's mean block length
  std::uint64_t seed = 0;
  double ci_level = 0.95;
  bool null_rerun = true;
  std::vector<std::string> metrics;  // empty: the default headline set
};

PyTypeObject* montecarlo_config_type();
inline bool is_montecarlo_config(PyObject* o) { return bind::is_instance(o, montecarlo_config_type()); }
inline const MonteCarloSettings& montecarlo_settings(PyObject* o) { return bind::value_of<MonteCarloSettings>(o); }

// The engine's settings of a pass: every field copied, the name list too.
kavora::research::MonteCarloConfig engine_config(const MonteCarloSettings& s);

// The Monte Carlo step of `evaluate`: the re-runs are frictionless (costs
// read from "{}"), start from the observed report's initial equity at
// leverage 1, and use the run's metric settings; the interpreter lock is
// released around the pass. Stores the section in `metrics` and returns the
// samples; a failed pass raises SpecError.
kavora::research::McSamples evaluate_montecarlo(const kavora::spec::StrategySpec& doc,
                                                std::span<const snapshot::Snapshot> bars,
                                                const backtest::RunReport& report,
                                                const kavora::spec::MetricSettings& settings,
                                                const kavora::research::MonteCarloConfig& config,
                                                kavora::spec::Metrics& metrics);

// {"metric_names": [...], "sets": [{"estimator": ..., "rows": [[...], ...]}, ...]},
// an absent or non-finite value as null.
Json mc_samples_to_json(const kavora::research::McSamples& samples);

// The samples under "samples" of the document's "montecarlo" object, when
// it has one.
void attach_samples(Json& document, const kavora::research::McSamples& samples);

}  // namespace kavora::py::spec
