#pragma once
// WmaState: the linearly weighted moving average of the last `period`
// samples in constant time. The oldest sample held has weight 1, the newest
// weight len; `sum` and `weighted` are maintained by recurrence only, never
// recomputed from the samples.
#include <cstddef>
#include <optional>

#include "indicators/kernels/ring.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

class WmaState {
 public:
  // Period 0 stops with "WMA period must be greater than zero".
  explicit WmaState(std::size_t period);

  // The weighted average after taking x, once the window is full.
  std::optional<double> update(double x) {
    if (window_.full()) {
      const double sum_old = sum_;
      const double evicted = *window_.push(x);
      sum_ = x + (sum_old - evicted);
      weighted_ = (period_f_ * x) + (weighted_ - sum_old);
    } else {
      window_.push(x);
      const double k = static_cast<double>(window_.len());
      sum_ = x + sum_;
      weighted_ = (k * x) + weighted_;
    }
    return current();
  }

  // weighted / (n (n + 1) / 2) when the window is full, none otherwise.
  std::optional<double> current() const noexcept {
    if (!window_.full()) return std::nullopt;
    return weighted_ / divisor_;
  }

  // The running state as plain values over the window's storage, for batch
  // loops that keep it in locals: take it with run(), step it once per
  // sample, store it back with commit() (nothing else may touch the state in
  // between). step(x) is update(x) with the same arithmetic; it returns
  // whether the window is full afterwards (the average is then current()).
  struct Run {
    double* slots;
    std::size_t cap;
    std::size_t head;
    std::size_t len;
    double sum;
    double weighted;
    double period_f;
    double divisor;

    // Inlined: a call would keep the running sums in memory.
    [[gnu::always_inline]] bool step(double x) noexcept {
      if (len == cap) {
        const double sum_old = sum;
        const double evicted = slots[head];
        slots[head] = x;
        if (++head == cap) head = 0;
        sum = x + (sum_old - evicted);
        weighted = (period_f * x) + (weighted - sum_old);
        return true;
      }
      std::size_t t = head + len;
      if (t >= cap) t -= cap;
      slots[t] = x;
      ++len;
      const double k = static_cast<double>(len);
      sum = x + sum;
      weighted = (k * x) + weighted;
      return len == cap;
    }
    double current() const noexcept { return weighted / divisor; }
  };
  Run run() noexcept {
    return Run{window_.data(), window_.capacity(), window_.head(), window_.len(), sum_, weighted_, period_f_, divisor_};
  }
  void commit(const Run& r) noexcept {
    window_.set_position(r.head, r.len);
    sum_ = r.sum;
    weighted_ = r.weighted;
  }

  std::size_t period() const noexcept { return window_.capacity(); }
  double sum() const noexcept { return sum_; }
  double weighted() const noexcept { return weighted_; }
  std::size_t len() const noexcept { return window_.len(); }
  bool full() const noexcept { return window_.full(); }
  const Ring<double>& window() const noexcept { return window_; }

  // Window emptied, sum and weighted := 0.0.
  void reset() noexcept {
    window_.clear();
    sum_ = 0.0;
    weighted_ = 0.0;
  }

  // {"period", "window" (oldest first), "sum", "weighted"}.
  Json save_state() const;
  static Result<WmaState> load_core(const WmaState& configured, const Json& saved);

 private:
  Ring<double> window_;
  double period_f_;
  double divisor_;  // n (n + 1) / 2 in unsigned 64-bit, then as a double
  double sum_ = 0.0;
  double weighted_ = 0.0;
};

}  // namespace kavora::indicators
