#pragma once
// Extreme<S, Op>: the rolling maximum (MaxOp) or minimum (MinOp) of the last
// `period` values the source yielded. A source bar without a value is not a
// sample: it yields nothing and leaves the window untouched.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "indicators/leaves/bar_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/node/source_rows.hpp"
#include "indicators/kernels/window_extreme.hpp"
#include "indicators/node/window_size.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/sat.hpp"

namespace kavora::indicators {

template <runtime::Indicator S, class Op>
requires std::same_as<typename S::Output, double>
class Extreme {
 public:
  using Input = typename S::Input;
  using Output = double;

  // Period 0 stops with "window period must be greater than zero" (the
  // window's own check); a period whose window could not be held stops
  // before anything is allocated.
  Extreme(S source, std::size_t period) : source_(std::move(source)), inner_(checked(period)) {}

  std::optional<double> update(const Input& in) { return runtime::update_by_step(*this, in); }
  bool step(const Input& in, double& out) {
    double x = 0.0;
    if (!runtime::step_of(source_, in, x)) {
      value_.reset();
      return false;
    }
    value_ = inner_.update(x);
    if (!value_) return false;
    out = *value_;
    return true;
  }
  // update over a column of inputs, each row's result into `sink`: the
  // source's samples of a run of rows, packed, go through the window's
  // update_run in one piece.
  template <class Sink>
  void column(std::span<const Input> in, const Sink& sink) {
    if (in.empty()) return;
    const std::uint64_t period = inner_.period();
    bool have = false;
    double v = 0.0;
    source_rows(source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
      constexpr bool kDense = std::same_as<std::remove_cvref_t<decltype(rows)>, runtime::DirectRows<double>>;
      constexpr std::size_t kRun = 8 * runtime::kColumnChunk;
      double packed[kDense ? 1 : kRun];
      double fronts[kRun];
      bool hv = have;
      double lv = v;
      for (std::size_t s = 0; s < n; s += kRun) {
        const std::size_t c = n - s < kRun ? n - s : kRun;
        // The j-th sample of the run is sample seen + j of the window.
        const std::uint64_t seen = inner_.count();
        if constexpr (kDense) {
          // Every row is a sample; a float sink takes the fronts in place.
          double* f = fronts;
          if constexpr (std::same_as<Sink, runtime::FlatSink<double>>) f = sink.out + (b + s);
          inner_.update_run(&rows.get(s), c, f);
          std::size_t i = 0;
          for (; i < c && seen + i + 1 < period; ++i) sink.none(b + s + i);
          if constexpr (!std::same_as<Sink, runtime::FlatSink<double>>) {
            for (; i < c; ++i) sink.put(b + s + i, fronts[i]);
          }
          hv = seen + c >= period;
          lv = f[c - 1];
        } else {
          std::size_t m = 0;
          for (std::size_t i = 0; i < c; ++i)
            if (rows.has(s + i)) packed[m++] = rows.get(s + i);
          inner_.update_run(packed, m, fronts);
          std::size_t j = 0;
          for (std::size_t i = 0; i < c; ++i) {
            hv = false;
            if (rows.has(s + i)) {
              ++j;
              hv = seen + j >= period;
            }
            if (hv) {
              lv = fronts[j - 1];
              sink.put(b + s + i, lv);
            } else {
              sink.none(b + s + i);
            }
          }
        }
      }
      have = hv;
      v = lv;
    });
    if (have) {
      value_ = v;
    } else {
      value_.reset();
    }
  }
  std::optional<double> value() const { return value_; }
  bool is_ready() const { return value_.has_value(); }
  Count warm_up_bars() const { return sat_add(max_count(source_.warm_up_bars(), 1), period() - 1); }
  Count unstable_bars() const { return source_.unstable_bars(); }
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset() {
    source_.reset();
    value_.reset();
    inner_.reset();
  }

  // {"source": ..., "inner": the window, "value": ...}.
  Json save_state() const {
    Json j = Json::object();
    j["source"] = runtime::save_state_of(source_);
    j["inner"] = inner_.save_state();
    j["value"] = runtime::state::save(value_);
    return j;
  }
  Status load_state(const Json& state) {
    auto doc = runtime::state::Loader::open(state);
    if (!doc) return fail(std::move(doc).error());
    KAVORA_TRY(doc->child("source", source_));
    KAVORA_TRY(doc->kernel("inner", inner_));
    return doc->field("value", value_);
  }

  std::size_t period() const noexcept { return inner_.period(); }
  const S& source() const noexcept { return source_; }
  const WindowExtreme<Op>& window() const noexcept { return inner_; }

 private:
  static std::size_t checked(std::size_t period) {
    check_window_size("window", period, sizeof(ExtremeEntry));
    return period;
  }

  S source_;
  WindowExtreme<Op> inner_;
  std::optional<double> value_;
};

template <class I>
using RollingMax = Extreme<RealChain<I>, MaxOp>;
template <class I>
using RollingMin = Extreme<RealChain<I>, MinOp>;

// The rolling maximum / minimum of a boxed chain of numbers.
template <class I>
RollingMax<I> rolling_max(RealChain<I> source, std::size_t period) {
  return RollingMax<I>(std::move(source), period);
}
template <class I>
RollingMin<I> rolling_min(RealChain<I> source, std::size_t period) {
  return RollingMin<I>(std::move(source), period);
}

}  // namespace kavora::indicators

// Every (source, op) instance: the four boxed roots, the number pass-through
// and the seven candle fields.
#define KAVORA_EXTREME_OPS(M, S)                                   \
  M(::kavora::indicators::Extreme<S, ::kavora::indicators::MaxOp>) \
  M(::kavora::indicators::Extreme<S, ::kavora::indicators::MinOp>)
#define KAVORA_EXTREME_EXTERN_ROOT(I) KAVORA_EXTREME_OPS(KAVORA_EXTERN_NODE, ::kavora::indicators::RealChain<I>)
KAVORA_FOR_EACH_ROOT(KAVORA_EXTREME_EXTERN_ROOT)
KAVORA_EXTREME_OPS(KAVORA_EXTERN_NODE, ::kavora::indicators::Identity<double>)
#define KAVORA_EXTREME_EXTERN_LEAF(S) KAVORA_EXTREME_OPS(KAVORA_EXTERN_NODE, S)
KAVORA_FOR_EACH_BAR_FIELD(KAVORA_EXTREME_EXTERN_LEAF)
#undef KAVORA_EXTREME_EXTERN_LEAF
#undef KAVORA_EXTREME_EXTERN_ROOT
