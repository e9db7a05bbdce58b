#include "research/grid_arg.hpp"

#include <fmt/format.h>

#include "bind/error.hpp"
#include "spec/json_bridge.hpp"

namespace kavora::py::research {

namespace grid_arg_detail {

using kavora::research::Count128;
using kavora::research::kGridLimit;

std::string over_cap(Count128 total) {
  return fmt::format("`grid` holds {} grid points in all, over the {} a search may hold",
                     kavora::research::count128_text(total), kGridLimit);
}

}  // namespace grid_arg_detail

std::vector<kavora::research::Subgrid> build_subgrids(const kavora::research::ParamMap& base, PyObject* grid) {
  using namespace grid_arg_detail;
  if (!PyList_Check(grid)) bind::raise_type_error("`grid` must be a list of dicts (each dict maps NAME -> value)");
  const Py_ssize_t length = PyList_GET_SIZE(grid);
  if (length == 0) bind::raise_value_error("`grid` must contain at least one subgrid");
  std::vector<kavora::research::Subgrid> out;
  Count128 total = 0;
  for (Py_ssize_t i = 0; i < length && i < PyList_GET_SIZE(grid); ++i) {
    // Held for the item's whole conversion: a hook may drop it from the list.
    const bind::Ref item = bind::Ref::borrow(PyList_GET_ITEM(grid, i));
    if (!PyDict_Check(item.get())) bind::raise_type_error(fmt::format("`grid[{}]` must be a dict", i));
    // The items taken at once: a hook may change the dict while its values convert.
    const bind::Ref items = bind::check(PyDict_Items(item.get()));
    kavora::research::ParamMap merged = base;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(items.get()); ++j) {
      PyObject* pair = PyList_GET_ITEM(items.get(), j);
      PyObject* key = PyTuple_GET_ITEM(pair, 0);
      if (!PyUnicode_Check(key)) bind::raise_type_error(fmt::format("`grid[{}]` keys must be strings", i));
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &size);
      if (text == nullptr) bind::throw_error_set();
      Json value = spec::py_to_json(PyTuple_GET_ITEM(pair, 1));
      merged.insert_or_assign(std::string(text, static_cast<std::size_t>(size)), std::move(value));
    }
    auto split = kavora::research::split_axes(merged);
    // The whole chain: a refused range says why under the axis it names.
    if (!split) bind::raise_value_error(fmt::format("--grid #{}: {}", i + 1, split.error().render()));
    const Count128 points = kavora::research::grid_points(split->axes);
    if (points <= kGridLimit && total + points > kGridLimit) bind::raise_value_error(over_cap(total + points));
    auto combos = kavora::research::cartesian(split->axes);  // refuses a subgrid over the cap by itself
    if (!combos) bind::raise_value_error(fmt::format("--grid #{}: {}", i + 1, combos.error()));
    total += points;
    out.push_back(kavora::research::Subgrid{std::move(split->fixed), std::move(split->axes), std::move(*combos)});
  }
  return out;
}

}  // namespace kavora::py::research
