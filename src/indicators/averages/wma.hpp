#pragma once
// Wma<In>: the linearly weighted moving average of the last `period` values
// of a Real source (weight 1 for the oldest up to `period` for the newest,
// divided by period (period + 1) / 2), in constant time per bar. A bar
// without a source value yields nothing and leaves the window untouched.
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/ring_tail.hpp"
#include "indicators/kernels/wma_state.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// wma(source, period): the linearly weighted moving average.
inline constexpr ParamDescription kWmaParams[] = {
    describe::child("source", "close", "the values averaged"),
    describe::count("period", describe::window(sizeof(double), "WMA period must be greater than zero"),
                    "the number of values averaged"),
};
inline constexpr NodeDescription kWmaNode{"wma", "moving averages", kWmaParams,
                                          "Weighted moving average of `source` over `period`."};

// What Wma's and Hma's constructors would stop with: a period of 0 gives
// "WMA period must be greater than zero".
Status wma_check(Count period);

template <class In>
class Wma {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, double>;

  // Stops as wma_check says.
  Wma(Source source, Count period);
  static Result<Wma> create(Source source, Count period);

  std::optional<double> update(const In& in);
  // update over a column of inputs, each row's result into `sink`, with the
  // window's position and sums in locals.
  template <class Sink>
  void column(std::span<const In> in, const Sink& sink) {
    runtime::with_source_rows(source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
      // Locals over the run (the sink's stores cannot alias them), stored
      // back at its end, so a stop in a later run of the source leaves the
      // node holding exactly the rows it took.
      WmaState::Run r = state_.run();
      bool have = value_.has_value();
      double v = have ? *value_ : 0.0;
      std::size_t i = 0;
      constexpr bool kDense = std::is_same_v<std::remove_cvref_t<decltype(rows)>, runtime::DirectRows<double>>;
      for (; i < n && (!kDense || r.len < r.cap); ++i) {
        have = rows.has(i) && r.step(rows.get(i));
        if (have) {
          v = r.current();
          sink.put(b + i, v);
        } else {
          sink.none(b + i);
        }
      }
      if constexpr (kDense) {
        if (i < n) {
          // Every row a sample on a full window: a sample evicted from
          // inside the run is read from the run, and only the last `period`
          // samples are written to the slots, at the end.
          const double* x = rows.p;
          const std::size_t start = i, cap = r.cap, head = r.head;
          double sum = r.sum, weighted = r.weighted;
          const double pf = r.period_f, divisor = r.divisor;
          const std::size_t in_slots = n - start < cap ? n - start : cap;
          std::size_t slot = head;
          for (std::size_t k = 0; k < in_slots; ++k, ++i) {
            const double sum_old = sum;
            const double evicted = r.slots[slot];
            r.slots[slot] = x[i];
            if (++slot == cap) slot = 0;
            sum = x[i] + (sum_old - evicted);
            weighted = (pf * x[i]) + (weighted - sum_old);
            v = weighted / divisor;
            sink.put(b + i, v);
          }
          for (; i < n; ++i) {
            const double sum_old = sum;
            sum = x[i] + (sum_old - x[i - cap]);
            weighted = (pf * x[i]) + (weighted - sum_old);
            v = weighted / divisor;
            sink.put(b + i, v);
          }
          write_ring_tail(r.slots, cap, head, x, start, n);
          r.head = (head + (n - start)) % cap;
          r.sum = sum;
          r.weighted = weighted;
          have = true;
        }
      }
      state_.commit(r);
      if (have) {
        value_ = v;
      } else {
        value_.reset();
      }
    });
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1) + period - 1, u, and their saturating sum.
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
  WmaState state_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

// The node and its erased form, for every root. The node's members are
// instantiated as well, since the composite nodes call them directly.
KAVORA_EXTERN_NODES(Wma)
