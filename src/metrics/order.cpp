#include "metrics/order.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "util/stop.hpp"

namespace kavora::metrics {

namespace {

// Both tests are false when either side is NaN: NaN is "equal".
inline bool lt(double a, double b) { return a < b; }

void merge_sort(double* a, double* buf, std::size_t n) {
  // Bottom-up: runs of width w merged pairwise into buf, then swapped back.
  // Insertion sort first on small runs (stable: moves only past greater ones).
  constexpr std::size_t kRun = 16;
  for (std::size_t lo = 0; lo < n; lo += kRun) {
    const std::size_t hi = lo + kRun < n ? lo + kRun : n;
    for (std::size_t i = lo + 1; i < hi; ++i) {
      const double x = a[i];
      std::size_t j = i;
      while (j > lo && lt(x, a[j - 1])) {
        a[j] = a[j - 1];
        --j;
      }
      a[j] = x;
    }
  }
  double* src = a;
  double* dst = buf;
  for (std::size_t w = kRun; w < n; w *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * w) {
      const std::size_t mid = lo + w < n ? lo + w : n;
      const std::size_t hi = lo + 2 * w < n ? lo + 2 * w : n;
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) dst[k++] = lt(src[j], src[i]) ? src[j++] : src[i++];
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    std::swap(src, dst);
  }
  if (src != a)
    for (std::size_t i = 0; i < n; ++i) a[i] = src[i];
}

std::size_t median_of_three(const double* a, std::size_t i, std::size_t j, std::size_t k) {
  if (lt(a[j], a[i])) std::swap(i, j);
  if (lt(a[k], a[j])) {
    j = k;
    if (lt(a[j], a[i])) j = i;
  }
  return j;
}

// Place the element of position k (0-based within [0, n)) as a full sort
// would: three-way partitions around a median-of-three pivot, falling back to
// the merge sort when the partitions keep coming out lopsided.
void select_nth(double* a, std::size_t n, std::size_t k) {
  std::size_t lo = 0, hi = n;  // k lies in [lo, hi)
  int budget = 2;
  for (std::size_t m = n; m > 1; m >>= 1) budget += 2;
  while (hi - lo > 16) {
    if (budget-- == 0) break;
    const double pivot = a[median_of_three(a, lo, lo + (hi - lo) / 2, hi - 1)];
    // [lo, lt_end) < pivot, [lt_end, i) "equal", (gt_begin, hi) > pivot.
    std::size_t lt_end = lo, i = lo, gt_begin = hi;
    while (i < gt_begin) {
      if (lt(a[i], pivot)) {
        std::swap(a[i++], a[lt_end++]);
      } else if (lt(pivot, a[i])) {
        std::swap(a[i], a[--gt_begin]);
      } else {
        ++i;
      }
    }
    if (k < lt_end) {
      hi = lt_end;
    } else if (k >= gt_begin) {
      lo = gt_begin;
    } else {
      return;
    }
  }
  std::vector<double> buf(hi - lo);
  merge_sort(a + lo, buf.data(), hi - lo);
}

}  // namespace

void stable_sort_nan_equal(std::span<double> values) {
  if (values.size() < 2) return;
  std::vector<double> buf(values.size());
  merge_sort(values.data(), buf.data(), values.size());
}

std::vector<double> sorted_copy(std::span<const double> values) {
  std::vector<double> s(values.begin(), values.end());
  stable_sort_nan_equal(s);
  return s;
}

double interpolate_sorted(std::span<const double> s, double pos) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  const double fl = std::floor(pos);
  if (fl > 0.0) i = fl >= static_cast<double>(n - 1) ? n - 1 : static_cast<std::size_t>(fl);
  const double f = pos - static_cast<double>(i);
  const std::size_t j = i + 1 < n ? i + 1 : n - 1;
  return s[j] * f + s[i] * (1.0 - f);
}

namespace {

// Without NaN every value has its place in a total order, and without -0.0
// equal values are the same bits: any selection then puts at each rank the
// very value a full sort would, and the standard one is the fastest.
bool totally_ordered(std::span<const double> values) {
  bool ok = true;
  for (double x : values) ok &= (x == x) & !(x == 0.0 && std::signbit(x));
  return ok;
}

void select_ranks(std::span<double> values, std::span<const std::uint64_t> ranks, std::uint64_t offset,
                  std::vector<std::pair<std::uint64_t, double>>& out, bool ordered) {
  while (!ranks.empty()) {
    const std::size_t mid = ranks.size() / 2;
    const std::uint64_t r = ranks[mid];
    if (r < offset || r - offset >= values.size()) stop("select_each: rank outside the list");
    const auto pos = static_cast<std::size_t>(r - offset);
    if (ordered && pos == 0) {
      std::iter_swap(values.begin(), std::min_element(values.begin(), values.end()));
    } else if (ordered && pos + 1 == values.size()) {
      std::iter_swap(values.end() - 1, std::max_element(values.begin(), values.end()));
    } else if (ordered) {
      std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(pos), values.end());
    } else {
      select_nth(values.data(), values.size(), pos);
    }
    out.emplace_back(r, values[pos]);
    select_ranks(values.first(pos), ranks.first(mid), offset, out, ordered);
    // The right half continues in this frame (no recursion for it).
    values = values.subspan(pos + 1);
    ranks = ranks.subspan(mid + 1);
    offset = r + 1;
  }
}

}  // namespace

void select_each(std::span<double> values, std::span<const std::uint64_t> ranks, std::uint64_t offset,
                 std::vector<std::pair<std::uint64_t, double>>& out) {
  if (ranks.empty()) return;
  select_ranks(values, ranks, offset, out, totally_ordered(values));
}

}  // namespace kavora::metrics
