#pragma once
// The parameter lattice of a grid: per-axis neighbourhoods in grid steps,
// the smoothing of ranking keys over them, and the plateau of the smoothed
// keys. Neighbourhoods never cross subgrids and run only along swept numeric
// axes; a neighbour lies within the kernel's reach on every swept axis at
// once and weighs the product of its per-axis weights.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "research/grid.hpp"
#include "research/smoothing.hpp"
#include "util/result.hpp"

namespace kavora::research {

struct AxisNeighbour {
  std::size_t index = 0;  // value index in the axis's listing order
  double weight = 0.0;

  friend bool operator==(const AxisNeighbour&, const AxisNeighbour&) = default;
};

// The neighbourhood structure of one swept numeric axis.
struct AxisGeometry {
  // One list per value, in listing order; each holds the value itself
  // (weight 1) and its neighbours, in ascending order of their coordinates.
  std::vector<std::vector<AxisNeighbour>> neighbours;
  // Each value's position in grid steps, in listing order.
  std::vector<double> positions;
  AxisScale scale = AxisScale::Linear;  // the scale used: given, or detected
};

// The geometry of a swept numeric axis under the kernel's reach. Without a
// scale, `log` is detected when the logarithms are much more even than the
// values (1, 2, 4, 8, 16), `linear` otherwise. Positions are ranks when the
// coordinates are evenly spaced, else coordinate / median gap. Fails for a
// `log` scale over a value <= 0.
Result<AxisGeometry> axis_geometry(const Axis& axis, const Smoothing& smoothing, std::optional<AxisScale> scale);

// Every (axis name, scale used) of the swept numeric axes, sorted by name
// then scale (linear, log, index), without repeats.
Result<std::vector<std::pair<std::string, AxisScale>>> resolved_axis_scales(std::span<const Subgrid> subgrids,
                                                                            const Smoothing& smoothing);

// The grid points of all subgrids.
std::size_t total_points(std::span<const Subgrid> subgrids);

// The smoothed key and support of every grid point, in plan order (subgrid
// by subgrid, then combination index). `keys` is in plan order too; an
// absent or NaN key is undefined. Fails when the key count does not match
// the plan, when the grid has no lattice (check_smoothable), for an axis
// geometry's refusal, and when the minimum support discards every point.
Result<std::vector<SmoothedKey>> smooth_keys(std::span<const Subgrid> subgrids,
                                             std::span<const std::optional<double>> keys, const Smoothing& smoothing);

// The size of the largest connected block of grid points whose smoothed key
// lies within band x |best| of the best one (adjacent: one lattice step along
// one swept numeric axis; `index`-pinned axes step in listing order, the
// others in value order). 0 without a defined key. The smoothed list must
// be in plan order, one entry per grid point.
std::uint64_t plateau_size(std::span<const Subgrid> subgrids, std::span<const SmoothedKey> smoothed,
                           bool lower_is_better, const SmoothScales& scales, double band);

}  // namespace kavora::research
