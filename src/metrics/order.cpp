#include "metrics/order.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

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

// Interpolation indices at pos over n values: i = floor(pos) (negative or
// NaN gives 0) capped at n - 1, j = min(i + 1, n - 1).
std::size_t lower_index(double pos, std::size_t n) {
  const double fl = std::floor(pos);
  if (!(fl > 0.0)) return 0;
  return fl >= static_cast<double>(n - 1) ? n - 1 : static_cast<std::size_t>(fl);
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
  const std::size_t i = lower_index(pos, n);
  const double f = pos - static_cast<double>(i);
  const std::size_t j = i + 1 < n ? i + 1 : n - 1;
  return s[j] * f + s[i] * (1.0 - f);
}

namespace {

// Reorders NaN-free w so that w[first, first + count) holds those ranks in
// ascending order. Without NaN the ordering is a strict weak order (a -0.0
// is equivalent to a 0.0), so the standard selections apply.
void place_ranks(std::span<double> w, std::size_t first, std::size_t count) {
  const auto b = w.begin();
  const auto last = b + static_cast<std::ptrdiff_t>(first + count - 1);
  if (last + 1 == w.end()) {
    std::iter_swap(last, std::max_element(b, w.end()));
  } else if (last == b) {
    std::iter_swap(b, std::min_element(b, w.end()));
  } else {
    std::nth_element(b, last, w.end());
  }
  // [b, last) now holds the smaller ranks.
  const auto lo = b + static_cast<std::ptrdiff_t>(first);
  if (count == 2) {
    std::iter_swap(lo, std::max_element(b, last));
  } else if (count > 2) {
    if (first > 0) std::nth_element(b, lo, last);
    std::sort(lo, last);
  }
}

constexpr std::size_t kSample = 4096;  // values sampled to bracket the ranks
constexpr std::size_t kMargin = 128;   // sample ranks kept on either side (4 deviations at the median)
constexpr std::size_t kChunk = 4096;   // values between two checks of the gathered count
constexpr std::size_t kGatherFrom = 1u << 15;

// Gathers into buf every value between two sampled brackets of ranks
// [first, first + count) and sets below to the count of values under the
// lower bracket. False when the series is short, when the brackets would keep
// most of it, or when the sample misjudged the ranks (the caller then orders
// a full copy).
bool gather_window(std::span<const double> values, std::size_t first, std::size_t count, std::vector<double>& buf,
                   std::size_t& below) {
  const std::size_t n = values.size();
  if (n < kGatherFrom) return false;
  const std::size_t stride = n / kSample;
  std::vector<double> sample(kSample);
  for (std::size_t i = 0; i < kSample; ++i) sample[i] = values[i * stride + stride / 2];
  std::sort(sample.begin(), sample.end());
  // Rank r of the series sits near rank r * kSample / n of the sample.
  const double scale = static_cast<double>(kSample) / static_cast<double>(n);
  auto sample_rank = [&](std::size_t r) {
    const auto s = static_cast<std::size_t>(static_cast<double>(r) * scale);
    return s < kSample ? s : kSample - 1;
  };
  const std::size_t s_first = sample_rank(first), s_last = sample_rank(first + count - 1);
  const bool open_lo = s_first < kMargin, open_hi = s_last + kMargin >= kSample;
  const std::size_t lo_i = open_lo ? 0 : s_first - kMargin, hi_i = open_hi ? kSample : s_last + kMargin;
  if ((hi_i - lo_i) * 2 > kSample) return false;
  const double lo = open_lo ? -std::numeric_limits<double>::infinity() : sample[lo_i];
  const double hi = open_hi ? std::numeric_limits<double>::infinity() : sample[hi_i];
  const auto expected = static_cast<std::size_t>(static_cast<double>(hi_i - lo_i + 1) / scale);
  const std::size_t cap = 2 * expected + kChunk;
  buf.resize(cap + kChunk);
  std::size_t m = 0, under = 0;
  for (std::size_t base = 0; base < n; base += kChunk) {
    if (m > cap) return false;
    const std::size_t end = base + kChunk < n ? base + kChunk : n;
    // Branch-free: every value is written, and kept by advancing m.
    for (std::size_t i = base; i < end; ++i) {
      const double x = values[i];
      buf[m] = x;
      m += static_cast<std::size_t>((x >= lo) & (x <= hi));
      under += static_cast<std::size_t>(x < lo);
    }
  }
  if (under > first || first + count > under + m) return false;
  buf.resize(m);
  below = under;
  return true;
}

// A stable sort keeps the zeros in input order at ranks [negatives,
// negatives + zeros): gives the zeros of out (ranks first...) their signs.
void zeros_in_input_order(std::span<const double> values, std::size_t first, std::span<double> out) {
  bool any = false;
  for (double x : out) any |= x == 0.0;
  if (!any) return;
  std::size_t negatives = 0;
  for (double x : values) negatives += static_cast<std::size_t>(x < 0.0);
  std::size_t rank = negatives;
  for (double x : values) {
    if (x != 0.0) continue;
    if (rank >= first + out.size()) break;
    if (rank >= first) out[rank - first] = x;
    ++rank;
  }
}

}  // namespace

bool holds_nan(std::span<const double> values) {
  bool nan = false;
  for (double x : values) nan |= x != x;
  return nan;
}

std::vector<double> sorted_ranks(std::span<const double> values, std::size_t first, std::size_t count) {
  if (count == 0 || first >= values.size() || count > values.size() - first)
    stop("sorted_ranks: ranks outside the list");
  std::vector<double> buf;
  std::size_t below = 0;
  if (!gather_window(values, first, count, buf, below)) {
    buf.assign(values.begin(), values.end());
    below = 0;
  }
  const std::size_t at = first - below;
  place_ranks(buf, at, count);
  std::vector<double> out(buf.begin() + static_cast<std::ptrdiff_t>(at),
                          buf.begin() + static_cast<std::ptrdiff_t>(at + count));
  zeros_in_input_order(values, first, out);
  return out;
}

double interpolate_ranks(std::span<const double> values, double pos) {
  const std::size_t n = values.size();
  const std::size_t i = lower_index(pos, n);
  const std::size_t j = i + 1 < n ? i + 1 : n - 1;
  const auto s = sorted_ranks(values, i, j - i + 1);
  const double f = pos - static_cast<double>(i);
  return s[j - i] * f + s[0] * (1.0 - f);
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
