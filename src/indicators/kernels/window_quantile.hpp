#pragma once
// WindowQuantile: the last `period` samples both in arrival order and
// sorted, for order statistics.
//
// The sorted copy holds exactly the window's samples at all times:
//   - NaN samples are kept together at the front of `sorted` (where an
//     insertion by ordinary comparison puts them), newest first. A NaN that
//     leaves the window removes the last NaN of that block, which is that
//     very sample; ordered samples are never searched against a NaN.
//   - The ordered samples follow, ascending; equal ones (0.0 and -0.0
//     included) newest first, since a new sample goes before the values
//     equal to it. Evicting a sample removes the last element equal to it,
//     which is the evicted sample itself.
// sorted() is the whole copy, nan_count() the length of the NaN block and
// ordered() the ascending rest. A restore rebuilds the same layout from the
// window, so a restored kernel continues bit for bit as the saved one.
#include <cstddef>
#include <span>
#include <vector>

#include "indicators/kernels/ring.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

class WindowQuantile {
 public:
  // Period 0 stops with "window period must be greater than zero".
  explicit WindowQuantile(std::size_t period);
  // A copy reserves period + 1 as well, so its updates never allocate either.
  WindowQuantile(const WindowQuantile& other);
  WindowQuantile& operator=(const WindowQuantile& other);
  WindowQuantile(WindowQuantile&&) noexcept = default;
  WindowQuantile& operator=(WindowQuantile&&) noexcept = default;

  // Takes one sample; returns whether the window holds exactly `period`
  // samples afterwards. O(log period) comparisons plus two shifts.
  bool update(double x);

  std::size_t period() const noexcept { return window_.capacity(); }
  std::size_t len() const noexcept { return window_.len(); }
  bool full() const noexcept { return window_.full(); }
  // The samples in arrival order.
  const Ring<double>& window() const noexcept { return window_; }
  // The same samples sorted: NaNs first, then ascending.
  std::span<const double> sorted() const noexcept { return std::span<const double>(sorted_); }
  std::size_t nan_count() const noexcept { return nans_; }
  // The non-NaN samples, ascending.
  std::span<const double> ordered() const noexcept { return sorted().subspan(nans_); }

  // Both containers emptied; period and storage stay.
  void reset() noexcept {
    window_.clear();
    sorted_.clear();
    nans_ = 0;
  }

  // {"period", "window" (arrival order), "sorted"}.
  Json save_state() const;
  // Reads `period` and `window` only; sorted is rebuilt from the window.
  static Result<WindowQuantile> load_core(const WindowQuantile& configured, const Json& saved);

 private:
  void insert_sorted(double x);
  void remove_sorted(double y);
  // insert_sorted(x) and remove_sorted(y) in one shift.
  void replace_sorted(double y, double x);
  // The sample at `out` taken out and x put at `in` (positions in the copy
  // as it stands), the samples between moved by one.
  void move_into(std::size_t out, std::size_t in, double x) noexcept;
  void rebuild_sorted();

  Ring<double> window_;
  std::vector<double> sorted_;  // reserves period + 1: an update never allocates
  std::size_t nans_ = 0;
};

}  // namespace kavora::indicators
