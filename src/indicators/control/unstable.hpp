#pragma once
// Unstable: a passthrough that reports no unstable tail, so consumers that
// wait for stable_bars stop waiting for the settling tail of recursive
// smoothers beneath it.
#include "runtime/any_chain.hpp"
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

// The same chain, of whatever output type, wrapped so that it reports no
// unstable tail.
runtime::AnyChain unstable(runtime::AnyChain chain);

}  // namespace kavora::indicators

// The boxed instances: a chain from a Snapshot of each output type, and a
// Real chain from each of the other roots (instantiated in unstable.cpp; the
// leaf and signal instances are declared in unstable_instances.hpp).
#define KAVORA_UNSTABLE_BOXED(M)                                                                                       \
  M(::kavora::indicators::Unstable<::kavora::runtime::Chain<::kavora::snapshot::Snapshot, double>>)                    \
  M(::kavora::indicators::Unstable<::kavora::runtime::Chain<::kavora::snapshot::Snapshot, bool>>)                      \
  M(::kavora::indicators::Unstable<                                                                                    \
      ::kavora::runtime::Chain<::kavora::snapshot::Snapshot, ::kavora::market::SharedStr>>)                            \
  M(::kavora::indicators::Unstable<::kavora::runtime::Chain<::kavora::snapshot::Snapshot, ::kavora::time::Timestamp>>) \
  M(::kavora::indicators::Unstable<::kavora::runtime::Chain<::kavora::snapshot::Snapshot, ::kavora::market::Atom>>)    \
  M(::kavora::indicators::Unstable<::kavora::runtime::Chain<::kavora::snapshot::Snapshot, ::kavora::market::Candle>>)  \
  M(::kavora::indicators::Unstable<::kavora::runtime::Chain<::kavora::market::Atom, double>>)                          \
  M(::kavora::indicators::Unstable<::kavora::runtime::Chain<::kavora::market::Candle, double>>)                        \
  M(::kavora::indicators::Unstable<::kavora::runtime::Chain<double, double>>)

#define KAVORA_UNSTABLE_EXTERN_(...) extern template class ::kavora::runtime::Erased<__VA_ARGS__>;
KAVORA_UNSTABLE_BOXED(KAVORA_UNSTABLE_EXTERN_)
#undef KAVORA_UNSTABLE_EXTERN_
