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

}  // namespace kavora::indicators
