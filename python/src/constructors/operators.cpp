// The exp / log transforms of one source `Indicator`, by the source dispatch
// (sources.hpp: over_source); the base is checked first.
#include "constructors/builders.hpp"
#include "constructors/sources.hpp"
#include "convert/arguments.hpp"
#include "indicators/operators/exp_log.hpp"

namespace kavora::py::constructors::operators {

namespace {

template <class Op>
Ref transform(const char* name, const Call& c) {
  IndicatorArg src(c[0], "source");
  const double base = c.number(1);
  convert::ensure_base(name, base);
  return classes::wrap_indicator(over_source(src, [&](auto chain) {
    return indicators::ExpLog<InputOf<decltype(chain)>, Op>(std::move(chain), base);
  }));
}

}  // namespace

Ref exp(const Call& c) { return transform<indicators::ExpOp>("exp", c); }
Ref log(const Call& c) { return transform<indicators::LogOp>("log", c); }

}  // namespace kavora::py::constructors::operators
