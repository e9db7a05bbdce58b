// resample_indices and resample_index_matrix: one generator per call,
// seeded from `seed`, every row drawn before any Python object is made.
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "metrics/metrics_module.hpp"
#include "montecarlo/chacha8.hpp"
#include "montecarlo/resample_module.hpp"
#include "util/sat.hpp"

namespace kavora::py::pymontecarlo {

using bind::Ref;
namespace mc = kavora::montecarlo;

mc::ResampleScheme scheme_named(std::string_view name, double block) {
  if (name == "iid") return mc::Iid{};
  if (name == "moving-block" || name == "moving_block") {
    // The comparison is written so that everything not above 1, NaN included, takes the fallback:
    // 0.3 gives 1, and 2.9 stays 2.9 here and is truncated to 2 by the cast.
    const double b = block > 1.0 ? block : 1.0;  // NaN gives 1
    return mc::MovingBlock{sat_cast<std::uint64_t>(b)};
  }
  if (name == "stationary") return mc::Stationary{block};
  // This throws, which is why the function has no return after it.
  bind::raise_value_error(fmt::format("unknown scheme `{}` (expected iid | moving-block | stationary)", name));
}

namespace resample_detail {

struct Drawing {
  mc::ResampleScheme scheme;
  std::uint64_t seed = 0;
};

// scheme, block and seed from a[first..first+2], defaults where omitted;
// the scheme name is read once all three are converted.
Drawing drawing_of(PyObject* const* a) {
  // A null slot means the argument was omitted.
  const std::string_view name = a[0] ? bind::to_str(a[0], "scheme") : std::string_view("stationary");
  const double block = a[1] ? bind::to_f64(a[1], "block") : 10.0;
  // The default is a fixed 0, so two calls without a seed draw the same indices.
  const std::uint64_t seed = a[2] ? bind::to_u64(a[2], "seed") : 0;
  return {scheme_named(name, block), seed};
}

// Refuses, before anything is drawn, a request whose indices could not be held.
void check_fits(std::uint64_t n, std::uint64_t rows) {
  const std::uint64_t cap = std::vector<std::uint64_t>().max_size();
  // Divides instead of multiplying because n * rows can wrap: with both at 2^33 the 64-bit product
  // is 0 and would pass. The test for zero rows guards the division.
  const bool too_many = rows != 0 && n > cap / rows;
  // Both counts are checked alone as well, since they become Python list lengths, and with zero
  // rows the product test lets any n through.
  if (too_many || n > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max()) ||
      rows > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max()))
    throw std::bad_alloc();
}

constexpr bind::Params<4> kOne{"resample_indices", {"n", "scheme", "block", "seed"}, 1, 1};

Ref resample_indices(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kOne.fast(args, nargs, kwnames);
  const std::uint64_t n = bind::to_u64(a[0], "n");
  // Skips `n`, so that drawing_of finds scheme, block and seed at 0, 1 and 2. The three names must
  // stay adjacent and in that order in kOne.
  const Drawing d = drawing_of(a.v.data() + 1);
  check_fits(n, 1);
  auto rng = mc::ChaCha8::from_seed(d.seed);
  return bind::uint_list(mc::resample_indices(n, d.scheme, rng));
}

constexpr bind::Params<5> kMatrix{"resample_index_matrix", {"n", "permutations", "scheme", "block", "seed"}, 2, 2};

Ref resample_index_matrix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kMatrix.fast(args, nargs, kwnames);
  const std::uint64_t n = bind::to_u64(a[0], "n");
  const std::uint64_t rows = bind::to_u64(a[1], "permutations");
  const Drawing d = drawing_of(a.v.data() + 2);
  // Must come before the reserve below, whose n * rows is only known not to wrap once this has
  // passed.
  check_fits(n, rows);
  std::vector<std::uint64_t> all;
  all.reserve(static_cast<std::size_t>(n * rows));
  // Seeded once, outside the loop, so each row continues the stream. Seeding inside it would make
  // all rows equal.
  auto rng = mc::ChaCha8::from_seed(d.seed);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const auto row = mc::resample_indices(n, d.scheme, rng);
    all.insert(all.end(), row.begin(), row.end());
  }
  Ref out = bind::new_list(static_cast<Py_ssize_t>(rows));
  // Row r is the slice of n values starting at r * n: with n = 3, row 1 is values 3 to 5. With n =
  // 0 each row is an empty list.
  const std::span<const std::uint64_t> flat(all);
  for (std::uint64_t r = 0; r < rows; ++r)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(r), bind::uint_list(flat.subspan(r * n, n)));
  return out;
}

PyMethodDef functions[] = {
    bind::fast_method<resample_indices>(
        "resample_indices",
        "resample_indices(n, *, scheme=\"stationary\", block=10.0, seed=0)\n--\n\nOne same-length resampling index "
        "sequence into `0..n` under `scheme`.\n\n`scheme` is \"iid\", \"moving-block\" (blocks of `block` bars) or "
        "\"stationary\" (mean block\nlength `block`); `seed` seeds the ChaCha8 stream the indices are drawn from."),
    bind::fast_method<resample_index_matrix>(
        "resample_index_matrix",
        "resample_index_matrix(n, permutations, *, scheme=\"stationary\", block=10.0, seed=0)\n--\n\n`permutations` "
        "same-length resampling index sequences into `0..n`, drawn in\norder from a single stream seeded by `seed`. "
        "Row 0 equals `resample_indices` with the\nsame arguments, and the first rows never depend on how many are "
        "asked for."),
};

}  // namespace resample_detail

void register_montecarlo_module(PyObject* module) {
  // The count is passed along, so the array carries no terminating entry.
  pymetrics::add_functions(module, resample_detail::functions, std::size(resample_detail::functions));
}

}  // namespace kavora::py::pymontecarlo
