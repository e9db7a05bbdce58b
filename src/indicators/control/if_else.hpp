#pragma once
// IfElse<C, T, E>: the ternary of the expression language. Every bar it
// advances the condition and both branches (never short-circuited, so the
// branch not taken keeps warming up) and yields the `then` output when the
// condition is true and the `otherwise` output when it is false. A missing
// condition gives a missing output; a SignalBox condition never reads
// missing (its chain's missing output counts as false).
#include <concepts>
#include <optional>
#include <utility>

#include "indicators/node/instances.hpp"
#include "indicators/node/signal_box.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/json.hpp"
#include "util/sat.hpp"

namespace kavora::indicators {

using kavora::Count;

template <runtime::Indicator C, runtime::Indicator T, runtime::Indicator E>
requires std::same_as<typename C::Output, bool> && std::same_as<typename T::Output, double> &&
    std::same_as<typename E::Output, double> && std::same_as<typename C::Input, typename T::Input> &&
    std::same_as<typename C::Input, typename E::Input>
class IfElse {
 public:
  using Input = typename C::Input;
  using Output = double;

  IfElse(C cond, T then, E otherwise)
      : cond_(std::move(cond)), then_(std::move(then)), otherwise_(std::move(otherwise)) {}

  std::optional<double> update(const Input& in) {
    const std::optional<bool> c = cond_.update(in);
    std::optional<double> t = then_.update(in);
    std::optional<double> e = otherwise_.update(in);
    if (!c) {
      value_.reset();
    } else {
      value_ = *c ? t : e;
    }
    return value_;
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  Count warm_up_bars() const {
    return max_count(max_count(cond_.warm_up_bars(), then_.warm_up_bars()), otherwise_.warm_up_bars());
  }
  Count unstable_bars() const {
    const Count s = max_count(max_count(runtime::stable_bars_of(cond_), runtime::stable_bars_of(then_)),
                              runtime::stable_bars_of(otherwise_));
    return sat_sub(s, warm_up_bars());
  }
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset() {
    cond_.reset();
    then_.reset();
    otherwise_.reset();
    value_.reset();
  }

  // {"cond", "otherwise", "then", "value"}.
  Json save_state() const {
    Json j = Json::object();
    j["cond"] = runtime::save_state_of(cond_);
    j["then"] = runtime::save_state_of(then_);
    j["otherwise"] = runtime::save_state_of(otherwise_);
    j["value"] = runtime::state::save(value_);
    return j;
  }
  Status load_state(const Json& state) {
    auto doc = runtime::state::Loader::open(state);
    if (!doc) return fail(std::move(doc).error());
    KAVORA_TRY(doc->child("cond", cond_));
    KAVORA_TRY(doc->child("then", then_));
    KAVORA_TRY(doc->child("otherwise", otherwise_));
    return doc->field("value", value_);
  }

  const C& cond() const noexcept { return cond_; }
  const T& then() const noexcept { return then_; }
  const E& otherwise() const noexcept { return otherwise_; }

 private:
  C cond_;
  T then_;
  E otherwise_;
  std::optional<double> value_;
};

// The document form and the signal forms.
using BoxedIfElse = IfElse<runtime::Chain<snapshot::Snapshot, bool>, runtime::Chain<snapshot::Snapshot, double>,
                           runtime::Chain<snapshot::Snapshot, double>>;
template <class I>
using SignalIfElse = IfElse<SignalBox<I>, runtime::Chain<I, double>, runtime::Chain<I, double>>;

}  // namespace kavora::indicators

KAVORA_EXTERN_NODE(::kavora::indicators::BoxedIfElse)
#define KAVORA_SIGNAL_IF_ELSE_EXTERN(I) KAVORA_EXTERN_NODE(::kavora::indicators::SignalIfElse<I>)
KAVORA_FOR_EACH_ROOT(KAVORA_SIGNAL_IF_ELSE_EXTERN)
#undef KAVORA_SIGNAL_IF_ELSE_EXTERN
