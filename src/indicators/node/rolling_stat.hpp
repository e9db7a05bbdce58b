#pragma once
// RollingStat<In, Op>: one statistic of the last `period` values a Real
// source yielded, read off a WindowStats once the window is full. The
// standard deviation, z-score, skewness and kurtosis are this node with
// their own output rule Op:
//   static double output(const WindowStats& full_window, double newest);
// and, for a rule that reads the mean and the variance only, the same from
// the window's mean and population variance (so the column can take
// several rows a pass):
//   static double output_centred(double mean, double var, double newest);
//
// A bar on which the source yields nothing yields nothing and leaves the
// window untouched (the window counts values, not bars). Values enter
// unfiltered: a NaN or an infinity stays in the running sum, so every later
// output is NaN until reset or the load of an earlier state.
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "indicators/node/instances.hpp"
#include "indicators/node/settling.hpp"
#include "indicators/kernels/window_stats.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// What a window of `period` slots of `slot_bytes` bytes would stop with at
// construction: "window period must be greater than zero" for 0, or the
// too-large message of check_window_size when it could never be held.
Status window_period_check(Count period, std::size_t slot_bytes);
// The same check as a stop; returns period.
std::size_t checked_window_period(Count period, std::size_t slot_bytes);

template <class In, class Op>
class RollingStat {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, double>;

  // Stops as window_period_check(period, sizeof(double)) says.
  RollingStat(Source source, Count period)
      : source_(std::move(source)), stats_(checked_window_period(period, sizeof(double))) {}
  static Result<RollingStat> create(Source source, Count period) {
    KAVORA_TRY(window_period_check(period, sizeof(double)));
    return RollingStat(std::move(source), period);
  }

  std::optional<double> update(const In& in) {
    const std::optional<double> x = source_.update(in);
    if (x && stats_.update(*x)) {
      value_ = Op::output(stats_, *x);
    } else {
      value_.reset();
    }
    return value_;
  }
  // update over a column of inputs, each row's result into `sink`.
  template <class Sink>
  void column(std::span<const In> in, const Sink& sink) {
    if (in.empty()) return;
    bool have = false;
    double v = 0.0;
    if constexpr (requires(double x) { Op::output_centred(x, x, x); }) {
      // The window's means and variances, several rows a pass.
      runtime::with_source_rows(source_, in, [&](const auto& rows_in, std::size_t b, std::size_t n) {
        // What the rows read, in locals of this run: the window's stores
        // (and the sink's) could alias whatever is reached by reference.
        const auto rows = rows_in;
        const Sink out = sink;
        bool hv = have;
        double lv = v;
        stats_.update_each_centred(rows, n, [&](std::size_t i, bool full, double mean, double var) {
          hv = full;
          if (full) {
            lv = Op::output_centred(mean, var, rows.get(i));
            out.put(b + i, lv);
          } else {
            out.none(b + i);
          }
        });
        have = hv;
        v = lv;
      });
    } else {
      runtime::with_source_rows(source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
          have = rows.has(i) && stats_.update(rows.get(i));
          if (have) {
            v = Op::output(stats_, rows.get(i));
            sink.put(b + i, v);
          } else {
            sink.none(b + i);
          }
        }
      });
    }
    if (have) {
      value_ = v;
    } else {
      value_.reset();
    }
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1) + period - 1, the source's unstable count, their saturating sum.
  Count warm_up_bars() const { return window_warm_up(source_.warm_up_bars(), stats_.period()); }
  Count unstable_bars() const { return source_.unstable_bars(); }
  void reset() {
    source_.reset();
    value_.reset();
    stats_.reset();
  }

  // {"source", "stats", "value"}.
  Json save_state() const {
    Json j = Json::object();
    j["source"] = source_.save_state();
    j["stats"] = stats_.save_state();
    j["value"] = runtime::state::save(value_);
    return j;
  }
  Status load_state(const Json& doc) {
    auto l = runtime::state::Loader::open(doc);
    if (!l) return fail(std::move(l).error());
    KAVORA_TRY(l->child("source", source_));
    KAVORA_TRY(l->kernel("stats", stats_));
    return l->field("value", value_);
  }

  Count period() const noexcept { return stats_.period(); }
  const Source& source() const noexcept { return source_; }
  const WindowStats& stats() const noexcept { return stats_; }

 private:
  Source source_;
  WindowStats stats_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators
