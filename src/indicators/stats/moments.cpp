#include "indicators/stats/moments.hpp"

#define KAVORA_MOMENTS_INSTANTIATE(R)                                                                   \
  KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::RollingStat<R, ::kavora::indicators::SkewnessOp>) \
  KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::RollingStat<R, ::kavora::indicators::KurtosisOp>)
KAVORA_FOR_EACH_ROOT(KAVORA_MOMENTS_INSTANTIATE)
