/*
 * Wraps a chain so that it reports no settling tail, and instantiates that wrapper over boxed
 * chains, candle fields, the value identity and signal boxes.
 */
#include "indicators/control/unstable.hpp"

#include "indicators/control/unstable_instances.hpp"

KAVORA_UNSTABLE_BOXED(KAVORA_INSTANTIATE_NODE)

namespace kavora::indicators {

runtime::AnyChain unstable(runtime::AnyChain chain) {
  return std::visit(
      [](auto&& c) -> runtime::AnyChain {
        using C = std::decay_t<decltype(c)>;
        // The held chain is moved into the wrapper, which keeps its input and output types, then
        // erased back into an AnyChain.
        return runtime::AnyChain(runtime::erase(Unstable<C>(std::move(c))));
      },
      std::move(chain.variant()));
}

}  // namespace kavora::indicators

#define KAVORA_UNSTABLE_LEAF_(F) KAVORA_INSTANTIATE_NODE(::kavora::indicators::Unstable<F>)
KAVORA_FOR_EACH_BAR_FIELD(KAVORA_UNSTABLE_LEAF_)
#undef KAVORA_UNSTABLE_LEAF_
KAVORA_INSTANTIATE_NODE(::kavora::indicators::UnstableIdentity)
#define KAVORA_UNSTABLE_SIGNAL_(I) KAVORA_INSTANTIATE_NODE(::kavora::indicators::UnstableSignal<I>)
KAVORA_FOR_EACH_ROOT(KAVORA_UNSTABLE_SIGNAL_)
#undef KAVORA_UNSTABLE_SIGNAL_
