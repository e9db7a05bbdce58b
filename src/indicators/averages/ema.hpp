#pragma once
// Ema<In>: the exponential moving average of a Real source with smoothing
// factor alpha = 2 / (period + 1), seeded by the first source value, which
// it yields as its first output. A bar without a source value yields nothing
// and leaves the smoothing as it was.
#include <cstddef>
#include <optional>
#include <span>

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/ema_state.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// ema(source, period): the exponential moving average.
inline constexpr ParamDescription kEmaParams[] = {
    describe::child("source", "close", "the values averaged"),
    describe::count("period", describe::non_zero("alpha must be in (0, 1]"), "sets alpha = 2 / (period + 1)"),
};
inline constexpr NodeDescription kEmaNode{"ema", "moving averages", kEmaParams,
                                          "Exponential moving average of `source` over `period`."};

// What Ema's constructor would stop with: "alpha must be in (0, 1]" unless
// 2 / (period + 1) lies in (0, 1] (so a period of 0 fails).
Status ema_check(Count period);

template <class In>
class Ema {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, double>;

  // alpha = 2.0 / (period + 1.0); stops as ema_check says.
  Ema(Source source, Count period);
  // Over a smoothing state made by the caller (EmaState(period)).
  Ema(Source source, EmaState state);
  static Result<Ema> create(Source source, Count period);

  std::optional<double> update(const In& in) { return runtime::update_by_step(*this, in); }
  bool step(const In& in, double& out);
  // update over a column of inputs, each row's result into `sink`.
  template <class Sink>
  void column(std::span<const In> in, const Sink& sink) {
    EmaState::Run run = state_.run();
    bool have = value_.has_value();
    runtime::with_source_rows(source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
      // Locals over the run: the sink's stores cannot alias them.
      EmaState::Run r = run;
      bool h = have;
      std::size_t i = 0;
      // Until the average is seeded, then without the seeding test.
      for (; i < n && !r.seeded; ++i) {
        if (!rows.has(i)) {
          h = false;
          sink.none(b + i);
          continue;
        }
        h = true;
        sink.put(b + i, r.step(rows.get(i)));
      }
      for (; i < n; ++i) {
        if (!rows.has(i)) {
          h = false;
          sink.none(b + i);
          continue;
        }
        h = true;
        sink.put(b + i, r.step_seeded(rows.get(i)));
      }
      run = r;
      have = h;
    });
    state_.commit(run);
    if (have) {
      value_ = run.v;
    } else {
      value_.reset();
    }
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1), u + k(alpha), and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"source", "state", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  double alpha() const noexcept { return state_.alpha(); }
  const Source& source() const noexcept { return source_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  Source source_;
  EmaState state_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

// The node and its erased form, for every root. The node's members are
// instantiated as well, since the composite nodes call them directly.
KAVORA_EXTERN_NODES(Ema)
