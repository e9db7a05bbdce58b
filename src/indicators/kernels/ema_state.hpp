#pragma once
// EmaState: exponential smoothing with a fixed factor alpha in (0, 1],
// seeded by its first sample.
#include <cstddef>
#include <optional>

#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

class EmaState {
 public:
  // alpha = 2 / (period + 1). Period 0 stops with "EMA period must be
  // greater than zero".
  explicit EmaState(std::size_t period);
  // A factor outside (0, 1] (NaN included) stops with "alpha must be in (0, 1]".
  static EmaState with_alpha(double alpha);

  // The new value: the first sample itself, then
  // (x × alpha) + ((1 - alpha) × value).
  double update(double x) noexcept {
    if (!value_) {
      value_ = x;
    } else {
      value_ = (x * alpha_) + ((1.0 - alpha_) * *value_);
    }
    return *value_;
  }

  // The state as plain values, for batch loops that run several averages
  // side by side (MACD): step(x) is update(x) on them, step_seeded(x) the
  // same once seeded; commit(run) stores them back.
  struct Run {
    double a;  // alpha
    double b;  // 1 - alpha
    double v;
    bool seeded;
    double step(double x) noexcept {
      if (!seeded) {
        v = x;
        seeded = true;
      } else {
        v = (x * a) + (b * v);
      }
      return v;
    }
    // Precondition: seeded.
    double step_seeded(double x) noexcept {
      v = (x * a) + (b * v);
      return v;
    }
  };
  Run run() const noexcept { return Run{alpha_, 1.0 - alpha_, value_ ? *value_ : 0.0, value_.has_value()}; }
  void commit(const Run& r) noexcept {
    if (r.seeded) {
      value_ = r.v;
    } else {
      value_.reset();
    }
  }

  std::optional<double> value() const noexcept { return value_; }
  double alpha() const noexcept { return alpha_; }

  // Unseeded again; alpha stays.
  void reset() noexcept { value_.reset(); }

  // {"alpha", "value" (null when unseeded or non-finite)}.
  Json save_state() const;
  // Refuses a saved factor that differs from the configured one; a null or
  // absent value restores unseeded.
  static Result<EmaState> load_core(const EmaState& configured, const Json& saved);

 private:
  struct AlphaTag {};
  EmaState(AlphaTag, double alpha);

  std::optional<double> value_;
  double alpha_;
};

}  // namespace kavora::indicators
