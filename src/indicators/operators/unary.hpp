#pragma once
// Unary<S, Op>: one pure function of the source's value, bar by bar: the
// absolute value, the sign, the square root, tanh and the logistic sigmoid.
// The node keeps no history; a source bar without a value, or a value the
// function refuses, gives no output for that bar.
#include <cmath>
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

// |x| with the sign bit cleared; NaN stays a (present) NaN.
struct AbsOp {
  static std::optional<double> apply(double x) noexcept { return std::fabs(x); }
};
// 1, -1 or +0 (also for -0); NaN fails all three tests.
struct SignOp {
  static std::optional<double> apply(double x) noexcept {
    if (x > 0.0) return 1.0;
    if (x < 0.0) return -1.0;
    if (x == 0.0) return 0.0;
    return std::nullopt;
  }
};
// Defined for x >= 0 (so -0 gives -0 and +inf gives +inf).
struct SqrtOp {
  static std::optional<double> apply(double x) noexcept {
    if (x >= 0.0) return std::sqrt(x);
    return std::nullopt;
  }
};
struct TanhOp {
  static std::optional<double> apply(double x) noexcept {
    const double v = std::tanh(x);
    if (!finite_bits(v)) return std::nullopt;
    return v;
  }
};
// 1 / (exp(-x) + 1), in that order, unclamped: a large negative x overflows
// exp to +inf and gives 0.
struct SigmoidOp {
  static std::optional<double> apply(double x) noexcept {
    const double v = 1.0 / (std::exp(-x) + 1.0);
    if (!finite_bits(v)) return std::nullopt;
    return v;
  }
};

template <runtime::Indicator S, class Op>
requires std::same_as<typename S::Output, double>
class Unary {
 public:
  using Input = typename S::Input;
  using Output = double;

  explicit Unary(S source) : source_(std::move(source)) {}

  std::optional<double> update(const Input& in) {
    const std::optional<double> x = source_.update(in);
    last_ = x ? Op::apply(*x) : std::nullopt;
    return last_;
  }
  std::optional<double> value() const { return last_; }
  bool is_ready() const { return last_.has_value(); }
  Count warm_up_bars() const { return source_.warm_up_bars(); }
  Count unstable_bars() const { return source_.unstable_bars(); }
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset() {
    source_.reset();
    last_.reset();
  }

  // {"source": ...}; the last output is recomputed by the next bar.
  Json save_state() const {
    Json j = Json::object();
    j["source"] = runtime::save_state_of(source_);
    return j;
  }
  Status load_state(const Json& state) {
    auto doc = runtime::state::Loader::open(state);
    if (!doc) return fail(std::move(doc).error());
    return doc->child("source", source_);
  }

  const S& source() const noexcept { return source_; }

 private:
  S source_;
  std::optional<double> last_;
};

}  // namespace kavora::indicators

// Every (source, op) instance: the four boxed roots, the number pass-through
// and the seven candle fields.
#define KAVORA_UNARY_OPS(M, S)                                    \
  M(::kavora::indicators::Unary<S, ::kavora::indicators::AbsOp>)  \
  M(::kavora::indicators::Unary<S, ::kavora::indicators::SignOp>) \
  M(::kavora::indicators::Unary<S, ::kavora::indicators::SqrtOp>) \
  M(::kavora::indicators::Unary<S, ::kavora::indicators::TanhOp>) \
  M(::kavora::indicators::Unary<S, ::kavora::indicators::SigmoidOp>)
#define KAVORA_UNARY_EXTERN_ROOT(I) KAVORA_UNARY_OPS(KAVORA_EXTERN_NODE, ::kavora::indicators::RealChain<I>)
KAVORA_FOR_EACH_ROOT(KAVORA_UNARY_EXTERN_ROOT)
KAVORA_UNARY_OPS(KAVORA_EXTERN_NODE, ::kavora::indicators::Identity<double>)
#define KAVORA_UNARY_EXTERN_LEAF(S) KAVORA_UNARY_OPS(KAVORA_EXTERN_NODE, S)
KAVORA_FOR_EACH_BAR_FIELD(KAVORA_UNARY_EXTERN_LEAF)
#undef KAVORA_UNARY_EXTERN_LEAF
#undef KAVORA_UNARY_EXTERN_ROOT
