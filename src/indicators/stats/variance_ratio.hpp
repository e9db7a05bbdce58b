#pragma once
// VarianceRatio<In>: the Lo-MacKinlay variance ratio of the last `period`
// source values: the variance of the overlapping `lag`-step differences,
// scaled to one step with the bias correction, over the variance of the
// one-step differences. 1 under a random walk, above 1 when trending, below
// 1 when mean-reverting; exactly 1 when the one-step differences do not
// vary. Both variances are recomputed over the window on every bar.
#include <cstddef>
#include <optional>
#include <span>

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/ring.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// variance_ratio(source, period, lag=2); the period must also be at least lag + 2.
inline constexpr ParamDescription kVarianceRatioParams[] = {
    describe::child("source", "close", "the values measured"),
    describe::count("period", describe::window(sizeof(double), "window period must be greater than zero"),
                    "the number of values measured"),
    describe::at_least(describe::count("lag", 2, {}, "the step of the differences compared"), 2),
};
inline constexpr NodeDescription kVarianceRatioNode{"variance_ratio", "rolling statistics", kVarianceRatioParams,
                                                    "Lo-MacKinlay variance ratio of `source` over `period`."};

// What VarianceRatio's constructor would stop with: "variance_ratio period
// must be at least lag + 2 (need >1 overlapping block)" when period < lag +
// 2, or the too-large message for a window that could never be held.
Status variance_ratio_check(Count period, Count lag);

// The ratio over a window w[0..n) (oldest first), n >= lag + 2, in the
// fixed order of operations.
double variance_ratio_of(const Ring<double>& w, Count lag);

template <class In>
class VarianceRatio {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, double>;

  // Stops as variance_ratio_check says.
  VarianceRatio(Source source, Count period, Count lag);
  static Result<VarianceRatio> create(Source source, Count period, Count lag);

  std::optional<double> update(const In& in);
  // update over a column of inputs, each row's result into `sink`.
  template <class Sink>
  void column(std::span<const In> in, const Sink& sink) {
    if (in.empty()) return;
    bool have = false;
    double v = 0.0;
    runtime::with_source_rows(source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        have = false;
        if (rows.has(i)) {
          window_.push(rows.get(i));
          have = window_.full();
        }
        if (have) {
          v = variance_ratio_of(window_, lag_);
          sink.put(b + i, v);
        } else {
          sink.none(b + i);
        }
      }
    });
    if (have) {
      value_ = v;
    } else {
      value_.reset();
    }
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1) + period - 1, u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"lag", "period", "source", "value", "window"}.
  Json save_state() const;
  // A saved window longer than `period` is refused: the node could never
  // trim it back to its period.
  Status load_state(const Json& doc);

  Count period() const noexcept { return window_.capacity(); }
  Count lag() const noexcept { return lag_; }
  const Ring<double>& window() const noexcept { return window_; }

 private:
  Source source_;
  Ring<double> window_;
  Count lag_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

KAVORA_EXTERN_NODES(VarianceRatio)
