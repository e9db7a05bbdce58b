#pragma once
// The Python class MonteCarloConfig: the settings of a Monte Carlo pass
// over an evaluated run, checked when built and never changed afterwards.
#include <cstdint>
#include <string>
#include <vector>

#include "bind/box.hpp"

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

}  // namespace kavora::py::spec
