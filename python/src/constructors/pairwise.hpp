#pragma once
// Module-level constructors of the rolling statistics of two sources
// (`beta`, `covariance`, `correlation`): copies of both chains meet in one
// root domain by the operand pairing, `lhs` first.
#include "bind/ref.hpp"

namespace kavora::py::constructors {

extern PyMethodDef correlation_def, covariance_def, beta_def;

}  // namespace kavora::py::constructors
