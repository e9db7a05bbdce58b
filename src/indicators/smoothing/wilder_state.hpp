#pragma once
// WilderState: Wilder's running average, seeded by the simple mean of the
// first `period` samples, then value := ((p - 1) × value + x) / p.
#include <cstddef>
#include <optional>

#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

class WilderState {
 public:
  // Period 0 stops with "Wilder period must be greater than zero".
  explicit WilderState(std::size_t period);

  // The average after taking x, present from the period-th sample on.
  std::optional<double> update(double x) noexcept {
    if (value_) {
      value_ = ((-1.0 + period_f_) * *value_ + x) / period_f_;
      return value_;
    }
    ++seen_;
    sum_ = x + sum_;
    if (seen_ == period_) value_ = sum_ / static_cast<double>(seen_);
    return value_;
  }

  std::optional<double> value() const noexcept { return value_; }
  std::size_t period() const noexcept { return period_; }
  // Samples taken while seeding (stays at period once a value exists).
  std::size_t seen() const noexcept { return seen_; }
  // Sum of the seeding samples (kept, no longer read once a value exists).
  double sum() const noexcept { return sum_; }

  // value := none, seen := 0, sum := 0.0.
  void reset() noexcept {
    value_.reset();
    seen_ = 0;
    sum_ = 0.0;
  }

  // {"period", "seen", "sum", "value" (null when none or non-finite)}.
  Json save_state() const;
  static Result<WilderState> load_core(const WilderState& configured, const Json& saved);

 private:
  std::optional<double> value_;
  std::size_t period_;
  double period_f_;
  std::size_t seen_ = 0;
  double sum_ = 0.0;
};

}  // namespace kavora::indicators
