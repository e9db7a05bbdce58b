// The bands, each a `MultiIndicator` of {upper, middle, lower}. `bollinger`
// copies its source's chain (a candle chain lifted onto atoms, a constant a
// Value leaf over atoms); `keltner` needs the bar behind its source and
// takes it through require_candle_source (atom root); `donchian` pairs
// copies of `high` and `low` into one root, lifting a candle pair onto
// atoms. None builds a fused form: the bare-leaf hint is ignored.
#include <cstdint>
#include <variant>

#include "carriers/multi.hpp"
#include "classes/multi_indicator.hpp"
#include "constructors/builders.hpp"
#include "constructors/sources.hpp"
#include "convert/arguments.hpp"
#include "indicators/bands/bollinger.hpp"
#include "indicators/bands/donchian.hpp"
#include "indicators/bands/keltner.hpp"

namespace kavora::py::constructors::bands {

using convert::ensure_period;

namespace {

template <class I>
carriers::AnyMulti donchian_over(RealChain<I> high, RealChain<I> low, std::uint64_t period) {
  return carriers::box_multi(indicators::Donchian<I>(std::move(high), std::move(low), period));
}

}  // namespace

Ref bollinger(const Call& c) {
  IndicatorArg src(c[0], "source");
  const std::uint64_t period = c.count(1);
  const double k = c.number(2);
  ensure_period(period);
  refuse(indicators::bollinger_check(period));
  return classes::wrap_multi_indicator(over_value_source(copy_of(src), [&](auto chain) {
    return carriers::box_multi(indicators::Bollinger<InputOf<decltype(chain)>>(std::move(chain), period, k));
  }));
}

Ref keltner(const Call& c) {
  IndicatorArg src(c[0], "source");
  const std::uint64_t ema_period = c.count(1);
  const std::uint64_t atr_period = c.count(2);
  const double multiplier = c.number(3);
  ensure_period(ema_period);
  ensure_period(atr_period);
  refuse(indicators::keltner_check(ema_period, atr_period));
  RealChain<Atom> middle = require_candle_source(copy_of(src));
  return classes::wrap_multi_indicator(carriers::box_multi(
      indicators::Keltner<Atom>(std::move(middle), atom_candle(), ema_period, atr_period, multiplier)));
}

Ref donchian(const Call& c) {
  IndicatorArg high(c[0], "high");
  IndicatorArg low(c[1], "low");
  const std::uint64_t period = c.count(2);
  ensure_period(period);
  refuse(indicators::donchian_check(period));
  carriers::Pair sides = paired_copies(high, low);
  return classes::wrap_multi_indicator(std::visit(
      [&](auto&& s) -> carriers::AnyMulti {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, carriers::Sides<Candle>>) {
          return donchian_over<Atom>(lift(std::move(s.left)), lift(std::move(s.right)), period);
        } else {
          return donchian_over(std::move(s.left), std::move(s.right), period);
        }
      },
      std::move(sides.variant())));
}

}  // namespace kavora::py::constructors::bands
