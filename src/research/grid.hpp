#pragma once
// Parameter grids: the range notation LO..HI[:STEP], the split of a merged
// parameter map into fixed values and swept axes, the expansion of the axes
// into combinations (last axis fastest), and the sweep's parameter columns,
// labels and row cells.
//
// A grid point is addressed by (subgrid index, combination index); with the
// subgrid's strides, combination index = sum over axes of coordinate x stride.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "spec/error.hpp"
#include "spec/params/params.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::research {

__extension__ typedef unsigned __int128 Count128;

// Parameter name -> value, iterated in byte order of the names.
using ParamMap = spec::params::ParamMap;

// Values one range may expand to, and grid points one subgrid (and one
// search) may hold.
inline constexpr std::uint64_t kAxisLimit = 1'000'000;
inline constexpr std::uint64_t kGridLimit = 1'000'000;

// One swept parameter: a non-empty list of distinct values, in written order
// for a list and ascending for a range.
struct Axis {
  std::string name;
  std::vector<Json> values;
};

// One value per axis, in axis order.
using Combo = std::vector<Json>;

// One block of a grid.
struct Subgrid {
  ParamMap fixed;             // every merged parameter that is not an axis
  std::vector<Axis> axes;     // sorted by name, byte-wise
  std::vector<Combo> combos;  // the cartesian product, last axis fastest; one empty combo without axes

  // One stride per axis: the last axis 1, axis i the stride of i + 1 times
  // the length of i + 1. Coordinate i of combination k = (k / stride(i)) mod
  // length(i).
  std::vector<std::uint64_t> strides() const;
};

// The range notation. Not a range (no `..`, an empty bound, a bound that is
// no number): nullopt. A range: its values (JSON integers when both bounds
// and the step read as 64-bit integers, JSON floats rounded to the decimals
// the lower bound and the step are written with otherwise). An error when
// the bounds read as numbers but the range is malformed (it runs backwards,
// its step is not above zero, is no number or is fractional between
// whole-number bounds, or a bound is not finite), when it holds more than
// kAxisLimit values (refused from the count alone, before any value is made)
// or when a float step is too small to move the value.
Result<std::optional<std::vector<Json>>> parse_range(std::string_view text);

// The axis-limit test of parse_range: the refusal when `count` exceeds
// kAxisLimit, nothing otherwise.
std::optional<std::string> range_count_error(Count128 count, std::string_view text);

// A merged map split into its fixed values and its axes (sorted by name).
// A range string or a non-empty array is an axis; a refused range comes back
// as "--grid axis `NAME`" over the range's refusal.
struct SplitAxes {
  ParamMap fixed;
  std::vector<Axis> axes;
};
Result<SplitAxes, spec::Error> split_axes(const ParamMap& merged);

// The number of grid points the axes combine to, saturating at the largest
// 128-bit value; and the exact product as decimal text.
Count128 grid_points(std::span<const Axis> axes);
std::string grid_points_text(std::span<const Axis> axes);

// The combinations of the axes, last axis fastest, the list sized up front.
// Axes combining to more than kGridLimit points are refused before any
// combination is made.
Result<std::vector<Combo>> cartesian(std::span<const Axis> axes);

// split_axes then cartesian: the subgrid of one merged grid entry. The
// refusal of cartesian is a plain error (no context).
Result<Subgrid, spec::Error> make_subgrid(const ParamMap& merged);

// The parameter map of one grid point: `fixed` with each axis name bound to
// the combination's value at its position. A combination shorter than the
// axis list stops.
ParamMap combine_params(const ParamMap& fixed, std::span<const Axis> axes, std::span<const Json> combo);

// True for a non-empty array and for a string that parse_range expands to
// values; false for everything else (an empty array, a range refused for its
// size, a string that is not a range).
bool is_axis_value(const Json& value);

// Refuses base parameters that are axis-shaped, naming them all in byte order.
Status reject_axes_in_params(const ParamMap& params);

// The sweep's parameter columns: every axis name, and every fixed name that
// does not hold one equal value in all subgrids; sorted, de-duplicated.
std::vector<std::string> compute_union_columns(std::span<const Subgrid> subgrids);

// Display text of a value: null empty, booleans and numbers as JSON, a string
// without quotes, arrays and objects as compact JSON.
std::string format_value(const Json& value);

// "SLOW=30, FAST(10)": the subgrid's column-relevant fixed values, then its
// axes with their lengths; "(baseline)" when there is neither.
std::string subgrid_label(const Subgrid& subgrid, std::span<const std::string> columns);

// Row cells of one grid point over the columns: the combination's value for
// an axis, else the fixed value, else absent.
std::vector<std::optional<Json>> project_row(const Subgrid& subgrid, std::span<const Json> combo,
                                             std::span<const std::string> columns);

// Decimal text of a 128-bit count.
std::string count128_text(Count128 n);

}  // namespace kavora::research
