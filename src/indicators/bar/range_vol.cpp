/*
 * Turns each candle into a variance term and keeps a windowed sum of the finite terms beside a
 * count of the non-finite ones. The update adjusts sum and count before the window takes the new
 * term, then yields a root only when the window is full and the count is zero. Saving stores the
 * sum with the window, and loading recounts the non-finite terms from it.
 */
#include "indicators/bar/range_vol.hpp"

#include "indicators/node/rolling_stat.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

// One description serves all three estimators, since they share the same parameter list.
Status range_vol_check(Count period) { return check_params(kParkinsonNode, {period}); }

template <class In, class Est>
RangeVol<In, Est>::RangeVol(Source source, Count period)
    : source_(std::move(source)), terms_(checked_window_period(period, sizeof(double))) {}

template <class In, class Est>
Result<RangeVol<In, Est>> RangeVol<In, Est>::create(Source source, Count period) {
  KAVORA_TRY(range_vol_check(period));
  return RangeVol(std::move(source), period);
}

template <class In, class Est>
std::optional<double> RangeVol<In, Est>::update(const In& in) {
  const std::optional<market::Candle> c = source_.update(in);
  if (!c) {
    value_.reset();
    return value_;
  }
  const double t = Est::term(*c);
  const bool t_finite = std::isfinite(t);
  if (terms_.full()) {
    // Read before terms_.update below, which pushes this term out of the full window.
    const double u = terms_.window().oldest();
    if (std::isfinite(u)) {
      // With a sum of 10, an oldest term of 2 and a new term of 3, this gives 3 + (10 - 2) = 11.
      sum_ = t_finite ? t + (sum_ - u) : sum_ - u;
    } else {
      // A non-finite term never entered sum_, so its leaving lowers only the count.
      --non_finite_;
      if (t_finite) sum_ = t + sum_;
    }
  } else if (t_finite) {
    sum_ = t + sum_;
  }
  if (!t_finite) ++non_finite_;
  terms_.update(t);
  if (!terms_.full() || non_finite_ != 0) {
    value_.reset();
    return value_;
  }
  const double m = Est::scale(sum_ / static_cast<double>(terms_.period()));
  // Subtracting old terms can leave a tiny negative sum through rounding, and the clamp keeps the
  // root from becoming NaN.
  value_ = std::sqrt(m > 0.0 ? m : 0.0);
  return value_;
}

template <class In, class Est>
Count RangeVol<In, Est>::warm_up_bars() const {
  return window_warm_up(source_.warm_up_bars(), period());
}
template <class In, class Est>
Count RangeVol<In, Est>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In, class Est>
void RangeVol<In, Est>::reset() {
  source_.reset();
  value_.reset();
  terms_.reset();
  sum_ = 0.0;
  non_finite_ = 0;
}

template <class In, class Est>
Json RangeVol<In, Est>::save_state() const {
  Json stats = terms_.save_state();
  // Replaces the window's own sum with the finite one, which load_state reads back through
  // terms_.sum().
  stats["sum"] = runtime::state::save(sum_);
  Json j = Json::object();
  j["source"] = source_.save_state();
  j["stats"] = std::move(stats);
  j["value"] = runtime::state::save(value_);
  return j;
}

template <class In, class Est>
Status RangeVol<In, Est>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  KAVORA_TRY(l->kernel("stats", terms_));
  // The saved non-finite terms come back as NaN: count them again. A saved
  // sum that is not finite (a state written by hand) is rebuilt from the
  // finite terms.
  non_finite_ = 0;
  double rebuilt = 0.0;
  terms_.window().for_each([&](double x) {
    if (std::isfinite(x)) {
      rebuilt = x + rebuilt;
    } else {
      ++non_finite_;
    }
  });
  // Taking the saved sum keeps its accumulated rounding, so a resumed run continues from the same
  // value; a fresh summation could differ in the last bits.
  sum_ = std::isfinite(terms_.sum()) ? terms_.sum() : rebuilt;
  return l->field("value", value_);
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_CANDLE_NODES(RangeVol, GarmanKlassEst)
KAVORA_INSTANTIATE_CANDLE_NODES(RangeVol, ParkinsonEst)
KAVORA_INSTANTIATE_CANDLE_NODES(RangeVol, RogersSatchellEst)
