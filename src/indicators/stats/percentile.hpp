#pragma once
// Percentile<In>: the `pct`-quantile of the last `period` source values,
// interpolated linearly between the two samples around position
// (n - 1) × pct in ascending order (the type-7 sample quantile).
// PercentileRank<In>: the fraction of those values not greater than the
// newest one, itself included: count(v <= x) / period, in (0, 1].
//
// Both read the ascending copy that WindowQuantile keeps incrementally, so
// a value costs a binary search and two shifts, never a sort. NaN samples
// stand before every ordered sample in that copy: a quantile reads them by
// position, and a rank counts them as not greater than the value ranked.
#include <cstddef>
#include <optional>
#include <span>

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/window_quantile.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// percentile(source, period, pct=0.5) and percentile_rank(source, period).
inline constexpr std::size_t kPercentileSlotBytes = 2 * sizeof(double);
inline constexpr ParamDescription kPercentileParams[] = {
    describe::child("source", "close", "the values ranked"),
    describe::count("period", describe::window(kPercentileSlotBytes, "window period must be greater than zero"),
                    "the number of values ranked"),
    describe::number("pct", 0.5, describe::fraction("percentile pct must lie in [0.0, 1.0], got "),
                     "the quantile, from 0 (the least) to 1 (the greatest)"),
};
inline constexpr NodeDescription kPercentileNode{"percentile", "rolling statistics", kPercentileParams,
                                                 "The `pct`-quantile of the last `period` values of `source`."};
inline constexpr ParamDescription kPercentileRankParams[] = {
    describe::child("source", "close", "the values ranked"),
    describe::count("period", describe::window(kPercentileSlotBytes, "window period must be greater than zero"),
                    "the number of values ranked"),
};
inline constexpr NodeDescription kPercentileRankNode{
    "percentile_rank", "rolling statistics", kPercentileRankParams,
    "Where the current value sits in its own trailing `period`-bar distribution."};

// What Percentile's constructor would stop with, checked in this order:
// "percentile pct must lie in [0.0, 1.0], got {pct}" (NaN included), then
// the window's "window period must be greater than zero", then the
// too-large message.
Status percentile_check(Count period, double pct);
// What PercentileRank's constructor would stop with.
Status percentile_rank_check(Count period);

// The type-7 quantile of an ascending run (n >= 1), in the fixed order:
// (1 - frac) × s[lo] + frac × s[hi].
double quantile_of(const double* ascending, std::size_t n, double pct) noexcept;
// count(!(x < s)) / period over the ascending copy of a full window.
double rank_of(const WindowQuantile& w, double x) noexcept;

// The column loop of both: each present row enters `w`; a full window gives
// out(x) for the row's value x. Returns the last row's result, if any.
template <class In, class Sink, class Out>
std::optional<double> window_quantile_column(runtime::Chain<In, double>& source, WindowQuantile& w,
                                             std::span<const In> in, const Sink& sink, const Out& out) {
  bool have = false;
  double v = 0.0;
  runtime::with_source_rows(source, in, [&](const auto& rows, std::size_t b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      have = rows.has(i) && w.update(rows.get(i));
      if (have) {
        v = out(rows.get(i));
        sink.put(b + i, v);
      } else {
        sink.none(b + i);
      }
    }
  });
  if (!have) return std::nullopt;
  return v;
}

template <class In>
class Percentile {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, double>;

  // Stops as percentile_check says.
  Percentile(Source source, Count period, double pct);
  static Result<Percentile> create(Source source, Count period, double pct);

  std::optional<double> update(const In& in);
  // update over a column of inputs, each row's result into `sink`.
  template <class Sink>
  void column(std::span<const In> in, const Sink& sink) {
    column_of(in, sink, [this](double) {
      const auto s = window_.sorted();
      return quantile_of(s.data(), s.size(), pct_);
    });
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1) + period - 1, u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"pct", "source", "value", "window"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return window_.period(); }
  double pct() const noexcept { return pct_; }
  const WindowQuantile& window() const noexcept { return window_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  template <class Sink, class Out>
  void column_of(std::span<const In> in, const Sink& sink, const Out& out) {
    if (in.empty()) return;
    value_ = window_quantile_column(source_, window_, in, sink, out);
  }
  Source source_;
  WindowQuantile window_;
  double pct_;
  std::optional<double> value_;
};

template <class In>
class PercentileRank {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, double>;

  // Stops as percentile_rank_check says.
  PercentileRank(Source source, Count period);
  static Result<PercentileRank> create(Source source, Count period);

  std::optional<double> update(const In& in);
  // update over a column of inputs, each row's result into `sink`.
  template <class Sink>
  void column(std::span<const In> in, const Sink& sink) {
    column_of(in, sink, [this](double x) { return rank_of(window_, x); });
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"source", "value", "window"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return window_.period(); }
  const WindowQuantile& window() const noexcept { return window_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  template <class Sink, class Out>
  void column_of(std::span<const In> in, const Sink& sink, const Out& out) {
    if (in.empty()) return;
    value_ = window_quantile_column(source_, window_, in, sink, out);
  }
  Source source_;
  WindowQuantile window_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

KAVORA_EXTERN_NODES(Percentile)
KAVORA_EXTERN_NODES(PercentileRank)
