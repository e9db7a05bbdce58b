#pragma once
// Sar<In>: the parabolic stop-and-reverse over a candle source: a trailing
// level below the price while long and above it while short, accelerating
// toward the price (by `step` per new extreme, up to `max`) and flipping
// sides when a bar's range touches it. The first value comes on the second
// candle. A bar without a candle changes nothing and yields nothing.
#include <optional>

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// sar(step=0.02, max=0.2) over candles; max must also be at least step.
inline constexpr ParamDescription kSarParams[] = {
    describe::child("source", "current", "the candles read"),
    describe::number("step", 0.02, describe::positive("SAR acceleration step must be positive"),
                     "the acceleration increment"),
    describe::number("max", 0.2, {}, "the acceleration's cap"),
};
inline constexpr NodeDescription kSarNode{"sar", "trend / directional", kSarParams,
                                          "Parabolic SAR: a trailing stop that accelerates with the trend."};

// The checks of Sar's constructor, in order, as an error: "SAR acceleration
// step must be positive" unless step > 0, then "SAR maximum must be at
// least the step" unless max >= step (NaN fails both).
Status sar_check(double step, double max);

template <class In>
class Sar {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, market::Candle>;

  // Stops as sar_check says.
  Sar(Source source, double step, double max);
  static Result<Sar> create(Source source, double step, double max);

  std::optional<double> update(const In& in);
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1) + 1, u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"af", "bars", "ep", "is_long", "max", "prev_high", "prev_low", "sar",
  // "source", "step", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  double step() const noexcept { return step_; }
  double max() const noexcept { return max_; }
  bool is_long() const noexcept { return is_long_; }
  double af() const noexcept { return af_; }
  double ep() const noexcept { return ep_; }
  // The level prepared for the next candle.
  double next_sar() const noexcept { return sar_; }
  const Source& source() const noexcept { return source_; }

 private:
  void clear() noexcept;

  Source source_;
  double step_;
  double max_;
  Count bars_ = 0;
  bool is_long_ = true;
  double af_;
  double ep_ = 0.0;
  double sar_ = 0.0;
  double prev_high_ = 0.0;
  double prev_low_ = 0.0;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

// The node and its erased form, for every root. The node's members are
// instantiated as well, since the composite nodes call them directly.
KAVORA_EXTERN_CANDLE_NODES(Sar)
