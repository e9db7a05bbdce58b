// The bar indicators: each reads the candle itself (candle root) through
// the identity leaf over candles. None takes a source; every parameter is
// checked before anything is built.
#include "constructors/builders.hpp"
#include "constructors/sources.hpp"
#include "convert/arguments.hpp"
#include "indicators/bar/ad_line.hpp"
#include "indicators/bar/mfi.hpp"
#include "indicators/bar/obv.hpp"
#include "indicators/bar/range_vol.hpp"
#include "indicators/bar/true_range.hpp"
#include "indicators/bar/vwap.hpp"

namespace kavora::py::constructors::bar {

using convert::ensure_period;
using convert::ensure_window;

namespace {

// Last step for every builder here: the concrete node is moved into a type-erased carrier, which
// the new Indicator then owns.
template <class Node>
Ref candle_rooted(Node node) {
  return classes::wrap_indicator(carriers::box(std::move(node)));
}

// The period, refused at 0.
std::uint64_t period_of(const Call& c) {
  const std::uint64_t period = c.count(0);
  ensure_period(period);
  return period;
}

// Shared by the three range estimators, which differ only in `Est`. A zero period is refused
// first, so range_vol_check sees only positive ones.
template <class Est>
Ref range_vol(const Call& c) {
  const std::uint64_t period = period_of(c);
  refuse(indicators::range_vol_check(period));
  return candle_rooted(indicators::RangeVol<Candle, Est>(candle_itself(), period));
}

}  // namespace

// Arguments are evaluated before the constructor runs, so a zero period is refused before an Atr
// exists.
Ref atr(const Call& c) { return candle_rooted(indicators::Atr<Candle>(candle_itself(), period_of(c))); }

Ref mfi(const Call& c) {
  const std::uint64_t period = period_of(c);
  // Each slot is sized as two doubles. With 8-byte doubles that is 16 bytes, so a period of 14
  // means a window of 224 bytes.
  ensure_window("window", period, 2 * sizeof(double));
  return candle_rooted(indicators::Mfi<Candle>(candle_itself(), period));
}

Ref vwap(const Call& c) {
  const std::uint64_t period = period_of(c);
  ensure_window("window", period, 2 * sizeof(double));
  return candle_rooted(indicators::Vwap<Candle>(candle_itself(), period));
}

Ref parkinson(const Call& c) { return range_vol<indicators::ParkinsonEst>(c); }
Ref garman_klass(const Call& c) { return range_vol<indicators::GarmanKlassEst>(c); }
Ref rogers_satchell(const Call& c) { return range_vol<indicators::RogersSatchellEst>(c); }

// This and the two builders below have no parameters, so they take no Call and have nothing to
// check.
Ref obv() { return candle_rooted(indicators::Obv<Candle>(candle_itself())); }
Ref ad() { return candle_rooted(indicators::Ad<Candle>(candle_itself())); }
Ref true_range() { return candle_rooted(indicators::TrueRange<Candle>(candle_itself())); }

}  // namespace kavora::py::constructors::bar
