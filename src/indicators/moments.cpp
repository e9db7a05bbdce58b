/*
 * Explicitly instantiates the skewness and kurtosis rolling statistics, each with its node
 * instantiation, once for every root type R that KAVORA_FOR_EACH_ROOT hands to the macro below.
 */
#include "indicators/moments.hpp"

#define KAVORA_MOMENTS_INSTANTIATE(R)                                                             \
  template class ::kavora::indicators::RollingStat<R, ::kavora::indicators::SkewnessOp>;          \
  KAVORA_INSTANTIATE_NODE(::kavora::indicators::RollingStat<R, ::kavora::indicators::SkewnessOp>) \
  template class ::kavora::indicators::RollingStat<R, ::kavora::indicators::KurtosisOp>;          \
  KAVORA_INSTANTIATE_NODE(::kavora::indicators::RollingStat<R, ::kavora::indicators::KurtosisOp>)
KAVORA_FOR_EACH_ROOT(KAVORA_MOMENTS_INSTANTIATE)
