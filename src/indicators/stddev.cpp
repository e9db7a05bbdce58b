/*
 * Instantiates RollingStat with StdDevOp and ZScoreOp, as classes and as nodes, for each root that
 * KAVORA_FOR_EACH_ROOT supplies.
 */
#include "indicators/stddev.hpp"

// Each operation needs both its class and its node line.
#define KAVORA_STDDEV_INSTANTIATE(R)                                                            \
  template class ::kavora::indicators::RollingStat<R, ::kavora::indicators::StdDevOp>;          \
  KAVORA_INSTANTIATE_NODE(::kavora::indicators::RollingStat<R, ::kavora::indicators::StdDevOp>) \
  template class ::kavora::indicators::RollingStat<R, ::kavora::indicators::ZScoreOp>;          \
  KAVORA_INSTANTIATE_NODE(::kavora::indicators::RollingStat<R, ::kavora::indicators::ZScoreOp>)
KAVORA_FOR_EACH_ROOT(KAVORA_STDDEV_INSTANTIATE)
