/*
 * Makes factories that ignore the symbol and build a new constant chain on each call.
 */
#include "strategies/factories.hpp"

namespace kavora::strategies {

SignalFactory constant_signal_factory(bool value) {
  return [value](const market::Symbol&) { return constant_bool(value); };
}

SourceFactory constant_source_factory(double value) {
  return [value](const market::Symbol&) { return constant_real(value); };
}

}  // namespace kavora::strategies
