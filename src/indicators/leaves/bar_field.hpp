#pragma once
// BarField<F>: the candle-field leaf of candle-rooted chains (input a
// Candle, output one number of it), held by value inside the node that
// reads it. Every candle gives a value, NaN and infinities included; the
// leaf keeps its last output and has no state to save.
#include <cstddef>
#include <optional>
#include <span>

#include "indicators/leaves/candle_field.hpp"
#include "market/candle.hpp"
#include "util/json.hpp"
#include "util/sat.hpp"

namespace kavora::indicators {

// The field markers of the candle-rooted leaves: the candle-field selectors
// (typical = ((high + low) + close) / 3.0, median = (high + low) * 0.5).
using BarOpen = OpenField;
using BarHigh = HighField;
using BarLow = LowField;
using BarClose = CloseField;
using BarVolume = VolumeField;
using BarTypical = TypicalField;
using BarMedian = MedianField;

template <class F>
class BarField {
 public:
  using Input = market::Candle;
  using Output = double;

  std::optional<double> update(const market::Candle& c) noexcept {
    const double v = F::of(c);
    last_ = v;
    return v;
  }
  bool step(const market::Candle& c, double& out) noexcept {
    const double v = F::of(c);
    last_ = v;
    out = v;
    return true;
  }
  // A chain holding the leaf runs it itself (runtime::HeldLeaf).
  static constexpr runtime::HeldLeaf kHeldLeaf = F::kHeldLeaf;
  std::optional<double>& kept() noexcept { return last_; }
  // update over a column of candles, each row's field into `sink`.
  template <class Sink>
  void column(std::span<const market::Candle> in, const Sink& sink) {
    for (std::size_t i = 0; i < in.size(); ++i) sink.put(i, F::of(in[i]));
    if (!in.empty()) last_ = F::of(in.back());
  }
  std::optional<double> value() const noexcept { return last_; }
  bool is_ready() const noexcept { return last_.has_value(); }
  Count warm_up_bars() const noexcept { return 1; }
  Count unstable_bars() const noexcept { return 0; }
  Count stable_bars() const noexcept { return 1; }
  void reset() noexcept { last_.reset(); }
  Json save_state() const { return Json(nullptr); }
  Status load_state(const Json&) { return {}; }

 private:
  std::optional<double> last_;
};

}  // namespace kavora::indicators

// X(BarField<F>) for the seven field markers.
#define KAVORA_FOR_EACH_BAR_FIELD(X)                                  \
  X(::kavora::indicators::BarField<::kavora::indicators::BarOpen>)    \
  X(::kavora::indicators::BarField<::kavora::indicators::BarHigh>)    \
  X(::kavora::indicators::BarField<::kavora::indicators::BarLow>)     \
  X(::kavora::indicators::BarField<::kavora::indicators::BarClose>)   \
  X(::kavora::indicators::BarField<::kavora::indicators::BarVolume>)  \
  X(::kavora::indicators::BarField<::kavora::indicators::BarTypical>) \
  X(::kavora::indicators::BarField<::kavora::indicators::BarMedian>)
