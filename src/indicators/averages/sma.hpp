#pragma once
// Sma<In>: the simple moving average of the last `period` values of a Real
// source, kept with a running sum so that every bar costs the same whatever
// the period. A bar on which the source yields nothing yields nothing and
// leaves the window untouched: the window counts source values, not bars.
#include <cstddef>
#include <optional>
#include <type_traits>
#include <span>

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/ring_tail.hpp"
#include "indicators/kernels/window_stats.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// sma(source, period): the simple moving average.
inline constexpr ParamDescription kSmaParams[] = {
    describe::child("source", "close", "the values averaged"),
    describe::count("period", describe::window(sizeof(double), "window period must be greater than zero"),
                    "the number of values averaged"),
};
inline constexpr NodeDescription kSmaNode{"sma", "moving averages", kSmaParams,
                                          "Simple moving average of `source` over `period`."};

// What Sma's constructor would stop with, as an error: a period of 0 gives
// "window period must be greater than zero".
Status sma_check(Count period);

template <class In>
class Sma {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, double>;

  // Stops as sma_check says.
  Sma(Source source, Count period);
  // The constructor with its stop returned as an error.
  static Result<Sma> create(Source source, Count period);

  std::optional<double> update(const In& in) { return runtime::update_by_step(*this, in); }
  bool step(const In& in, double& out);
  // step once the source has been advanced: `x` its value when `has`, else
  // it yielded nothing.
  [[gnu::always_inline]] bool take(bool has, double x, double& out) {
    if (!has || !stats_.update(x)) {
      value_.reset();
      return false;
    }
    const double v = stats_.sum() / period_;
    value_ = v;
    out = v;
    return true;
  }
  // take for n rows that each carry a sample, x[0 .. n), each row's result
  // into rows 0 .. n of `sink`: the node as n calls of take leave it.
  template <class Sink>
  void take_run(const double* x, std::size_t n, const Sink& sink) {
    bool have = value_.has_value();
    double v = have ? *value_ : 0.0;
    dense_run(x, n, sink, 0, have, v, period_);
    if (have) {
      value_ = v;
    } else {
      value_.reset();
    }
  }
  // update over a column of inputs, each row's result into `sink`.
  template <class Sink>
  void column(std::span<const In> in, const Sink& sink) {
    bool have = value_.has_value();
    double v = have ? *value_ : 0.0;
    const double period = static_cast<double>(stats_.period());
    runtime::with_source_rows(source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(rows)>, runtime::DirectRows<double>>) {
        dense_run(rows.p, n, sink, b, have, v, period);
      } else {
        stats_.update_each(rows, n, [&](std::size_t i, bool full, double sum) {
          have = full;
          if (full) {
            v = sum / period;
            sink.put(b + i, v);
          } else {
            sink.none(b + i);
          }
        });
      }
    });
    if (have) {
      value_ = v;
    } else {
      value_.reset();
    }
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1) + period - 1, u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  void reset();
  // {"source", "stats", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return stats_.period(); }
  const Source& source() const noexcept { return source_; }
  Source& source() noexcept { return source_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);

  // The column over rows read in place, every row a sample (x[0 .. n) to
  // rows b .. b + n of `sink`): the same pushes and sums as update, with the
  // state in locals. Once the window is full a sample evicted from inside
  // the run is read from the run, and only the last `period` samples are
  // written to the window's slots, at the end.
  template <class Sink>
  void dense_run(const double* x, std::size_t n, const Sink& sink, std::size_t b, bool& have_out, double& v_out,
                 double period) {
    WindowStats::Cursor c = stats_.cursor();
    bool have = have_out;
    double v = v_out;
    std::size_t i = 0;
    for (; i < n && c.len < c.cap; ++i) {
      have = c.push(x[i]);
      if (have) {
        v = c.sum / period;
        sink.put(b + i, v);
      } else {
        sink.none(b + i);
      }
    }
    const std::size_t start = i, cap = c.cap, head = c.head;
    double sum = c.sum;
    // The rows whose evicted sample lies in the slots.
    const std::size_t in_slots = n - start < cap ? n - start : cap;
    std::size_t slot = head;
    for (std::size_t k = 0; k < in_slots; ++k, ++i) {
      const double e = c.slots[slot];
      c.slots[slot] = x[i];
      if (++slot == cap) slot = 0;
      sum = x[i] + (sum - e);
      v = sum / period;
      sink.put(b + i, v);
    }
    for (; i < n; ++i) {
      sum = x[i] + (sum - x[i - cap]);
      v = sum / period;
      sink.put(b + i, v);
    }
    write_ring_tail(c.slots, cap, head, x, start, n);
    if (n > start) {
      c.head = (head + (n - start)) % cap;
      c.sum = sum;
      have = true;
    }
    stats_.commit(c);
    have_out = have;
    v_out = v;
  }

  Source source_;
  WindowStats stats_;
  double period_;  // the period as the divisor
  std::optional<double> value_;
};

}  // namespace kavora::indicators

// The node and its erased form, for every root. The node's members are
// instantiated as well, since the composite nodes call them directly.
KAVORA_EXTERN_NODES(Sma)
