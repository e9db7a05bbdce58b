// The oscillators. `rsi`, `cci`, `stochastic` and `stoch_rsi` build over
// their source by the source dispatch; `williams_r` reads the candle itself
// (candle root); `macd` copies its source's chain (a candle chain lifted
// onto atoms, a constant a Value leaf over atoms) and returns a
// `MultiIndicator` of {macd, signal, histogram}.
#include "carriers/multi.hpp"
#include "classes/multi_indicator.hpp"
#include "constructors/builders.hpp"
#include "constructors/sources.hpp"
#include "convert/arguments.hpp"
#include "indicators/oscillators/cci.hpp"
#include "indicators/oscillators/macd.hpp"
#include "indicators/oscillators/rsi.hpp"
#include "indicators/oscillators/stochastic.hpp"
#include "indicators/oscillators/williams_r.hpp"

namespace kavora::py::constructors::oscillators {

using convert::ensure_period;

Ref rsi(const Call& c) {
  return source_period(c, no_window(), [](auto chain, Count p) {
    return indicators::Rsi<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

Ref cci(const Call& c) {
  return source_period(c, window_of(kValueSlot), [](auto chain, Count p) {
    return indicators::Cci<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

Ref stochastic(const Call& c) {
  return source_period(c, window_of(2 * kExtremeSlot), [](auto chain, Count p) {
    return indicators::Stochastic<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

Ref stoch_rsi(const Call& c) {
  IndicatorArg src(c[0], "source");
  const std::uint64_t rsi_period = c.count(1);
  const std::uint64_t stoch_period = c.count(2);
  ensure_period(rsi_period);
  ensure_period(stoch_period);
  convert::ensure_window("window", stoch_period, 2 * kExtremeSlot);
  return classes::wrap_indicator(over_source(src, [&](auto chain) {
    return indicators::make_stoch_rsi<InputOf<decltype(chain)>>(std::move(chain), rsi_period, stoch_period);
  }));
}

Ref williams_r(const Call& c) {
  const std::uint64_t period = c.count(0);
  ensure_period(period);
  convert::ensure_window("window", period, 2 * kExtremeSlot);
  return classes::wrap_indicator(carriers::box(indicators::WilliamsR<Candle>(candle_itself(), period)));
}

Ref macd(const Call& c) {
  IndicatorArg src(c[0], "source");
  const std::uint64_t fast = c.count(1);
  const std::uint64_t slow = c.count(2);
  const std::uint64_t signal = c.count(3);
  ensure_period(fast);
  ensure_period(slow);
  ensure_period(signal);
  refuse(indicators::macd_check(fast, slow, signal));
  return classes::wrap_multi_indicator(over_value_source(copy_of(src), [&](auto chain) {
    return carriers::box_multi(indicators::Macd<InputOf<decltype(chain)>>(std::move(chain), fast, slow, signal));
  }));
}

}  // namespace kavora::py::constructors::oscillators
