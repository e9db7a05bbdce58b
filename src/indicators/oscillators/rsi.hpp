#pragma once
// Rsi<In>: the relative strength index of a Real source. Each bar-to-bar
// change is split into an upward and a downward move, both smoothed with
// Wilder's average over `period` changes; the index is
// 100 - 100 / (gain / loss + 1), and 100 when the average loss is zero.
// A bar on which the source yields nothing yields nothing and leaves the
// previous value and both averages untouched: the next present value is
// compared with the last present one.
#include <cstddef>
#include <optional>
#include <span>

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/wilder_state.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// rsi(source, period=14): the relative strength index.
inline constexpr ParamDescription kRsiParams[] = {
    describe::child("source", "close", "the values whose changes are weighed"),
    describe::count("period", 14, describe::non_zero("period must be greater than zero"),
                    "the Wilder smoothing period of the moves"),
};
inline constexpr NodeDescription kRsiNode{"rsi", "oscillators", kRsiParams,
                                          "Relative strength index of `source` over `period`."};

// What Rsi's constructor would stop with: a period of 0 gives
// "period must be greater than zero".
Status rsi_check(Count period);

template <class In>
class Rsi {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, double>;

  // Stops as rsi_check says.
  Rsi(Source source, Count period);
  static Result<Rsi> create(Source source, Count period);

  std::optional<double> update(const In& in) { return runtime::update_by_step(*this, in); }
  bool step(const In& in, double& out) {
    double x = 0.0;
    if (!source_.step(in, x)) {
      value_.reset();
      return false;
    }
    if (!prev_) {
      prev_ = x;
      value_.reset();
      return false;
    }
    const double d = x - *prev_;
    prev_ = x;
    // A NaN change is neither a rise nor a fall.
    const double up = d > 0.0 ? d : 0.0;
    const double down = d < 0.0 ? -d : 0.0;
    double g = 0.0;
    double l = 0.0;
    const bool have_g = gain_.step(up, g);
    const bool have_l = loss_.step(down, l);
    if (!(have_g && have_l)) {
      value_.reset();
      return false;
    }
    const double v = l == 0.0 ? 100.0 : 100.0 - 100.0 / (g / l + 1.0);
    value_ = v;
    out = v;
    return true;
  }

  // update over a column of inputs, each row's result into `sink`, with the
  // previous value and both averages in locals.
  template <class Sink>
  void column(std::span<const In> in, const Sink& sink) {
    runtime::with_source_rows(source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
      // Locals over the run (the sink's stores cannot alias them), stored
      // back at its end, so a stop in a later run of the source leaves the
      // node holding exactly the rows it took.
      WilderState::Run gain = gain_.run();
      WilderState::Run loss = loss_.run();
      bool have_prev = prev_.has_value();
      double prev = have_prev ? *prev_ : 0.0;
      bool have = value_.has_value();
      double v = have ? *value_ : 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        have = false;
        if (rows.has(i)) {
          const double x = rows.get(i);
          if (have_prev) {
            const double d = x - prev;
            // A NaN change is neither a rise nor a fall.
            const double up = d > 0.0 ? d : 0.0;
            const double down = d < 0.0 ? -d : 0.0;
            const bool g = gain.step(up);
            const bool l = loss.step(down);
            if (g && l) {
              v = loss.value == 0.0 ? 100.0 : 100.0 - 100.0 / (gain.value / loss.value + 1.0);
              have = true;
            }
          }
          prev = x;
          have_prev = true;
        }
        if (have) {
          sink.put(b + i, v);
        } else {
          sink.none(b + i);
        }
      }
      gain_.commit(gain);
      loss_.commit(loss);
      if (have_prev) prev_ = prev;
      if (have) {
        value_ = v;
      } else {
        value_.reset();
      }
    });
  }

  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1) + period, u + k(period), and their saturating sum, where k is
  // the settling tail of a Wilder average.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"gain", "loss", "prev", "source", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return gain_.period(); }
  const Source& source() const noexcept { return source_; }
  const WilderState& gain() const noexcept { return gain_; }
  const WilderState& loss() const noexcept { return loss_; }
  std::optional<double> prev() const noexcept { return prev_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  Source source_;
  std::optional<double> prev_;
  WilderState gain_;
  WilderState loss_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

KAVORA_EXTERN_NODES(Rsi)
