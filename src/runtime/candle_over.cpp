/*
 * Pairs a candle stream with an inner chain of whatever output type, and holds the instantiations
 * that the header declares extern, one for each alternative of the variant.
 */
#include "runtime/candle_over.hpp"

namespace kavora::runtime {

// One erased instance per output type.
template class Erased<CandleOver<double>>;
template class Erased<CandleOver<bool>>;
template class Erased<CandleOver<market::Atom>>;
template class Erased<CandleOver<market::Candle>>;
template class Erased<CandleOver<SharedStr>>;
template class Erased<CandleOver<time::Timestamp>>;

AnyChain chain::chain_over_candle(SnapChain<market::Candle> stream, AnyChain inner) {
  return std::visit(
      [&](auto&& c) -> AnyChain {
        using O = typename std::decay_t<decltype(c)>::Output;
        // The visitor runs once, so moving the stream here is sound.
        return AnyChain(runtime::erase(CandleOver<O>(std::move(stream), std::move(c))));
      },
      std::move(inner.variant()));
}

}  // namespace kavora::runtime
