#pragma once
// The rolling strategy scores: sharpe_of, sortino_of, volatility_of,
// max_drawdown_of and calmar_of turn a Strategy into a snapshot-rooted
// Indicator whose reading is a trailing score of that strategy, run
// privately on the bars the indicator is fed (on a paper account of its own
// opened at 1000.0).
#include "bind/python.hpp"

namespace kavora::py::strategy {

extern PyMethodDef sharpe_of_def;
extern PyMethodDef sortino_of_def;
extern PyMethodDef volatility_of_def;
extern PyMethodDef max_drawdown_of_def;
extern PyMethodDef calmar_of_def;

}  // namespace kavora::py::strategy
