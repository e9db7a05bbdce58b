#pragma once
// Ordering of return series that may hold NaN. The order is ascending with a
// NaN equal to every value; that is no strict weak order, so std::sort and
// std::nth_element are off limits (undefined behaviour) unless the values
// are checked free of NaN first. These routines stay inside their range
// whatever the input, and match a full ascending sort exactly on NaN-free
// input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kavora::metrics {

// Stable ascending merge sort, NaN equal to every value.
void stable_sort_nan_equal(std::span<double> values);
std::vector<double> sorted_copy(std::span<const double> values);

// True when some value is NaN: such a series has no order statistics.
bool holds_nan(std::span<const double> values);

// The values of ranks [first, first + count) of the stable ascending sort of
// NaN-free values (count >= 1, first + count <= size), in ascending order and
// bit for bit: a -0.0 and a 0.0 keep their input order, as in the sort. The
// input is unchanged. Selects instead of sorting: a sample of the input
// brackets the ranks, one pass gathers the values between the brackets, and
// only those are ordered.
std::vector<double> sorted_ranks(std::span<const double> values, std::size_t first, std::size_t count);

// interpolate_sorted at pos over the sorted form of NaN-free values
// (non-empty), reading only its two neighbours.
double interpolate_ranks(std::span<const double> values, double pos);

// Interpolation at position pos in sorted s (non-empty): i = floor(pos) as an
// index (negative or NaN gives 0) capped at n - 1, f = pos - i,
// j = min(i + 1, n - 1), value s[j] * f + s[i] * (1 - f).
double interpolate_sorted(std::span<const double> s, double pos);

// Several order statistics in one pass of in-place selection. `ranks` are
// distinct and ascending; `offset` is the rank of values[0]. Appends
// (rank, value) for each rank, middle first, then the left half, then the
// right half. A rank outside the list stops.
void select_each(std::span<double> values, std::span<const std::uint64_t> ranks, std::uint64_t offset,
                 std::vector<std::pair<std::uint64_t, double>>& out);

}  // namespace kavora::metrics
