#pragma once
// The `grid=` argument of optimize: a list of dicts, each laid over the
// fixed `params=` values and split into its fixed values and swept axes.
#include <vector>

#include "bind/ref.hpp"
#include "research/grid.hpp"

namespace kavora::py::research {

// The subgrids of `grid` over `base` (already free of axis-shaped values),
// in list order. TypeError for a grid that is not a list, an item that is
// not a dict or a key that is not a str; ValueError for an empty list, an
// axis split_axes refuses ("--grid #N: ..."), and subgrids that together
// hold more grid points than a search may. The list is read by index, so
// a conversion hook that changes it while it is read cannot break the walk.
std::vector<kavora::research::Subgrid> build_subgrids(const kavora::research::ParamMap& base, PyObject* grid);

}  // namespace kavora::py::research
