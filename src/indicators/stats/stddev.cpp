#include "indicators/stats/stddev.hpp"

#define KAVORA_STDDEV_INSTANTIATE(R)                                                                  \
  KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::RollingStat<R, ::kavora::indicators::StdDevOp>) \
  KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::RollingStat<R, ::kavora::indicators::ZScoreOp>)
KAVORA_FOR_EACH_ROOT(KAVORA_STDDEV_INSTANTIATE)
