/*
 * Instantiates the real-valued and the signal latch nodes for each root in the list.
 */
#include "indicators/timeframe/latch.hpp"

#define KAVORA_LATCH_INSTANTIATE_(I)                          \
  KAVORA_INSTANTIATE_NODE(::kavora::indicators::RealLatch<I>) \
  KAVORA_INSTANTIATE_NODE(::kavora::indicators::SignalLatch<I>)
KAVORA_FOR_EACH_ROOT(KAVORA_LATCH_INSTANTIATE_)
#undef KAVORA_LATCH_INSTANTIATE_
