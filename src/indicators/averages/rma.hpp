#pragma once
// Rma<In>: Wilder's running moving average of a Real source, seeded by the
// plain mean of its first `period` values and then moved by 1 / period of
// the distance to each new value. A bar without a source value yields
// nothing and counts neither toward the seed nor the average.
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

// rma(source, period): Wilder's running moving average.
inline constexpr ParamDescription kRmaParams[] = {
    describe::child("source", "close", "the values averaged"),
    describe::count("period", describe::non_zero("Wilder period must be greater than zero"),
                    "the seed's length and the inverse of the smoothing factor"),
};
inline constexpr NodeDescription kRmaNode{"rma", "moving averages", kRmaParams,
                                          "Wilder (running) moving average of `source` over `period`."};

// What the Wilder smoothings' constructors (Rma, Atr, Dmi, Adx) would stop
// with: a period of 0 gives "Wilder period must be greater than zero".
Status wilder_check(Count period);

template <class In>
class Rma {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, double>;

  // Stops as wilder_check says.
  Rma(Source source, Count period);
  static Result<Rma> create(Source source, Count period);

  std::optional<double> update(const In& in) { return runtime::update_by_step(*this, in); }
  bool step(const In& in, double& out);
  // update over a column of inputs, each row's result into `sink`, with the
  // average in locals.
  template <class Sink>
  void column(std::span<const In> in, const Sink& sink) {
    runtime::with_source_rows(source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
      // Locals over the run (the sink's stores cannot alias them), stored
      // back at its end, so a stop in a later run of the source leaves the
      // node holding exactly the rows it took.
      WilderState::Run r = state_.run();
      bool have = value_.has_value();
      for (std::size_t i = 0; i < n; ++i) {
        have = rows.has(i) && r.step(rows.get(i));
        if (have) {
          sink.put(b + i, r.value);
        } else {
          sink.none(b + i);
        }
      }
      state_.commit(r);
      if (have) {
        value_ = r.value;
      } else {
        value_.reset();
      }
    });
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1) + period - 1, u + s(period), and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"source", "state", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return state_.period(); }
  const Source& source() const noexcept { return source_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  Source source_;
  WilderState state_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

// The node and its erased form, for every root. The node's members are
// instantiated as well, since the composite nodes call them directly.
KAVORA_EXTERN_NODES(Rma)
