#pragma once
// SignalBox<I>: a boxed boolean chain as a child that always yields a value:
// the chain's missing output reads as false. It is how a Python Signal
// joins a generic node (the and / or / xor of two signals).
//
// Its state is the wrapped chain's own, so a resumed run continues the
// chain exactly; a null state (nothing saved) starts the chain fresh.
#include <optional>
#include <utility>

#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/sat.hpp"

namespace kavora::indicators {

template <class I>
class SignalBox {
 public:
  using Input = I;
  using Output = bool;
  using Inner = runtime::Chain<I, bool>;

  explicit SignalBox(Inner chain) : chain_(std::move(chain)) {}

  std::optional<bool> update(const I& in) { return chain_.update(in).value_or(false); }
  std::optional<bool> value() const { return chain_.value().value_or(false); }
  bool is_ready() const noexcept { return true; }
  Count warm_up_bars() const { return chain_.warm_up_bars(); }
  Count unstable_bars() const { return chain_.unstable_bars(); }
  // The chain's warm-up plus unstable count; its own stable count is not asked.
  Count stable_bars() const { return sat_add(chain_.warm_up_bars(), chain_.unstable_bars()); }
  void reset() { chain_.reset(); }

  Json save_state() const { return chain_.save_state(); }
  Status load_state(const Json& j) {
    if (j.is_null()) {
      chain_.reset();
      return {};
    }
    return chain_.load_state(j);
  }

  const Inner& chain() const noexcept { return chain_; }
  Inner& chain() noexcept { return chain_; }

 private:
  Inner chain_;
};

}  // namespace kavora::indicators
