#pragma once
// WindowCovariance: a window of (x, y) pairs with running sums and the
// population means, variances and covariance, all divided by the period.
// No floors: the owning nodes apply their own. The sums are incremental only,
// so a non-finite value keeps them NaN until a reset or a restore.
#include <cstddef>
#include <utility>

#include "indicators/kernels/ring.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

struct PairMoments {
  double mean_x;
  double mean_y;
  double var_x;
  double var_y;
  double cov;
};

class WindowCovariance {
 public:
  using Pair = std::pair<double, double>;

  // Period 0 stops with "window period must be greater than zero".
  explicit WindowCovariance(std::size_t period);

  // Pushes one pair; returns whether the window is full afterwards.
  bool update(double x, double y) {
    if (window_.full()) {
      const Pair e = *window_.push(Pair(x, y));
      sum_x_ = (x + sum_x_) - e.first;
      sum_y_ = (y + sum_y_) - e.second;
    } else {
      window_.push(Pair(x, y));
      sum_x_ = x + sum_x_;
      sum_y_ = y + sum_y_;
    }
    return window_.full();
  }

  std::size_t period() const noexcept { return window_.capacity(); }
  double sum_x() const noexcept { return sum_x_; }
  double sum_y() const noexcept { return sum_y_; }
  std::size_t len() const noexcept { return window_.len(); }
  bool full() const noexcept { return window_.full(); }
  const Ring<Pair>& window() const noexcept { return window_; }

  // (mean_x, mean_y, var_x, var_y, cov) with the four-partial-sum order of
  // WindowStats::centred_sum_sq.
  PairMoments moments() const noexcept;

  // update(x, y) for every row i < n with has(i), in order, calling
  // row(i, full, moments, oldest_x) after each row (full as update
  // returned; on a full window its moments and the x of its oldest pair,
  // zeros otherwise). Runs of rows with
  // pairs on a full window go through detail::pair_rows, several rows a
  // pass. xs and ys give the rows' values: xs.get(i), ys.get(i).
  template <class Has, class Xs, class Ys, class Row>
  void update_each(const Has& has, const Xs& xs, const Ys& ys, std::size_t n, Row&& row);

  // head, len, sum_x, sum_y := 0; period and storage stay.
  void reset() noexcept {
    window_.clear();
    sum_x_ = 0.0;
    sum_y_ = 0.0;
  }

  // {"period", "window": [[x, y], ...] oldest first, "sum_x", "sum_y"}.
  Json save_state() const;
  static Result<WindowCovariance> load_core(const WindowCovariance& configured, const Json& saved);

 private:
  Ring<Pair> window_;
  double sum_x_ = 0.0;
  double sum_y_ = 0.0;
};

namespace detail {
// The centred sums of squares and products of one run of pairs about
// (mx, my), each in WindowStats' four-partial-sum order by position.
struct PairPartials {
  double xx = 0.0, yy = 0.0, xy = 0.0;
};
PairPartials pair_run_sums(const WindowCovariance::Pair* v, std::size_t n, double mx, double my) noexcept;

// A full pair window's slots, ring position and running sums, as a run of
// pushes sees them.
struct FullPairWindow {
  WindowCovariance::Pair* slots;
  std::size_t cap;
  std::size_t head;
  double sum_x;
  double sum_y;
};
// Pushes the pairs (x[r], y[r]), r < n, into the full window w (each as
// update() would) and gives row r's moments out[r], bit for bit what
// moments() gives after that push, and oldest_x[r], the x of the window's
// oldest pair then. Four successive rows run in one pass over the slots,
// every row's twelve partial sums in lanes of their own. The AVX2 form
// where the processor has it (compiled for it alone), else the same pass in
// SSE2 pairs; pair_rows_base and pair_rows_avx2 are the two forms (the
// latter for has_avx2() only).
void pair_rows(FullPairWindow& w, const double* x, const double* y, std::size_t n, PairMoments* out,
               double* oldest_x) noexcept;
void pair_rows_base(FullPairWindow& w, const double* x, const double* y, std::size_t n, PairMoments* out,
                    double* oldest_x) noexcept;
void pair_rows_avx2(FullPairWindow& w, const double* x, const double* y, std::size_t n, PairMoments* out,
                    double* oldest_x) noexcept;
// The rows one call of pair_rows takes at most from update_each.
inline constexpr std::size_t kPairRun = 64;
}  // namespace detail

template <class Has, class Xs, class Ys, class Row>
void WindowCovariance::update_each(const Has& has, const Xs& xs, const Ys& ys, std::size_t n, Row&& row) {
  std::size_t i = 0;
  for (; i < n && !window_.full(); ++i) {
    if (has(i) && update(xs.get(i), ys.get(i))) {
      row(i, true, moments(), window_.oldest().first);
    } else {
      row(i, false, PairMoments{}, 0.0);
    }
  }
  if (i == n) return;
  detail::FullPairWindow w{window_.data(), window_.capacity(), window_.head(), sum_x_, sum_y_};
  double bx[detail::kPairRun], by[detail::kPairRun], oldest[detail::kPairRun];
  PairMoments m[detail::kPairRun];
  while (i < n) {
    if (!has(i)) {
      row(i, false, PairMoments{}, 0.0);
      ++i;
      continue;
    }
    std::size_t c = 0;
    while (c < detail::kPairRun && i + c < n && has(i + c)) {
      bx[c] = xs.get(i + c);
      by[c] = ys.get(i + c);
      ++c;
    }
    detail::pair_rows(w, bx, by, c, m, oldest);
    for (std::size_t k = 0; k < c; ++k) row(i + k, true, m[k], oldest[k]);
    i += c;
  }
  window_.set_position(w.head, window_.capacity());
  sum_x_ = w.sum_x;
  sum_y_ = w.sum_y;
}

}  // namespace kavora::indicators
