// The moving averages over one source `Indicator`, built by the source
// dispatch (sources.hpp: over_source).
#include "bind/args.hpp"
#include "constructors/builders.hpp"
#include "constructors/sources.hpp"
#include "convert/arguments.hpp"
#include "indicators/averages/ema.hpp"
#include "indicators/averages/hma.hpp"
#include "indicators/averages/rma.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/averages/wma.hpp"

namespace kavora::py::constructors::averages {

// source_period supplies the source's chain and the period. The lambda is generic because the
// chain's type depends on its root, and InputOf carries that root's input type into the node.
Ref sma(const Call& c) {
  return source_period(c, window_of(kValueSlot), [](auto chain, Count p) {
    return indicators::Sma<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

// Passes its own check, ema_check on the period, where sma passes a window size.
Ref ema(const Call& c) {
  return source_period(
      c, [](Count p) { refuse(indicators::ema_check(p)); },
      [](auto chain, Count p) { return indicators::Ema<InputOf<decltype(chain)>>(std::move(chain), p); });
}

Ref wma(const Call& c) {
  return source_period(c, window_of(kValueSlot), [](auto chain, Count p) {
    return indicators::Wma<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

// Passes no_window() in place of a per-value slot size, so no window is declared for the period.
Ref rma(const Call& c) {
  return source_period(c, no_window(), [](auto chain, Count p) {
    return indicators::Rma<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

// Declares its window as sma and wma do, one value slot per unit of period.
Ref hma(const Call& c) {
  return source_period(c, window_of(kValueSlot), [](auto chain, Count p) {
    return indicators::Hma<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

}  // namespace kavora::py::constructors::averages
