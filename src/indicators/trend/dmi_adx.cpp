/*
 * Turns candles into Wilder's directional lines and their averaged strength. Dmi::take compares
 * each candle with the one before, feeds three Wilder averages in lockstep and scales two of them
 * by the third. Adx owns a Dmi, draws candles from that Dmi's source, passes them to Dmi::take and
 * averages the spread of the two lines once more. Both nodes keep their last lines in optionals,
 * which value() reads, so a result exists only after the averages are seeded.
 */
#include "indicators/trend/dmi_adx.hpp"

#include "indicators/node/lifecycle.hpp"
#include <cmath>

#include <fmt/format.h>

#include "indicators/averages/rma.hpp"
#include "indicators/node/settling.hpp"
#include "indicators/bar/true_range.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

namespace {

// The previous candle: [high, low, close], or null when there is none. A
// non-finite price is saved as null and read back as NaN.
Json save_prev(const std::optional<std::array<double, 3>>& prev) {
  if (!prev) return Json(nullptr);
  Json a = Json::array();
  for (double x : *prev) a.push_back(runtime::state::save(x));
  return a;
}

// Null for the whole member means no previous candle and is a success; null inside the array is a
// single non-finite price.
Result<std::optional<std::array<double, 3>>> load_prev(const Json& j) {
  using Prev = std::optional<std::array<double, 3>>;
  if (j.is_null()) return Prev{};
  auto t = json::to_tuple(j, 3);
  if (!t) return fail(std::move(t).error());
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto x = json::to_f64_or_nan((**t)[i]);
    if (!x) return fail(std::move(x).error());
    out[i] = *x;
  }
  return Prev{out};
}

}  // namespace

// One period for all three averages makes them seed on the same candle, which steady() relies on.
template <class In>
Dmi<In>::Dmi(Source source, Count period)
    : source_(std::move(source)), plus_dm_(period), minus_dm_(period), true_range_(period) {}

template <class In>
Result<Dmi<In>> Dmi<In>::create(Source source, Count period) {
  // Checked before construction, because the constructor stops on a bad period while create hands
  // the error back.
  KAVORA_TRY(wilder_check(period));
  return Dmi(std::move(source), period);
}

template <class In>
std::optional<DmiValue> Dmi<In>::value() const noexcept {
  if (!plus_di_ || !minus_di_) return std::nullopt;
  return DmiValue{*plus_di_, *minus_di_};
}

template <class In>
std::optional<DmiValue> Dmi<In>::update(const In& in) {
  return take(source_.update(in));
}

template <class In>
std::optional<DmiValue> Dmi<In>::take(const std::optional<market::Candle>& c) {
  // State stays untouched, so the next candle is compared with the last real one, across the gap.
  if (!c) return std::nullopt;
  const double h = c->high, l = c->low;
  if (!prev_) {
    prev_ = std::array<double, 3>{h, l, c->close};
    return std::nullopt;
  }
  // The binding copies the array, so the old prices survive the overwrite of prev_ below.
  const auto [ph, pl, pc] = *prev_;
  prev_ = std::array<double, 3>{h, l, c->close};
  const double up = h - ph;
  const double down = pl - l;
  // At most one move counts per candle. From high 10, low 8 to high 12, low 7, up is 2 and down is
  // 1, giving 2 and 0; equal moves give 0 and 0.
  const double plus_dm = (down < up && 0.0 < up) ? up : 0.0;
  const double minus_dm = (up < down && down > 0.0) ? down : 0.0;
  const double tr = true_range_after(h, l, pc);
  // Zero moves are fed too; skipping them would put the averages out of step with the true range.
  const std::optional<double> sp = plus_dm_.update(plus_dm);
  const std::optional<double> sm = minus_dm_.update(minus_dm);
  const std::optional<double> st = true_range_.update(tr);
  if (sp && sm && st) {
    const double t = *st;
    // Without any range the ratio would be 0/0, so both lines become zero. Otherwise averages of
    // 1.5 and 3 give 50.
    if (t == 0.0) {
      plus_di_ = 0.0;
      minus_di_ = 0.0;
    } else {
      plus_di_ = (*sp * 100.0) / t;
      minus_di_ = (*sm * 100.0) / t;
    }
  }
  return value();
}

template <class In>
Count Dmi<In>::warm_up_bars() const {
  // The first candle only fills prev_, so a source ready at bar 1 and a period of 14 give 15.
  return sat_add(source_warm_up(source_.warm_up_bars()), true_range_.period());
}
template <class In>
Count Dmi<In>::unstable_bars() const {
  return sat_add(source_.unstable_bars(), wilder_settling_bars(true_range_.period()));
}
template <class In>
void Dmi<In>::reset() {
  source_.reset();
  // Left in place, it would make the first new candle measure its move against the old series.
  prev_.reset();
  plus_dm_.reset();
  minus_dm_.reset();
  true_range_.reset();
  plus_di_.reset();
  minus_di_.reset();
}

template <class In>
Json Dmi<In>::save_state() const {
  Json j = Json::object();
  j["minus_di"] = runtime::state::save(minus_di_);
  j["minus_dm"] = minus_dm_.save_state();
  j["plus_di"] = runtime::state::save(plus_di_);
  j["plus_dm"] = plus_dm_.save_state();
  j["prev"] = save_prev(prev_);
  j["source"] = source_.save_state();
  j["true_range"] = true_range_.save_state();
  return j;
}

template <class In>
Status Dmi<In>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  {
    auto p = load_prev(l->member("prev"));
    if (!p) return fail(fmt::format("field `prev`: {}", p.error()));
    prev_ = *p;
  }
  KAVORA_TRY(l->kernel("plus_dm", plus_dm_));
  KAVORA_TRY(l->kernel("minus_dm", minus_dm_));
  KAVORA_TRY(l->kernel("true_range", true_range_));
  KAVORA_TRY(l->field("plus_di", plus_di_));
  return l->field("minus_di", minus_di_);
}

template <class In>
Adx<In>::Adx(Source source, Count period) : Adx(std::move(source), period, period) {}

template <class In>
Adx<In>::Adx(Source source, Count period, Count adx_period) : dmi_(std::move(source), period), dx_(adx_period) {}

template <class In>
Result<Adx<In>> Adx<In>::create(Source source, Count period) {
  return create(std::move(source), period, period);
}

template <class In>
Result<Adx<In>> Adx<In>::create(Source source, Count period, Count adx_period) {
  KAVORA_TRY(wilder_check(period));
  KAVORA_TRY(wilder_check(adx_period));
  return Adx(std::move(source), period, adx_period);
}

template <class In>
std::optional<AdxValue> Adx<In>::value() const noexcept {
  if (!plus_di_ || !minus_di_ || !adx_) return std::nullopt;
  return AdxValue{*plus_di_, *minus_di_, *adx_};
}

template <class In>
std::optional<AdxValue> Adx<In>::update(const In& in) {
  // Goes past Dmi::update to the source itself, so that single rows and column() both enter
  // through take.
  return take(dmi_.source_.update(in));
}

template <class In>
std::optional<AdxValue> Adx<In>::take(const std::optional<market::Candle>& c) {
  // dx_ is fed only when the directional lines exist, so its seeding starts on the bar that
  // completes theirs.
  if (const std::optional<DmiValue> d = dmi_.take(c)) {
    const double p = d->plus_di, q = d->minus_di;
    plus_di_ = p;
    minus_di_ = q;
    const double total = p + q;
    // Lines of 30 and 10 give 20 * 100 / 40 = 50; two zero lines count as no direction instead of
    // dividing by zero.
    const double dx = total == 0.0 ? 0.0 : (std::fabs(p - q) * 100.0) / total;
    adx_ = dx_.update(dx);
  }
  return value();
}

// The bar that completes the directional lines also supplies the first DX, hence the minus one: 15
// + 14 - 1 = 28 for a source ready at bar 1 and both periods 14.
template <class In>
Count Adx<In>::warm_up_bars() const {
  // max(w, 1) + n + m - 1: the Dmi's warm-up plus m - 1.
  return sat_sub(sat_add(dmi_.warm_up_bars(), dx_.period()), 1);
}
template <class In>
Count Adx<In>::unstable_bars() const {
  // The two smoothings run in series, so their settling times add up.
  return sat_add(dmi_.unstable_bars(), wilder_settling_bars(dx_.period()));
}
// The one list behind reset, save_state and load_state; a new stateful member must be added here
// to take part in all three.
template <class In>
template <class Self>
auto Adx<In>::state_of(Self& self) {
  return lifecycle::slots(lifecycle::child("dmi", self.dmi_), lifecycle::kernel("dx", self.dx_),
                          lifecycle::field("plus_di", self.plus_di_), lifecycle::field("minus_di", self.minus_di_),
                          lifecycle::field("adx", self.adx_));
}

template <class In>
void Adx<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json Adx<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status Adx<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_CANDLE_NODES(Dmi)
KAVORA_INSTANTIATE_CANDLE_NODES(Adx)
