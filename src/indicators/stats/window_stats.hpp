#pragma once
// WindowStats: the last `period` doubles with a running sum and on-demand
// reductions. Every reduction divides by the period, never by the number of
// samples held (callers read them on a full window). The sum is maintained
// incrementally only, never recomputed: a NaN sample keeps it NaN until a
// reset or a restore, also after the sample has left the window.
#include <cstddef>

#include "indicators/stats/ring.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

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
  bool update(double x) {
    if (samples_.full()) {
      const double evicted = *samples_.push(x);
      sum_ = x + (sum_ - evicted);
    } else {
      samples_.push(x);
      sum_ = x + sum_;
    }
    return samples_.full();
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
  Ring<double> samples_;
  double sum_ = 0.0;
};

// The four-partial-sum Σ (x - mean)² of one run (the order is fixed: blocks
// of four by position, leftovers to the first partial sum, then
// (p0 + p1) + (p2 + p3)).
double centred_sum_sq_run(const double* x, std::size_t n, double mean) noexcept;

}  // namespace kavora::indicators
