#pragma once
// Latch<C>: holds the most recent present output of its child and yields it
// again on the bars where the child yields nothing, so the finished value of
// a resampled chain is readable on every base bar. A NaN output is a value
// and is held. Over a SignalBox child (which always yields a boolean) the
// latch passes the signal through unchanged.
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

template <runtime::Indicator C>
requires std::same_as<typename C::Output, double> || std::same_as<typename C::Output, bool>
class Latch {
 public:
  using Input = typename C::Input;
  using Output = typename C::Output;

  explicit Latch(C inner) : inner_(std::move(inner)) {}

  std::optional<Output> update(const Input& in) {
    std::optional<Output> v = inner_.update(in);
    if (v) value_ = v;
    return value_;
  }
  std::optional<Output> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  Count warm_up_bars() const { return max_count(inner_.warm_up_bars(), 1); }
  Count unstable_bars() const { return inner_.unstable_bars(); }
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset() {
    inner_.reset();
    value_.reset();
  }

  // {"inner", "value"}; a non-finite held value is written as null, which
  // loads as no held value.
  Json save_state() const {
    Json j = Json::object();
    j["inner"] = runtime::save_state_of(inner_);
    j["value"] = runtime::state::save(value_);
    return j;
  }
  Status load_state(const Json& state) {
    auto doc = runtime::state::Loader::open(state);
    if (!doc) return fail(std::move(doc).error());
    KAVORA_TRY(doc->child("inner", inner_));
    return doc->field("value", value_);
  }

  const C& inner() const noexcept { return inner_; }

 private:
  C inner_;
  std::optional<Output> value_;
};

template <class I>
using RealLatch = Latch<runtime::Chain<I, double>>;
template <class I>
using SignalLatch = Latch<SignalBox<I>>;

}  // namespace kavora::indicators

#define KAVORA_LATCH_EXTERN_(I)                          \
  KAVORA_EXTERN_NODE(::kavora::indicators::RealLatch<I>) \
  KAVORA_EXTERN_NODE(::kavora::indicators::SignalLatch<I>)
KAVORA_FOR_EACH_ROOT(KAVORA_LATCH_EXTERN_)
#undef KAVORA_LATCH_EXTERN_
