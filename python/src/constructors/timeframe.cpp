// The timeframe constructors: `resample`, `volume_bars` and `dollar_bars`
// run their inner indicator over aggregated bars; `latch` holds the last
// present value. Each builds over a copy of its argument's chain.
#include "bind/error.hpp"
#include "carriers/bars_then.hpp"
#include "constructors/builders.hpp"
#include "constructors/sources.hpp"
#include "indicators/node/signal_box.hpp"
#include "indicators/timeframe/latch.hpp"

namespace kavora::py::constructors::timeframe {

namespace {

// Shared body of volume_bars and dollar_bars, which differ only in the measure M. The same
// threshold goes to accumulate_inner, which prepares the inner chain, and to accumulate_then,
// which takes that chain over.
template <class M>
Ref accumulate(const Call& c) {
  const double threshold = c.number(0);
  IndicatorArg inner(c[1], "inner");
  RealChain<Atom> chain = accumulate_inner(c.row().name, inner, threshold);
  return classes::wrap_indicator(carriers::box(carriers::accumulate_then<M>(threshold, std::move(chain))));
}

}  // namespace

Ref resample(const Call& c) {
  const std::uint64_t every = c.count(0);
  IndicatorArg inner(c[1], "inner");
  // Refused before the inner chain is copied, so a zero count never reaches resample_then.
  if (every == 0) bind::raise_value_error("resample every must be greater than zero");
  RealChain<Atom> chain = require_candle_source(copy_of(inner));
  return classes::wrap_indicator(carriers::box(carriers::resample_then(every, std::move(chain))));
}

Ref volume_bars(const Call& c) { return accumulate<indicators::VolumeMeasure>(c); }
Ref dollar_bars(const Call& c) { return accumulate<indicators::DollarMeasure>(c); }

Ref latch(const Call& c) {
  if (classes::is_indicator(c[0])) {
    IndicatorArg src(c[0], "source");
    AnySource copy = copy_of(src);
    // A constant needs no state to hold its last value, so the copy itself is returned without a
    // Latch around it.
    if (copy.is_constant()) return classes::wrap_indicator(std::move(copy));
    return classes::wrap_indicator(std::visit(
        [](auto&& chain) -> AnySource {
          using C = std::decay_t<decltype(chain)>;
          // std::visit compiles this lambda for each alternative, the plain double included, so
          // that case needs its own branch yielding an AnySource.
          if constexpr (std::is_same_v<C, double>) {
            return AnySource::constant(chain);
          } else {
            return carriers::box(indicators::Latch<C>(std::move(chain)));
          }
        },
        std::move(copy.variant())));
  }
  if (classes::is_signal(c[0])) {
    SignalArg src(c[0], "source");
    return classes::wrap_signal(carriers::box_signal(carriers::session_copy(src.signal()), [](auto chain) {
      using I = typename decltype(chain)::Input;
      return indicators::SignalLatch<I>(indicators::SignalBox<I>(std::move(chain)));
    }));
  }
  // Reached when the argument is neither kind; the call throws, which is why no return follows.
  bind::raise_type_error("latch() expects a kavora Indicator or Signal");
}

}  // namespace kavora::py::constructors::timeframe
