// Private hooks of kavora._testing over the statistics engine: bootstrap
// index sequences from a seed.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "bind/gil.hpp"
#include "montecarlo/resample.hpp"
#include "testing/hooks.hpp"
#include "util/sat.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace {

// "iid", "moving-block" / "moving_block" (block max(block, 1) truncated,
// NaN as 1) or "stationary" (mean block as given).
montecarlo::ResampleScheme scheme_of(std::string_view name, double block) {
  if (name == "iid") return montecarlo::Iid{};
  if (name == "moving-block" || name == "moving_block") {
    const double b = block > 1.0 ? block : 1.0;  // NaN gives 1
    return montecarlo::MovingBlock{sat_cast<std::uint64_t>(b)};
  }
  if (name == "stationary") return montecarlo::Stationary{block};
  bind::raise_value_error(fmt::format("unknown scheme `{}` (expected iid | moving-block | stationary)", name));
}

constexpr bind::Params<4> kResample{"resample_indices", {"n", "scheme", "block", "seed"}, 4};

// resample_indices(n, scheme, block, seed) -> list of int
Ref resample_indices(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kResample.fast(args, nargs, kwnames);
  const std::uint64_t n = bind::to_u64(a[0], "n");
  const auto scheme = scheme_of(bind::to_str(a[1], "scheme"), bind::to_f64(a[2], "block"));
  const std::uint64_t seed = bind::to_u64(a[3], "seed");
  // A list of n Python ints must fit: refuse what cannot be allocated first.
  if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX / 64)) throw std::bad_alloc();
  std::vector<std::uint64_t> seq;
  {
    bind::GilRelease unlocked;
    auto rng = montecarlo::ChaCha8::from_seed(seed);
    seq = montecarlo::resample_indices(n, scheme, rng);
  }
  Ref out = bind::new_list(static_cast<Py_ssize_t>(seq.size()));
  for (std::size_t i = 0; i < seq.size(); ++i) bind::list_set(out.get(), static_cast<Py_ssize_t>(i), bind::py_uint(seq[i]));
  return out;
}

PyMethodDef functions[] = {
    bind::fast_method<resample_indices>("resample_indices", "resample_indices(n, scheme, block, seed)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void fill_metrics_hooks(PyObject* module) { add_hooks(module, functions); }

}  // namespace kavora::py::testing
