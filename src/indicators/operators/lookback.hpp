#pragma once
// Lookback<S, Op>: the source's value against its value `period` bars
// earlier: the earlier value (LagOp), the difference (DiffOp), the rate of
// change in percent (RocOp) or the ratio (RatioOp). Distance is counted in
// bars: a bar on which the source yields nothing takes its slot too, so it
// gives no output on its own bar and again `period` bars later.
#include <concepts>
#include <cstddef>
#include <optional>
#include <utility>

#include "indicators/leaves/bar_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/ring.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/json.hpp"
#include "util/sat.hpp"

namespace kavora::indicators {

// Rules on the present pair (new, old).
struct LagOp {
  static std::optional<double> apply(double, double old) noexcept { return old; }
};
struct DiffOp {
  static std::optional<double> apply(double now, double old) noexcept { return now - old; }
};
// ((new - old) * 100) / old, in this order; nothing against a zero of either sign.
struct RocOp {
  static std::optional<double> apply(double now, double old) noexcept {
    if (old == 0.0) return std::nullopt;
    return ((now - old) * 100.0) / old;
  }
};
struct RatioOp {
  static std::optional<double> apply(double now, double old) noexcept {
    if (old == 0.0) return std::nullopt;
    return now / old;
  }
};

namespace detail {
// Stops with "lookback period must be greater than zero" for 0, and before
// any allocation for a period whose ring could not be held.
std::size_t checked_lookback_period(std::size_t period);
}  // namespace detail

template <runtime::Indicator S, class Op>
requires std::same_as<typename S::Output, double>
class Lookback {
 public:
  using Input = typename S::Input;
  using Output = double;
  using Buffer = Ring<std::optional<double>>;

  Lookback(S source, std::size_t period)
      : source_(std::move(source)), period_(detail::checked_lookback_period(period)), buffer_(period_) {}

  std::optional<double> update(const Input& in) {
    const std::optional<double> now = source_.update(in);
    if (!buffer_.full()) {
      buffer_.push(now);
      value_.reset();
      return value_;
    }
    const std::optional<double> old = *buffer_.push(now);
    value_ = now && old ? Op::apply(*now, *old) : std::nullopt;
    return value_;
  }
  std::optional<double> value() const { return value_; }
  bool is_ready() const { return value_.has_value(); }
  Count warm_up_bars() const { return sat_add(max_count(source_.warm_up_bars(), 1), period_); }
  Count unstable_bars() const { return source_.unstable_bars(); }
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset() {
    source_.reset();
    buffer_.clear();
    value_.reset();
  }

  // {"source", "period", "buffer": the live entries oldest first (null for a
  // missing or non-finite one), "value"}.
  Json save_state() const {
    Json j = Json::object();
    j["source"] = runtime::save_state_of(source_);
    j["period"] = static_cast<std::uint64_t>(period_);
    j["buffer"] = buffer_.save_state();
    j["value"] = runtime::state::save(value_);
    return j;
  }
  Status load_state(const Json& state) {
    auto doc = runtime::state::Loader::open(state);
    if (!doc) return fail(std::move(doc).error());
    KAVORA_TRY(doc->child("source", source_));
    KAVORA_TRY(doc->param("period", Json(static_cast<std::uint64_t>(period_))));
    auto ring = Buffer::load_window(period_, doc->member("buffer"));
    if (!ring) return fail("field `buffer`: " + std::move(ring).error());
    buffer_ = std::move(*ring);
    return doc->field("value", value_);
  }

  std::size_t period() const noexcept { return period_; }
  const S& source() const noexcept { return source_; }
  const Buffer& buffer() const noexcept { return buffer_; }

 private:
  S source_;
  std::size_t period_;
  Buffer buffer_;
  std::optional<double> value_;
};

// The four lookbacks of a boxed chain of numbers.
template <class I>
Lookback<RealChain<I>, LagOp> lag(RealChain<I> source, std::size_t period) {
  return {std::move(source), period};
}
template <class I>
Lookback<RealChain<I>, DiffOp> diff(RealChain<I> source, std::size_t period) {
  return {std::move(source), period};
}
template <class I>
Lookback<RealChain<I>, RocOp> roc(RealChain<I> source, std::size_t period) {
  return {std::move(source), period};
}
template <class I>
Lookback<RealChain<I>, RatioOp> ratio(RealChain<I> source, std::size_t period) {
  return {std::move(source), period};
}

}  // namespace kavora::indicators

// Every (source, op) instance: the four boxed roots, the number pass-through
// and the seven candle fields.
#define KAVORA_LOOKBACK_OPS(M, S)                                    \
  M(::kavora::indicators::Lookback<S, ::kavora::indicators::LagOp>)  \
  M(::kavora::indicators::Lookback<S, ::kavora::indicators::DiffOp>) \
  M(::kavora::indicators::Lookback<S, ::kavora::indicators::RocOp>)  \
  M(::kavora::indicators::Lookback<S, ::kavora::indicators::RatioOp>)
#define KAVORA_LOOKBACK_EXTERN_ROOT(I) KAVORA_LOOKBACK_OPS(KAVORA_EXTERN_NODE, ::kavora::indicators::RealChain<I>)
KAVORA_FOR_EACH_ROOT(KAVORA_LOOKBACK_EXTERN_ROOT)
KAVORA_LOOKBACK_OPS(KAVORA_EXTERN_NODE, ::kavora::indicators::Identity<double>)
#define KAVORA_LOOKBACK_EXTERN_LEAF(S) KAVORA_LOOKBACK_OPS(KAVORA_EXTERN_NODE, S)
KAVORA_FOR_EACH_BAR_FIELD(KAVORA_LOOKBACK_EXTERN_LEAF)
#undef KAVORA_LOOKBACK_EXTERN_LEAF
#undef KAVORA_LOOKBACK_EXTERN_ROOT
