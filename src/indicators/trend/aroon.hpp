#pragma once
// Aroon<In>: how recently the highest high and the lowest low of the last
// period + 1 candles occurred. Up and down are 100 on the bar that sets the
// extreme and 0 when it is `period` bars old (ties go to the most recent
// bar); the oscillator is up - down. A bar without a candle changes nothing
// and yields nothing: the windows span candles, not bars.
#include <array>
#include <optional>
#include <string_view>

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/window_extreme.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

struct AroonValue {
  double up = 0.0;
  double down = 0.0;
  double oscillator = 0.0;
  // The lines by name, in record order.
  static constexpr std::array<std::string_view, 3> kLines = {"up", "down", "oscillator"};
  std::array<double, 3> lines() const noexcept { return {up, down, oscillator}; }
  friend bool operator==(const AroonValue&, const AroonValue&) = default;
};

// aroon(period=14) over candles: its windows hold period + 1 candles.
inline constexpr ParamDescription kAroonParams[] = {
    describe::child("source", "current", "the candles read"),
    describe::count("period", 14,
                    describe::window(2 * sizeof(ExtremeEntry), "window period must be greater than zero", "window", 1),
                    "the look-back of the extremes"),
};
inline constexpr NodeDescription kAroonNode{"aroon", "trend / directional", kAroonParams,
                                            "Aroon indicator: {up, down, oscillator}.", AroonValue::kLines};

// What Aroon's constructor would stop with: its windows hold period + 1
// candles, so the largest count (whose window size wraps to 0) gives
// "window period must be greater than zero".
Status aroon_check(Count period);

template <class In>
class Aroon {
 public:
  using Input = In;
  using Output = AroonValue;
  using Source = runtime::Chain<In, market::Candle>;

  // Stops as aroon_check says.
  Aroon(Source source, Count period);
  static Result<Aroon> create(Source source, Count period);

  std::optional<AroonValue> update(const In& in);
  // Present while the three lines are.
  std::optional<AroonValue> value() const noexcept;
  bool is_ready() const noexcept { return up_ && down_ && oscillator_; }
  // max(w, 1) + period, u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset();
  // {"down", "highest", "lowest", "oscillator", "period", "source", "up"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return period_; }
  const Source& source() const noexcept { return source_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  Source source_;
  Count period_;
  WindowMax highest_;
  WindowMin lowest_;
  std::optional<double> up_;
  std::optional<double> down_;
  std::optional<double> oscillator_;
};

}  // namespace kavora::indicators

// The node and its erased form, for every root. The node's members are
// instantiated as well, since the composite nodes call them directly.
KAVORA_EXTERN_CANDLE_NODES(Aroon)
