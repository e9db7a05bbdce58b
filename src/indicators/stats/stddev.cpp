/*
 * Instantiates RollingStat for the standard deviation and z-score operations.
 */
#include "indicators/stats/stddev.hpp"

KAVORA_INSTANTIATE_NODES(RollingStat, StdDevOp)
KAVORA_INSTANTIATE_NODES(RollingStat, ZScoreOp)
