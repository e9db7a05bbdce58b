/*
 * Each bar feeds two weighted averages of different length, and twice the short one less the long
 * one goes into a third, shorter smoothing. Both branches own their source, so one input advances
 * two source copies. The result is empty until both branches yield and the smoothing window has
 * filled.
 */
#include "indicators/averages/hma.hpp"

#include "indicators/node/lifecycle.hpp"
#include <cmath>

#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

// 9 gives 4; 1 shifts down to 0 and is raised to 1, since a window needs at least one value.
Count hma_half_period(Count n) noexcept { return max_count(n >> 1, 1); }

Count hma_smooth_period(Count n) noexcept {
  // std::round rounds halves away from zero; sqrt of a whole number never
  // lands on a half.
  return max_count(sat_cast<Count>(std::round(std::sqrt(static_cast<double>(n)))), 1);
}

Status hma_check(Count period) { return check_params(kHmaNode, {period}); }

// Members initialise in declaration order, which matters here: half_ copies source before full_
// moves it away, and its initialiser checks the period before full_ and smooth_ are built.
template <class In>
Hma<In>::Hma(Source source, Count period)
    : half_(source, hma_half_period(checked(hma_check(period), period))),
      full_(std::move(source), period),
      smooth_(hma_smooth_period(period)) {}

template <class In>
Result<Hma<In>> Hma<In>::create(Source source, Count period) {
  KAVORA_TRY(hma_check(period));
  return Hma(std::move(source), period);
}

template <class In>
std::optional<double> Hma<In>::update(const In& in) {
  // Both branches are updated before either result is tested; skipping one on an empty result
  // would let their windows drift apart.
  const std::optional<double> h = half_.update(in);
  const std::optional<double> f = full_.update(in);
  if (h && f) {
    value_ = smooth_.update((*h + *h) - *f);
  } else {
    value_.reset();
  }
  return value_;
}

template <class In>
Count Hma<In>::warm_up_bars() const {
  // Period 9 over a source that is ready on bar 1: the full branch needs 9 bars, the half branch
  // 4, and the smoothing of 3 takes its first value on bar 9, so 9 + 3 - 1 = 11.
  const Count w = max_count(full_.warm_up_bars(), half_.warm_up_bars());
  return sat_sub(sat_add(w, smooth_.period()), 1);
}
template <class In>
Count Hma<In>::unstable_bars() const {
  // The branches run side by side, so their counts are not added, and the finite smoothing window
  // adds none.
  return max_count(full_.unstable_bars(), half_.unstable_bars());
}
template <class In>
template <class Self>
auto Hma<In>::state_of(Self& self) {
  return lifecycle::slots(lifecycle::child("half", self.half_), lifecycle::child("full", self.full_),
                          lifecycle::kernel("smooth", self.smooth_), lifecycle::field("value", self.value_));
}

template <class In>
void Hma<In>::reset() {
  lifecycle::reset(state_of(*this));
}
template <class In>
Json Hma<In>::save_state() const {
  return lifecycle::save(state_of(*this));
}
template <class In>
Status Hma<In>::load_state(const Json& doc) {
  return lifecycle::load(doc, state_of(*this));
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODES(Hma)
