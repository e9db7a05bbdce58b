#pragma once
// The crossing detectors, boolean signals over two real children fed the
// same input:
//   CrossesAbove<L, R>  true on the bar on which l moves from not clearly
//                       above r to clearly above it;
//   CrossesBelow<L, R>  true on the bar on which l falls clearly below r,
//                       computed as r crossing above l: the node holds r as
//                       its first child ("lhs": advanced first, saved first)
//                       and l as its second ("rhs").
// "Clearly" is beyond the tolerance band max(abs, rel × max(|a|, |b|)).
// The first bar on which both children yield (after construction, reset or
// a bar on which one of them yields nothing) only records the comparison.
//
// Crossing<A, B> is the one implementation; the children are any real
// nodes of one input type (boxed chains, or the presets' nodes inline).
#include <concepts>
#include <optional>
#include <utility>

#include "indicators/operators/compare.hpp"
#include "indicators/node/instances.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/sat.hpp"

namespace kavora::indicators {

// One bar of a crossing from its children's outputs: nothing while either
// yields nothing (the previous comparison forgotten); else whether `a` is
// now clearly above `b` having not been on the bar before (nothing on the
// first bar with both), the comparison kept in `prev` for the next bar.
// The same from each child's presence and value (the value read only when
// present).
inline std::optional<bool> crossing_step(bool has_a, double a, bool has_b, double b, const Tolerance& tolerance,
                                         std::optional<bool>& prev) {
  if (!has_a || !has_b) {
    prev.reset();
    return std::nullopt;
  }
  const bool above = gt_within(a, b, tolerance);
  std::optional<bool> value;
  if (prev) value = above && !*prev;
  prev = above;
  return value;
}
inline std::optional<bool> crossing_step(const std::optional<double>& a, const std::optional<double>& b,
                                         const Tolerance& tolerance, std::optional<bool>& prev) {
  return crossing_step(a.has_value(), a ? *a : 0.0, b.has_value(), b ? *b : 0.0, tolerance, prev);
}

// A crossing's state: {"lhs", "prev", "rhs", "tolerance", "value"}.
inline Json crossing_state(Json lhs, Json rhs, const Tolerance& tolerance, const std::optional<bool>& prev,
                           const std::optional<bool>& value) {
  Json j = Json::object();
  j["lhs"] = std::move(lhs);
  j["rhs"] = std::move(rhs);
  j["tolerance"] = tolerance_to_json(tolerance);
  j["prev"] = runtime::state::save(prev);
  j["value"] = runtime::state::save(value);
  return j;
}

template <runtime::Indicator A, runtime::Indicator B>
requires std::same_as<typename A::Input, typename B::Input> && std::same_as<typename A::Output, double> &&
    std::same_as<typename B::Output, double>
class Crossing {
 public:
  using Input = typename A::Input;
  using Output = bool;

  // a is the first child (the one that must rise above b).
  Crossing(A a, B b, Tolerance tolerance = Tolerance::defaults())
      : lhs_(std::move(a)), rhs_(std::move(b)), tolerance_(tolerance) {}
  // The same holding `prev` and `value` (the state of a crossing remade
  // over other forms of its children).
  Crossing(A a, B b, Tolerance tolerance, std::optional<bool> prev, std::optional<bool> value)
      : lhs_(std::move(a)), rhs_(std::move(b)), tolerance_(tolerance), prev_(prev), value_(value) {}

  std::optional<bool> update(const Input& in) {
    std::optional<bool> v;
    if constexpr (requires(double& x) {
                    lhs_.step(in, x);
                    rhs_.step(in, x);
                  }) {
      // Children with a per-row form hand their values over in registers,
      // not as optionals built on the stack and read back whole.
      double a = 0.0;
      double b = 0.0;
      const bool has_a = lhs_.step(in, a);
      const bool has_b = rhs_.step(in, b);
      v = crossing_step(has_a, a, has_b, b, tolerance_, prev_);
    } else {
      const std::optional<double> a = lhs_.update(in);
      const std::optional<double> b = rhs_.update(in);
      v = crossing_step(a, b, tolerance_, prev_);
    }
    value_ = v;
    return v;
  }
  std::optional<bool> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(1, wl, wr) + 1; max(1, sl, sr) - max(1, wl, wr) (0 if a child's
  // stable count is below its warm-up); their saturating sum.
  Count warm_up_bars() const { return sat_add(children_warm_up(), 1); }
  Count unstable_bars() const {
    const Count s = max_count(max_count(runtime::stable_bars_of(lhs_), runtime::stable_bars_of(rhs_)), 1);
    return sat_sub(s, children_warm_up());
  }
  void reset() {
    lhs_.reset();
    rhs_.reset();
    prev_.reset();
    value_.reset();
  }

  // {"lhs", "prev", "rhs", "tolerance", "value"}.
  Json save_state() const {
    return crossing_state(runtime::save_state_of(lhs_), runtime::save_state_of(rhs_), tolerance_, prev_, value_);
  }
  Status load_state(const Json& doc) {
    auto l = runtime::state::Loader::open(doc);
    if (!l) return fail(std::move(l).error());
    KAVORA_TRY(l->child("lhs", lhs_));
    KAVORA_TRY(l->child("rhs", rhs_));
    KAVORA_TRY(l->param("tolerance", tolerance_to_json(tolerance_)));
    KAVORA_TRY(l->field("prev", prev_));
    return l->field("value", value_);
  }

  const Tolerance& tolerance() const noexcept { return tolerance_; }
  std::optional<bool> prev() const noexcept { return prev_; }
  const A& lhs() const noexcept { return lhs_; }
  const B& rhs() const noexcept { return rhs_; }

 private:
  Count children_warm_up() const { return max_count(max_count(lhs_.warm_up_bars(), rhs_.warm_up_bars()), 1); }

  A lhs_;
  B rhs_;
  Tolerance tolerance_;
  std::optional<bool> prev_;
  std::optional<bool> value_;
};

template <class L, class R>
class CrossesAbove : public Crossing<L, R> {
 public:
  CrossesAbove(L l, R r, Tolerance tolerance = Tolerance::defaults())
      : Crossing<L, R>(std::move(l), std::move(r), tolerance) {}
};

template <class L, class R>
class CrossesBelow : public Crossing<R, L> {
 public:
  // l falls below r: r is the first child.
  CrossesBelow(L l, R r, Tolerance tolerance = Tolerance::defaults())
      : Crossing<R, L>(std::move(r), std::move(l), tolerance) {}
};

// Over two boxed chains of one root.
template <class In>
using ChainCrossesAbove = CrossesAbove<RealChain<In>, RealChain<In>>;
template <class In>
using ChainCrossesBelow = CrossesBelow<RealChain<In>, RealChain<In>>;

}  // namespace kavora::indicators

// The boxed-chain members: Crossing<C, C>, and CrossesAbove / CrossesBelow
// over (C, C) with their erased forms, C = RealChain<R>.
#define KAVORA_CROSSING_MEMBERS(M, R)                                                                           \
  M(::kavora::indicators::CrossesAbove<::kavora::indicators::RealChain<R>, ::kavora::indicators::RealChain<R>>) \
  M(::kavora::indicators::CrossesBelow<::kavora::indicators::RealChain<R>, ::kavora::indicators::RealChain<R>>)
#define KAVORA_CROSSING_EXTERN_ONE(...) \
  extern template class __VA_ARGS__;    \
  KAVORA_EXTERN_NODE(__VA_ARGS__)
#define KAVORA_CROSSING_EXTERN(R)                                                           \
  extern template class ::kavora::indicators::Crossing<::kavora::indicators::RealChain<R>,  \
                                                       ::kavora::indicators::RealChain<R>>; \
  KAVORA_CROSSING_MEMBERS(KAVORA_CROSSING_EXTERN_ONE, R)
KAVORA_FOR_EACH_ROOT(KAVORA_CROSSING_EXTERN)
#undef KAVORA_CROSSING_EXTERN
#undef KAVORA_CROSSING_EXTERN_ONE
