// The trend and directional constructors. `adx`, `dmi` and `aroon` read the
// candle itself (candle root) and return a `MultiIndicator`; `sar` builds
// over the current-bar leaf of the fed atom (atom root); `linreg` copies its
// source's chain (a candle chain lifted onto atoms, a constant a Value leaf
// over atoms) and returns {slope, intercept, value, r2}.
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "carriers/multi.hpp"
#include "classes/multi_indicator.hpp"
#include "constructors/builders.hpp"
#include "constructors/sources.hpp"
#include "convert/arguments.hpp"
#include "indicators/node/window_size.hpp"
#include "indicators/trend/aroon.hpp"
#include "indicators/trend/dmi_adx.hpp"
#include "indicators/trend/linreg.hpp"
#include "indicators/trend/sar.hpp"

namespace kavora::py::constructors::trend {

using convert::ensure_period;

namespace {

Ref wrap(carriers::AnyMulti m) { return classes::wrap_multi_indicator(std::move(m)); }

std::uint64_t candle_period(const Call& c) {
  const std::uint64_t period = c.count(0);
  ensure_period(period);
  return period;
}

}  // namespace

Ref adx(const Call& c) {
  const std::uint64_t period = candle_period(c);
  return wrap(carriers::box_multi(indicators::Adx<Candle>(candle_itself(), period)));
}

Ref dmi(const Call& c) {
  const std::uint64_t period = candle_period(c);
  return wrap(carriers::box_multi(indicators::Dmi<Candle>(candle_itself(), period)));
}

Ref aroon(const Call& c) {
  const std::uint64_t period = candle_period(c);
  // Its windows hold period + 1 bars: the largest period has no such window.
  if (period == std::numeric_limits<std::uint64_t>::max() ||
      !indicators::window_fits(period + 1, 2 * sizeof(indicators::ExtremeEntry)))
    bind::raise_value_error(
        fmt::format("window period {} is too large: its window would need more memory than this machine has", period));
  return wrap(carriers::box_multi(indicators::Aroon<Candle>(candle_itself(), period)));
}

Ref sar(const Call& c) {
  const double step = c.number(0);
  const double max = c.number(1);
  refuse(indicators::sar_check(step, max));
  return classes::wrap_indicator(carriers::box(indicators::Sar<Atom>(atom_candle(), step, max)));
}

Ref linreg(const Call& c) {
  IndicatorArg src(c[0], "source");
  const std::uint64_t period = c.count(1);
  constexpr std::uint64_t kLeast = indicators::kLinRegNode.param("period")->least;
  if (period < kLeast)
    bind::raise_value_error(fmt::format("period must be at least {} (a single point has no slope)", kLeast));
  convert::ensure_window("window", period, 2 * sizeof(double));
  return wrap(over_value_source(copy_of(src), [&](auto chain) {
    return carriers::box_multi(indicators::LinReg<InputOf<decltype(chain)>>(std::move(chain), period));
  }));
}

}  // namespace kavora::py::constructors::trend
