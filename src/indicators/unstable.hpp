#pragma once
// Unstable: a passthrough that reports no unstable tail, so consumers that
// wait for stable_bars stop waiting for the settling tail of recursive
// smoothers beneath it.
#include "runtime/indicator.hpp"

namespace kavora::indicators {

using kavora::Count;

template <runtime::Indicator S>
class Unstable {
 public:
  using Input = typename S::Input;
  using Output = typename S::Output;

  explicit Unstable(S source) : source_(std::move(source)) {}

  std::optional<Output> update(const Input& in) { return source_.update(in); }
  std::optional<Output> value() const { return source_.value(); }
  bool is_ready() const { return source_.is_ready(); }
  Count warm_up_bars() const { return source_.warm_up_bars(); }
  Count unstable_bars() const { return 0; }
  Count stable_bars() const { return source_.warm_up_bars(); }
  void reset() { source_.reset(); }
  // The wrapped node's own document, so a resumed run continues it exactly;
  // null (nothing saved) starts the wrapped node fresh.
  Json save_state() const { return runtime::save_state_of(source_); }
  Status load_state(const Json& j) {
    if (j.is_null()) {
      source_.reset();
      return {};
    }
    return runtime::load_state_of(source_, j);
  }

  const S& source() const noexcept { return source_; }

 private:
  S source_;
};

}  // namespace kavora::indicators
