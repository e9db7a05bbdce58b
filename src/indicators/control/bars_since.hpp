#pragma once
// Event clocks, both yielding a whole number as a float:
//   BarsSince<In>            bars since a signal last read true: 0 on the
//                            firing bar, then 1, 2, ... (saturating); nothing
//                            until the first true. A bar without a signal
//                            repeats the count.
//   BarsSinceExtreme<In, Op> samples since the source set the highest (MaxOp)
//                            or lowest (MinOp) of its last `period` samples,
//                            0 to period - 1, the newest of equal extremes
//                            counting; nothing until `period` samples came.
//                            A bar without a source value is no sample.
#include <cstdint>
#include <optional>

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/window_extreme.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

template <class In>
class BarsSince {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, bool>;

  explicit BarsSince(Source source) : source_(std::move(source)) {}

  std::optional<double> update(const In& in);
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // The source's warm-up and unstable counts, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"count", "source", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  std::optional<std::uint64_t> count() const noexcept { return count_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  Source source_;
  std::optional<std::uint64_t> count_;
  std::optional<double> value_;
};

// bars_since_high(source, period) and bars_since_low(source, period).
inline constexpr ParamDescription kBarsSinceExtremeParams[] = {
    describe::child("source", "close", "the values watched"),
    describe::count("period", describe::window(sizeof(ExtremeEntry), "window period must be greater than zero"),
                    "the window of the extreme"),
};
inline constexpr NodeDescription kBarsSinceHighNode{"bars_since_high", "event timing", kBarsSinceExtremeParams,
                                                    "Bars elapsed since `source` last set a new `period`-bar high."};
inline constexpr NodeDescription kBarsSinceLowNode{"bars_since_low", "event timing", kBarsSinceExtremeParams,
                                                   "Bars elapsed since `source` last set a new `period`-bar low."};

// What BarsSinceExtreme's constructor would stop with.
Status bars_since_extreme_check(Count period);

template <class In, class Op>
class BarsSinceExtreme {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, double>;

  // Stops as bars_since_extreme_check says.
  BarsSinceExtreme(Source source, Count period);
  static Result<BarsSinceExtreme> create(Source source, Count period);

  std::optional<double> update(const In& in);
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1) + period - 1, u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"extreme", "source", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return extreme_.period(); }
  const WindowExtreme<Op>& window() const noexcept { return extreme_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  Source source_;
  WindowExtreme<Op> extreme_;
  std::optional<double> value_;
};

template <class In>
using BarsSinceHigh = BarsSinceExtreme<In, MaxOp>;
template <class In>
using BarsSinceLow = BarsSinceExtreme<In, MinOp>;

}  // namespace kavora::indicators

KAVORA_EXTERN_NODES(BarsSince)
KAVORA_EXTERN_NODES(BarsSinceExtreme, MaxOp)
KAVORA_EXTERN_NODES(BarsSinceExtreme, MinOp)
