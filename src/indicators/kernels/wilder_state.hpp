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
      value_ = next(*value_, x, -1.0 + period_f_, period_f_);
      return value_;
    }
    ++seen_;
    sum_ = x + sum_;
    if (seen_ == period_) value_ = sum_ / static_cast<double>(seen_);
    return value_;
  }
  // update(x) as a value and a presence flag: true with the average in
  // `out` once it exists.
  bool step(double x, double& out) noexcept {
    if (value_) {
      const double v = next(*value_, x, -1.0 + period_f_, period_f_);
      value_ = v;
      out = v;
      return true;
    }
    ++seen_;
    sum_ = x + sum_;
    if (seen_ != period_) return false;
    const double v = sum_ / static_cast<double>(seen_);
    value_ = v;
    out = v;
    return true;
  }

  // One step of a seeded average of period p: ((p - 1) × value + x) / p,
  // with keep = -1.0 + p.
  static double next(double value, double x, double keep, double period_f) noexcept {
    return (keep * value + x) / period_f;
  }
  // Two averages of one period, a lane each, stepped together: every lane
  // gets exactly next() of that lane (vector operations are the IEEE
  // operations lane by lane), with one division instruction for both.
  typedef double Pair __attribute__((vector_size(16)));
  static Pair next(Pair value, Pair x, double keep, double period_f) noexcept { return (keep * value + x) / period_f; }

  // The running state as plain values, for batch loops that keep it in
  // locals: take it with run(), step it once per sample, store it back with
  // commit(). step(x) is update(x) with the same arithmetic; it returns
  // whether a value exists afterwards (then in `value`).
  struct Run {
    double value;
    double sum;
    double keep;  // -1.0 + period, the weight of the previous value
    double period_f;
    std::size_t seen;
    std::size_t period;
    bool seeded;

    bool step(double x) noexcept {
      if (seeded) {
        value = next(value, x, keep, period_f);
        return true;
      }
      ++seen;
      sum = x + sum;
      if (seen == period) {
        value = sum / static_cast<double>(seen);
        seeded = true;
      }
      return seeded;
    }
  };
  Run run() const noexcept {
    return Run{value_ ? *value_ : 0.0, sum_, -1.0 + period_f_, period_f_, seen_, period_, value_.has_value()};
  }
  void commit(const Run& r) noexcept {
    if (r.seeded) {
      value_ = r.value;
    } else {
      value_.reset();
    }
    seen_ = r.seen;
    sum_ = r.sum;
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
