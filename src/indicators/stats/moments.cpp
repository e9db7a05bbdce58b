/*
 * Instantiates the rolling skewness and kurtosis nodes declared extern in the header.
 */
#include "indicators/stats/moments.hpp"

KAVORA_INSTANTIATE_NODES(RollingStat, SkewnessOp)
KAVORA_INSTANTIATE_NODES(RollingStat, KurtosisOp)
