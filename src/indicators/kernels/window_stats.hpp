#pragma once
// WindowStats: the last `period` doubles with a running sum and on-demand
// reductions. Every reduction divides by the period, never by the number of
// samples held (callers read them on a full window). The sum is maintained
// incrementally only, never recomputed: a NaN sample keeps it NaN until a
// reset or a restore, also after the sample has left the window.
#include <cstddef>
#include <cstring>
#include <optional>
#include <type_traits>

#include "indicators/kernels/ring.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

namespace detail {
// Two doubles as one register; arithmetic on it is lane by lane.
typedef double F64x2 __attribute__((vector_size(16)));
}  // namespace detail

struct CentralMoments {
  double mean;
  double m2;
  double m3;
  double m4;
};

struct DownsideDev {
  double deviation;    // sqrt(mean_square)
  double mean_square;  // Σ min(x - target, 0)² / period
};

class WindowStats {
 public:
  // Period 0 stops with "window period must be greater than zero".
  explicit WindowStats(std::size_t period);

  // Pushes one sample; returns whether the window is full afterwards.
  // Written through the cursor (the same expressions), so that it inlines
  // without the ring's optional.
  [[gnu::always_inline]] bool update(double x) {
    Cursor c = cursor();
    const bool full = c.push(x);
    commit(c);
    return full;
  }

  // update(rows.get(i)) for every row i < n with rows.has(i), in order,
  // calling row(i, full, sum) after each row: full is what update returned
  // (false for a row without a sample). The ring position and the sum live
  // in locals over the run.
  template <class Row>
  void update_each(const std::optional<double>* xs, std::size_t n, Row&& row) {
    struct Present {
      const std::optional<double>* p;
      bool has(std::size_t i) const noexcept { return p[i].has_value(); }
      double get(std::size_t i) const noexcept { return *p[i]; }
    };
    update_each(Present{xs}, n, row);
  }
  template <class Rows, class Row>
  requires requires(const Rows& r) { r.has(std::size_t{0}); }
  [[gnu::always_inline]] void update_each(const Rows& rows, std::size_t n, Row&& row) { each<false>(rows, n, row); }

  // update_each for loops that read the whole window after every row (a
  // full window's centred_sum_sq_run over its slots): the same pushes and
  // row(i, full, sum) calls, but each sample is written together with its
  // neighbour as the slot pair (2j, 2j + 1) that the reduction loads in one
  // piece, so that load is served by the store at once instead of waiting
  // for it to reach the cache (a load only partly covered by a pending
  // store stalls, and would chain every row to the one before). The row
  // callback should keep what it reads in locals: the stores may alias
  // anything reached through a pointer or reference.
  template <class Rows, class Row>
  requires requires(const Rows& r) { r.has(std::size_t{0}); }
  [[gnu::always_inline]] void update_each_paired(const Rows& rows, std::size_t n, Row&& row) {
    each<true>(rows, n, row);
  }

  // update_each for loops that read a full window's mean and population
  // variance after every row: row(i, full, mean, var), mean being sum /
  // period and var centred_sum_sq_run of the slots about it over the period
  // (both 0.0 when the window is not full). Runs of rows with samples on a
  // full window go through detail::centred_rows, several rows a pass.
  template <class Rows, class Row>
  requires requires(const Rows& r) { r.has(std::size_t{0}); }
  void update_each_centred(const Rows& rows_in, std::size_t n, Row&& row);

  // Raw access for batch loops that run several windows side by side with
  // their state in locals: the slots with the ring position and the sum,
  // taken by cursor() and written back by commit(). Cursor::push(x) is
  // update(x) on the locals (the same expressions, the same result).
  struct Cursor {
    double* slots;
    std::size_t cap;
    std::size_t head;
    std::size_t len;
    double sum;

    [[gnu::always_inline]] bool push(double x) noexcept {
      if (len == cap) {
        const double evicted = slots[head];
        slots[head] = x;
        if (++head == cap) head = 0;
        sum = x + (sum - evicted);
        return true;
      }
      std::size_t t = head + len;
      if (t >= cap) t -= cap;
      slots[t] = x;
      ++len;
      sum = x + sum;
      return len == cap;
    }
    // push(x) on a full window.
    void push_full(double x) noexcept {
      const double evicted = slots[head];
      slots[head] = x;
      if (++head == cap) head = 0;
      sum = x + (sum - evicted);
    }
  };
  Cursor cursor() noexcept {
    return Cursor{samples_.data(), samples_.capacity(), samples_.head(), samples_.len(), sum_};
  }
  void commit(const Cursor& c) noexcept {
    samples_.set_position(c.head, c.len);
    sum_ = c.sum;
  }

  std::size_t period() const noexcept { return samples_.capacity(); }
  double sum() const noexcept { return sum_; }
  // sum / period.
  double mean() const noexcept { return sum_ / static_cast<double>(period()); }
  std::size_t len() const noexcept { return samples_.len(); }
  bool full() const noexcept { return samples_.full(); }
  const Ring<double>& window() const noexcept { return samples_; }

  // Σ (x - mean)² over the samples held, in the fixed four-partial-sum order
  // (a full window in slot order, otherwise its runs oldest first).
  double centred_sum_sq(double mean) const noexcept;
  // (sum / period, m2, m3, m4): population moments, oldest first.
  CentralMoments central_moments() const noexcept;
  // Σ |x - sum / period| / period, oldest first.
  double mean_abs_dev() const noexcept;
  // Downside deviation below target; a NaN difference counts as 0.
  DownsideDev downside_dev(double target) const noexcept;

  // Empties the window (head 0, len 0, sum 0.0); period and storage stay.
  void reset() noexcept {
    samples_.clear();
    sum_ = 0.0;
  }

  // {"period", "window" (oldest first), "sum"}.
  Json save_state() const;
  // Restores a saved form checked against the configured kernel.
  static Result<WindowStats> load_core(const WindowStats& configured, const Json& saved);

 private:
  // slots[t] = x, stored as the pair of slots (t & ~1, t | 1) when both
  // exist. Always inlined: a call per row would undo what the pair gains,
  // and translation units holding many instances run out of inlining budget.
  [[gnu::always_inline]] static void put_paired(double* slots, std::size_t cap, std::size_t t, double x) noexcept {
    const std::size_t p = t & ~std::size_t{1};
    if (p + 1 < cap) {
      const detail::F64x2 pair = (t & 1) != 0 ? detail::F64x2{slots[p], x} : detail::F64x2{x, slots[p + 1]};
      std::memcpy(slots + p, &pair, sizeof pair);
    } else {
      slots[t] = x;
    }
  }

  // The loop of update_each (Paired false: plain slot stores) and of
  // update_each_paired (Paired true: put_paired); the public forms are
  // always inlined, so that a call of either is a call of this loop.
  template <bool Paired, class Rows, class Row>
  void each(const Rows& rows_in, std::size_t n, Row& row) {
    // Paired: a copy, as the paired stores may alias anything, the locals of
    // this loop they cannot.
    std::conditional_t<Paired, const Rows, const Rows&> rows = rows_in;
    double* const slots = samples_.data();
    const std::size_t cap = samples_.capacity();
    std::size_t head = samples_.head(), len = samples_.len();
    double sum = sum_;
    std::size_t i = 0;
    for (; i < n && len < cap; ++i) {
      if (!rows.has(i)) {
        row(i, false, sum);
        continue;
      }
      const double x = rows.get(i);
      std::size_t t = head + len;
      if (t >= cap) t -= cap;
      if constexpr (Paired) {
        put_paired(slots, cap, t, x);
      } else {
        slots[t] = x;
      }
      ++len;
      sum = x + sum;
      row(i, len == cap, sum);
    }
    // A full window stays full: every sample evicts the oldest.
    for (; i < n; ++i) {
      if (!rows.has(i)) {
        row(i, false, sum);
        continue;
      }
      const double x = rows.get(i);
      const double evicted = slots[head];
      if constexpr (Paired) {
        put_paired(slots, cap, head, x);
      } else {
        slots[head] = x;
      }
      if (++head == cap) head = 0;
      sum = x + (sum - evicted);
      row(i, true, sum);
    }
    samples_.set_position(head, len);
    sum_ = sum;
  }

  Ring<double> samples_;
  double sum_ = 0.0;
};

// The four-partial-sum Σ (x - mean)² of one run (the order is fixed: blocks
// of four by position, leftovers to the first partial sum, then
// (p0 + p1) + (p2 + p3)). The partial sums run as two lanes of two, p0 and
// p1 over the pairs (x[4j], x[4j + 1]) and p2 and p3 over (x[4j + 2],
// x[4j + 3]), each lane with exactly the scalar operations; every pair is
// loaded whole from an even offset.
inline double centred_sum_sq_run(const double* x, std::size_t n, double mean) noexcept {
  using detail::F64x2;
  const F64x2 m = {mean, mean};
  F64x2 lo = {0.0, 0.0};
  F64x2 hi = {0.0, 0.0};
  const std::size_t blocks = n / 4 * 4;
  std::size_t i = 0;
  for (; i < blocks; i += 4) {
    F64x2 a;
    F64x2 b;
    std::memcpy(&a, x + i, sizeof a);
    std::memcpy(&b, x + i + 2, sizeof b);
    const F64x2 da = a - m;
    const F64x2 db = b - m;
    lo = lo + da * da;
    hi = hi + db * db;
  }
  double p0 = lo[0];
  for (; i < n; ++i) {
    const double d = x[i] - mean;
    p0 = p0 + d * d;
  }
  return (p0 + lo[1]) + (hi[0] + hi[1]);
}

namespace detail {
// A full window's slots, ring position and running sum, as a run of pushes
// sees them.
struct FullWindow {
  double* slots;
  std::size_t cap;
  std::size_t head;
  double sum;
};
// Pushes x[0], ..., x[n - 1] into the full window w (each as update() would)
// and gives row r's mean[r] = sum / cap and var[r] = centred_sum_sq_run of
// the slots about that mean, / cap: bit for bit what each row gives alone.
// Four successive rows run in one pass over the slots, each slot loaded once
// for the four and every row's partial sums in lanes of their own, with
// exactly the one-window operations. Chooses the AVX2 form where the
// processor has it (compiled for it alone; the build flags stay as they
// are), else the same pass in SSE2 pairs; centred_rows_base and
// centred_rows_avx2 are the two forms (the latter for has_avx2() only).
void centred_rows(FullWindow& w, const double* x, std::size_t n, double* mean, double* var) noexcept;
void centred_rows_base(FullWindow& w, const double* x, std::size_t n, double* mean, double* var) noexcept;
void centred_rows_avx2(FullWindow& w, const double* x, std::size_t n, double* mean, double* var) noexcept;
bool has_avx2() noexcept;
// The rows one call of centred_rows takes at most from update_each_centred.
inline constexpr std::size_t kCentredRun = 128;
}  // namespace detail

template <class Rows, class Row>
requires requires(const Rows& r) { r.has(std::size_t{0}); }
void WindowStats::update_each_centred(const Rows& rows_in, std::size_t n, Row&& row) {
  // A copy: the slot stores may alias anything reached through a reference.
  const Rows rows = rows_in;
  double* const slots = samples_.data();
  const std::size_t cap = samples_.capacity();
  const double period = static_cast<double>(cap);
  std::size_t head = samples_.head(), len = samples_.len();
  double sum = sum_;
  std::size_t i = 0;
  for (; i < n && len < cap; ++i) {
    if (!rows.has(i)) {
      row(i, false, 0.0, 0.0);
      continue;
    }
    const double x = rows.get(i);
    std::size_t t = head + len;
    if (t >= cap) t -= cap;
    slots[t] = x;
    ++len;
    sum = x + sum;
    if (len == cap) {
      const double mean = sum / period;
      row(i, true, mean, centred_sum_sq_run(slots, cap, mean) / period);
    } else {
      row(i, false, 0.0, 0.0);
    }
  }
  detail::FullWindow w{slots, cap, head, sum};
  double xs[detail::kCentredRun], means[detail::kCentredRun], vars[detail::kCentredRun];
  while (i < n) {
    if (!rows.has(i)) {
      row(i, false, 0.0, 0.0);
      ++i;
      continue;
    }
    std::size_t m = 0;
    while (m < detail::kCentredRun && i + m < n && rows.has(i + m)) {
      xs[m] = rows.get(i + m);
      ++m;
    }
    detail::centred_rows(w, xs, m, means, vars);
    for (std::size_t k = 0; k < m; ++k) row(i + k, true, means[k], vars[k]);
    i += m;
  }
  samples_.set_position(w.head, len);
  sum_ = w.sum;
}

}  // namespace kavora::indicators
