#pragma once
// Cumulative<S, Op>: the running total (AddOp), maximum (MaxOp) or minimum
// (MinOp) of every value the source has yielded since the start or the last
// reset. A source bar without a value returns nothing and leaves the
// aggregate as it is (value() still reports it).
#include <concepts>
#include <optional>
#include <utility>

#include "indicators/operators/arithmetic.hpp"
#include "indicators/leaves/bar_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/node/instances.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/sat.hpp"

namespace kavora::indicators {

// The step of a running aggregate: the held aggregate a (absent at the
// start) and the new value x give the new aggregate.
template <class Op>
struct RunningRule;

// x + a, a taken as +0.0 at the start (so a first -0.0 becomes +0.0).
template <>
struct RunningRule<AddOp> {
  static double step(const std::optional<double>& a, double x) noexcept { return x + (a ? *a : 0.0); }
};
// Ordered comparisons: a NaN aggregate or a NaN x, and a tie, take x.
template <>
struct RunningRule<MaxOp> {
  static double step(const std::optional<double>& a, double x) noexcept { return a && *a > x ? *a : x; }
};
template <>
struct RunningRule<MinOp> {
  static double step(const std::optional<double>& a, double x) noexcept { return a && *a < x ? *a : x; }
};

template <runtime::Indicator S, class Op>
requires std::same_as<typename S::Output, double>
class Cumulative {
 public:
  using Input = typename S::Input;
  using Output = double;

  explicit Cumulative(S source) : source_(std::move(source)) {}

  std::optional<double> update(const Input& in) {
    const std::optional<double> x = source_.update(in);
    if (!x) return std::nullopt;
    value_ = RunningRule<Op>::step(value_, *x);
    return value_;
  }
  std::optional<double> value() const { return value_; }
  bool is_ready() const { return value_.has_value(); }
  Count warm_up_bars() const { return max_count(source_.warm_up_bars(), 1); }
  Count unstable_bars() const { return source_.unstable_bars(); }
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset() {
    source_.reset();
    value_.reset();
  }

  // {"source": ..., "value": the aggregate, null when absent or not finite}.
  Json save_state() const {
    Json j = Json::object();
    j["source"] = runtime::save_state_of(source_);
    j["value"] = runtime::state::save(value_);
    return j;
  }
  Status load_state(const Json& state) {
    auto doc = runtime::state::Loader::open(state);
    if (!doc) return fail(std::move(doc).error());
    KAVORA_TRY(doc->child("source", source_));
    return doc->field("value", value_);
  }

  const S& source() const noexcept { return source_; }

 private:
  S source_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

// Every (source, op) instance: the four boxed roots, the number pass-through
// and the seven candle fields.
#define KAVORA_CUMULATIVE_OPS(M, S)                                   \
  M(::kavora::indicators::Cumulative<S, ::kavora::indicators::AddOp>) \
  M(::kavora::indicators::Cumulative<S, ::kavora::indicators::MaxOp>) \
  M(::kavora::indicators::Cumulative<S, ::kavora::indicators::MinOp>)
#define KAVORA_CUMULATIVE_EXTERN_ROOT(I) KAVORA_CUMULATIVE_OPS(KAVORA_EXTERN_NODE, ::kavora::indicators::RealChain<I>)
KAVORA_FOR_EACH_ROOT(KAVORA_CUMULATIVE_EXTERN_ROOT)
KAVORA_CUMULATIVE_OPS(KAVORA_EXTERN_NODE, ::kavora::indicators::Identity<double>)
#define KAVORA_CUMULATIVE_EXTERN_LEAF(S) KAVORA_CUMULATIVE_OPS(KAVORA_EXTERN_NODE, S)
KAVORA_FOR_EACH_BAR_FIELD(KAVORA_CUMULATIVE_EXTERN_LEAF)
#undef KAVORA_CUMULATIVE_EXTERN_LEAF
#undef KAVORA_CUMULATIVE_EXTERN_ROOT
