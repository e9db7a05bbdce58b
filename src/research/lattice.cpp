/*
 * Measures how ranking keys behave across a parameter grid: each key becomes a kernel-weighted
 * mean over nearby grid points, and the largest connected block of near-best smoothed keys can
 * then be counted. smooth_keys takes one neighbour list per swept axis from axis_geometry and
 * combines them, while plateau_size walks single lattice steps over keys already smoothed. Keys,
 * smoothed keys and combos share one flat order, subgrid after subgrid, so a running base has to
 * grow by the subgrid's size on every path through a loop. Within a subgrid, strides turn a combo
 * index into value indices and back.
 */
#include "research/lattice.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

#include "util/stop.hpp"
#include "util/text.hpp"

namespace kavora::research {
namespace {

constexpr double kLatticeNaN = std::numeric_limits<double>::quiet_NaN();

// The result keeps listing order, so an index into it is also the value index that strides and
// neighbour lists use. The axis must already have passed the numeric test, because a non-number
// stops the program instead of returning an error.
std::vector<double> axis_numbers(const Axis& axis) {
  std::vector<double> out;
  out.reserve(axis.values.size());
  for (const auto& v : axis.values) {
    if (!v.is_number()) stop("axis_is_numeric guarantees every value is a JSON number");
    out.push_back(v.get<double>());
  }
  return out;
}

// Population coefficient of variation of the gaps between sorted values;
// nullopt when their mean is zero or not finite.
std::optional<double> gap_variation(const std::vector<double>& sorted) {
  // The subtraction is unsigned and needs a non-empty input; detect_scale calls this only with
  // three values or more.
  const std::size_t n = sorted.size() - 1;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += sorted[i + 1] - sorted[i];
  const double mean = sum / static_cast<double>(n);
  // Gaps of sorted values are never negative, so a zero mean says that all values are equal, and
  // the division below would have no meaning.
  if (mean == 0.0 || !std::isfinite(mean)) return std::nullopt;
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = (sorted[i + 1] - sorted[i]) - mean;
    ss += d * d;
  }
  return std::sqrt(ss / static_cast<double>(n)) / std::fabs(mean);
}

// `log` when the axis has at least 3 positive values whose logarithms are
// spaced at least twice as evenly as the values themselves.
AxisScale detect_scale(const std::vector<double>& values) {
  // Two values leave a single gap, which is perfectly even on both scales, so three are the fewest
  // that can tell the scales apart.
  if (values.size() < 3 || !std::all_of(values.begin(), values.end(), [](double v) { return v > 0.0; }))
    return AxisScale::Linear;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const auto cv_lin = gap_variation(sorted);
  if (!cv_lin) return AxisScale::Linear;
  for (double& v : sorted) v = std::log(v);
  const auto cv_log = gap_variation(sorted);
  if (!cv_log) return AxisScale::Linear;
  // For 1, 2, 4, 8, 16 the gaps 1, 2, 4, 8 vary by about 0.71 and the log gaps by about 0, which
  // gives Log. For 1, 2, 3 the plain gaps vary by 0 and the log gaps by about 0.26, which gives
  // Linear.
  return *cv_log <= 0.5 * *cv_lin ? AxisScale::Log : AxisScale::Linear;
}

// A given scale wins over detection. Only a given `log` can fail here, since detection yields Log
// for positive values alone.
Result<AxisScale> scale_of(const Axis& axis, const std::vector<double>& values, std::optional<AxisScale> given) {
  const AxisScale scale = given ? *given : detect_scale(values);
  if (scale == AxisScale::Log && std::any_of(values.begin(), values.end(), [](double v) { return !(v > 0.0); }))
    return fail(fmt::format(
        "--smooth-scale pins axis `{}` to `log`, but it contains a non-positive value — log distance is undefined "
        "there; use `linear` or `index`",
        axis.name));
  return scale;
}

// The results are positions in g.axes, ascending, so callers can use them to look up both the axis
// and its stride.
std::vector<std::size_t> swept_axes(const Subgrid& g) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < g.axes.size(); ++i)
    if (is_swept_numeric(g.axes[i])) out.push_back(i);
  return out;
}

// Folding absent into NaN lets the smoothing loops test for an undefined key with isnan alone.
double key_value(const std::optional<double>& k) { return k ? *k : kLatticeNaN; }

}  // namespace

// Works in coordinate order throughout and goes back to listing order through order[] when it
// stores positions, lists and neighbour indices.
Result<AxisGeometry> axis_geometry(const Axis& axis, const Smoothing& smoothing, std::optional<AxisScale> scale) {
  const std::vector<double> values = axis_numbers(axis);
  auto used = scale_of(axis, values, scale);
  if (!used) return fail(std::move(used).error());
  const std::size_t n = values.size();

  std::vector<double> coord(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (*used) {
      case AxisScale::Linear: coord[i] = values[i]; break;
      case AxisScale::Log: coord[i] = std::log(values[i]); break;
      case AxisScale::Index: coord[i] = static_cast<double>(i); break;
    }
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stability keeps equal coordinates in listing order, so repeated values still get a definite
  // rank.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return coord[a] < coord[b]; });

  // Positions in grid steps, in coordinate order.
  std::vector<double> pos(n, 0.0);
  if (n >= 2) {
    std::vector<double> gaps(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) gaps[i] = coord[order[i + 1]] - coord[order[i]];
    std::vector<double> sorted_gaps = gaps;
    std::sort(sorted_gaps.begin(), sorted_gaps.end());
    const std::size_t m = sorted_gaps.size();
    // The median keeps one wide gap from stretching the step. Values 1, 2, 3, 10 have gaps 1, 1, 7
    // and a step of 1, so 10 lies seven steps from 3; the mean gap of 3 would place 1, 2 and 3
    // within a single step.
    const double step = m % 2 == 1 ? sorted_gaps[m / 2] : (sorted_gaps[m / 2 - 1] + sorted_gaps[m / 2]) / 2.0;
    // The relative tolerance absorbs rounding in decimal values and logarithms, so an evenly
    // spaced axis gets exact whole-number positions.
    const bool even =
        std::all_of(gaps.begin(), gaps.end(), [&](double g) { return std::fabs(g - step) <= std::fabs(step) * 1e-9; });
    // Ranks also serve when repeated values make the median gap 0, where dividing by the step is
    // impossible.
    for (std::size_t i = 0; i < n; ++i)
      pos[i] = !(step > 0.0) || even ? static_cast<double>(i) : coord[order[i]] / step;
  }

  AxisGeometry geo;
  geo.scale = *used;
  geo.neighbours.resize(n);
  geo.positions.resize(n);
  for (std::size_t i = 0; i < n; ++i) geo.positions[order[i]] = pos[i];
  // The slack keeps a neighbour that sits exactly at the reach from being lost to rounding in
  // coordinate / step.
  const double reach = static_cast<double>(smoothing.kernel.reach()) + 1e-9;
  // Positions never decrease along the order, so the window's lower end only moves forward and is
  // not reset for the next value.
  std::size_t lo = 0;
  for (std::size_t i = 0; i < n; ++i) {
    while (pos[i] - pos[lo] > reach) ++lo;
    auto& list = geo.neighbours[order[i]];
    for (std::size_t j = lo; j < n && pos[j] - pos[i] <= reach; ++j) {
      const double w = smoothing.kernel.weight(std::fabs(pos[j] - pos[i]));
      // Zero weights would add nothing to a mean, yet each would multiply the combinations
      // smooth_keys visits. The value's own entry has to stay, because smooth_keys reads entry 0
      // of every list without checking for an empty one.
      if (w != 0.0) list.push_back({order[j], w});
    }
  }
  return geo;
}

Result<std::vector<std::pair<std::string, AxisScale>>> resolved_axis_scales(std::span<const Subgrid> subgrids,
                                                                            const Smoothing& smoothing) {
  // Detection sees one subgrid's values at a time, so the same axis name can appear with two
  // scales; the set then keeps both pairs and drops only exact repeats.
  std::set<std::pair<std::string, AxisScale>> seen;
  for (const auto& g : subgrids) {
    for (std::size_t a : swept_axes(g)) {
      const Axis& axis = g.axes[a];
      auto scale = scale_of(axis, axis_numbers(axis), smoothing.scales.pinned(axis.name));
      if (!scale) return fail(std::move(scale).error());
      seen.emplace(axis.name, *scale);
    }
  }
  return std::vector<std::pair<std::string, AxisScale>>(seen.begin(), seen.end());
}

std::size_t total_points(std::span<const Subgrid> subgrids) {
  std::size_t n = 0;
  for (const auto& g : subgrids) n += g.combos.size();
  return n;
}

Result<std::vector<SmoothedKey>> smooth_keys(std::span<const Subgrid> subgrids,
                                             std::span<const std::optional<double>> keys, const Smoothing& smoothing) {
  const std::size_t points = total_points(subgrids);
  // The loops below index keys by base + k without a bounds check, so the lengths have to agree
  // first.
  if (keys.size() != points)
    return fail(fmt::format(
        "smooth_keys: got {} ranking keys for {} grid points — the key vector must be in `plan` order (subgrid-major, "
        "then combo order)",
        keys.size(), points));
  KAVORA_TRY(check_smoothable(subgrids));

  const double min_support = smoothing.min_support;
  std::vector<SmoothedKey> out(points);
  std::size_t base = 0;
  for (const auto& g : subgrids) {
    const std::size_t size = g.combos.size();
    // The subgrid's keys, NaN where undefined.
    std::vector<double> kv(size);
    for (std::size_t k = 0; k < size; ++k) kv[k] = key_value(keys[base + k]);

    const auto swept = swept_axes(g);
    // With no swept numeric axis there is nothing to average over: the key passes through
    // unchanged and no support is assigned. A positive minimum support therefore drops these
    // points.
    if (swept.empty()) {
      for (std::size_t k = 0; k < size; ++k)
        if (!std::isnan(kv[k]) && min_support <= 0.0) out[base + k].key = kv[k];
      base += size;
      continue;
    }

    const std::size_t m = swept.size();
    const auto all_strides = g.strides();
    std::vector<AxisGeometry> geo;
    std::vector<std::int64_t> stride(m);
    std::vector<std::size_t> len(m);
    geo.reserve(m);
    for (std::size_t a = 0; a < m; ++a) {
      const Axis& axis = g.axes[swept[a]];
      auto r = axis_geometry(axis, smoothing, smoothing.scales.pinned(axis.name));
      if (!r) return fail(std::move(r).error());
      geo.push_back(std::move(*r));
      // Signed, because a neighbour with a smaller value index needs a negative offset.
      stride[a] = static_cast<std::int64_t>(all_strides[swept[a]]);
      len[a] = axis.values.size();
    }
    // Weights multiply across axes, so the total over a complete neighbourhood is the per-axis
    // total raised to the number of swept axes: 2 per axis on two axes gives 4.
    const double full_axis = smoothing.kernel.full_weight();
    double full = 1.0;
    for (std::size_t a = 0; a < m; ++a) full *= full_axis;

    std::vector<const std::vector<AxisNeighbour>*> lists(m);
    std::vector<std::size_t> own(m), at(m);
    std::vector<double> weight(m);
    std::vector<std::int64_t> offset(m);
    for (std::size_t k = 0; k < size; ++k) {
      for (std::size_t a = 0; a < m; ++a) {
        // With strides 4 and 1 over lengths 3 and 4, k = 6 gives value indices 1 and 2. Choosing
        // index 0 on the first axis then adds (0 - 1) * 4 = -4 and lands on combo 2.
        own[a] = (k / static_cast<std::size_t>(stride[a])) % len[a];
        lists[a] = &geo[a].neighbours[own[a]];
        at[a] = 0;
      }
      // The odometer over one neighbour per swept axis, the last turning
      // fastest; weight[a] and offset[a] hold the product and the combo
      // offset of the choices on axes 0 ... a.
      std::size_t from = 0;
      double found = 0.0, sum = 0.0;
      while (true) {
        // Axes before `from` did not change since the last round, so their running products and
        // offsets still hold.
        for (std::size_t a = from; a < m; ++a) {
          const AxisNeighbour& nb = (*lists[a])[at[a]];
          const std::int64_t step =
              (static_cast<std::int64_t>(nb.index) - static_cast<std::int64_t>(own[a])) * stride[a];
          weight[a] = a == 0 ? nb.weight : weight[a - 1] * nb.weight;
          offset[a] = a == 0 ? step : offset[a - 1] + step;
        }
        const double v = kv[static_cast<std::size_t>(static_cast<std::int64_t>(k) + offset[m - 1])];
        // An undefined neighbour is left out of both sums, so the mean runs over the defined ones
        // and only the support shrinks. Weights 0.5, 1, 0.5 with keys 4, 10 and undefined give 12
        // / 1.5 = 8, and a support of 1.5 / 2 = 0.75 when the full weight is 2.
        if (!std::isnan(v)) {
          found += weight[m - 1];
          sum += weight[m - 1] * v;
        }
        // Advances the last wheel; one that has run out returns to 0 and carries into the wheel
        // before it. Reaching a = 0 means the first wheel ran out too and all combinations are
        // done, otherwise a - 1 is the wheel that moved.
        std::size_t a = m;
        while (a > 0 && ++at[a - 1] == lists[a - 1]->size()) at[--a] = 0;
        if (a == 0) break;
        from = a - 1;
      }
      SmoothedKey& sk = out[base + k];
      const double support = full > 0.0 ? found / full : 0.0;
      sk.support = support;
      // A point whose own key is undefined stays undefined however good its neighbours are. The
      // slack lets a full support that rounds to just under 1 meet a minimum of 1.
      const bool kept = !std::isnan(kv[k]) && min_support <= support + 1e-12;
      if (kept && found > 0.0) sk.key = sum / found;
    }
    base += size;
  }

  if (min_support > 0.0) {
    const bool any_input = std::any_of(keys.begin(), keys.end(), [](const auto& k) { return k && !std::isnan(*k); });
    const bool any_kept = std::any_of(out.begin(), out.end(), [](const SmoothedKey& s) { return s.key.has_value(); });
    // Input without a single defined key is not the minimum's doing, so it passes through without
    // this error.
    if (any_input && !any_kept) {
      double best = 0.0;
      bool seen = false;
      for (const auto& s : out) {
        if (!s.support || std::isnan(*s.support)) continue;
        if (!seen || *s.support > best) best = *s.support;
        seen = true;
      }
      return fail(fmt::format(
          "--smooth-min-support {} discarded every grid point (best realized support was {}). Lower it, shrink the "
          "kernel radius, or widen the grid — an axis shorter than the kernel's diameter leaves no fully interior "
          "point, and a sparse stretch of an irregular axis reaches less than a regular one of the same median "
          "spacing.",
          text::plain_float(min_support), text::fixed_float(best, 3)));
    }
  }
  return out;
}

// The best key is sought over all subgrids together, so a subgrid far from it adds no block. Each
// remaining subgrid is then flood-filled from its in-band points.
std::uint64_t plateau_size(std::span<const Subgrid> subgrids, std::span<const SmoothedKey> smoothed,
                           bool lower_is_better, const SmoothScales& scales, double band) {
  if (smoothed.empty() || subgrids.empty()) return 0;
  const std::size_t points = total_points(subgrids);
  if (smoothed.size() != points)
    stop(fmt::format("plateau_size: got {} smoothed keys for {} grid points", smoothed.size(), points));

  std::optional<double> best;
  for (const auto& s : smoothed) {
    if (!s.key || std::isnan(*s.key)) continue;
    if (!best || (lower_is_better ? *s.key < *best : *s.key > *best)) best = *s.key;
  }
  if (!best) return 0;
  // The absolute value keeps the band on the worse side of a negative best: with -2, band 0.1 and
  // higher better, keys down to -2.2 belong.
  const double h = band * std::fabs(*best);
  // The best point itself is always in the band, even when it is infinite.
  const auto in_band = [&](const SmoothedKey& s) {
    if (!s.key || std::isnan(*s.key)) return false;
    const double v = *s.key;
    // With an infinite best and a positive band, h is infinite as well and best - h can be NaN,
    // which fails each comparison; the equality test still admits the best point.
    return v == *best || (lower_is_better ? v <= *best + h : v >= *best - h);
  };

  std::uint64_t largest = 0;
  std::size_t base = 0;
  std::vector<std::size_t> stack;
  for (const auto& g : subgrids) {
    const std::size_t size = g.combos.size();
    const auto swept = swept_axes(g);
    const auto all_strides = g.strides();
    // Per swept axis: the value indices in lattice order, and each value's rank.
    std::vector<std::vector<std::size_t>> order(swept.size()), rank(swept.size());
    for (std::size_t a = 0; a < swept.size(); ++a) {
      const Axis& axis = g.axes[swept[a]];
      const std::size_t n = axis.values.size();
      order[a].resize(n);
      std::iota(order[a].begin(), order[a].end(), std::size_t{0});
      // Linear and log scales sort values alike, so only a pinned `index` changes adjacency and no
      // scale has to be detected here.
      if (scales.pinned(axis.name) != AxisScale::Index) {
        const std::vector<double> values = axis_numbers(axis);
        std::stable_sort(order[a].begin(), order[a].end(),
                         [&](std::size_t x, std::size_t y) { return values[x] < values[y]; });
      }
      rank[a].resize(n);
      // rank is the inverse of order: values 20, 5, 10 give order 1, 2, 0 and rank 2, 0, 1.
      for (std::size_t r = 0; r < n; ++r) rank[a][order[a][r]] = r;
    }

    std::vector<char> visited(size, 0);
    for (std::size_t start = 0; start < size; ++start) {
      if (visited[start] || !in_band(smoothed[base + start])) continue;
      visited[start] = 1;
      stack.assign(1, start);
      std::uint64_t count = 0;
      while (!stack.empty()) {
        const std::size_t k = stack.back();
        stack.pop_back();
        ++count;
        // Without swept axes this loop does nothing, and each in-band point is a block of one.
        for (std::size_t a = 0; a < swept.size(); ++a) {
          const std::size_t s = all_strides[swept[a]];
          const std::size_t n = order[a].size();
          const std::size_t v = (k / s) % n;
          const std::size_t r = rank[a][v];
          for (const std::size_t r2 : {r - 1, r + 1}) {
            if (r2 >= n) continue;  // r - 1 wraps to a huge value at rank 0
            const std::size_t u = order[a][r2];
            // Swaps value index v for u on one axis. Subtracting first cannot wrap, since k is at
            // least v * s: k = 6, s = 4, v = 1, u = 2 gives 10.
            const std::size_t nb = k - v * s + u * s;
            if (!visited[nb] && in_band(smoothed[base + nb])) {
              // Marked when pushed, not when popped, so a point reached from two sides is counted
              // once.
              visited[nb] = 1;
              stack.push_back(nb);
            }
          }
        }
      }
      largest = std::max(largest, count);
    }
    base += size;
  }
  return largest;
}

}  // namespace kavora::research
