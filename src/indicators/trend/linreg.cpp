/*
 * Fits a least-squares line to a sliding window of source values against a running bar number.
 * Each update numbers the bar, passes the pair to the covariance window and, once that is full,
 * derives the four lines from its moments. The bar counter and the window's x values belong to one
 * axis, so they are reset, saved and loaded together.
 */
#include "indicators/node/flat.hpp"
#include "indicators/trend/linreg.hpp"

#include <fmt/format.h>

#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status linreg_check(Count period) { return check_params(kLinRegNode, {period}); }

// The check runs inside the initializer, before the window is built with the period.
template <class In>
LinReg<In>::LinReg(Source source, Count period)
    : source_(std::move(source)), cov_(checked(linreg_check(period), period)) {}

template <class In>
Result<LinReg<In>> LinReg<In>::create(Source source, Count period) {
  KAVORA_TRY(linreg_check(period));
  return LinReg(std::move(source), period);
}

template <class In>
std::optional<LinRegValue> LinReg<In>::value() const noexcept {
  if (!slope_ || !intercept_ || !value_ || !r2_) return std::nullopt;
  return LinRegValue{*slope_, *intercept_, *value_, *r2_};
}

template <class In>
void LinReg<In>::clear_lines() noexcept {
  slope_.reset();
  intercept_.reset();
  value_.reset();
  r2_.reset();
}

template <class In>
std::optional<LinRegValue> LinReg<In>::update(const In& in) {
  // The counter moves even when the source yields nothing: values at bars 0, 1 and 3 keep those x
  // coordinates.
  const double x = bar_;
  bar_ = x + 1.0;
  const std::optional<double> y = source_.update(in);
  // A missing value never reaches the window, which keeps its pairs; only the published lines are
  // cleared.
  if (!y || !cov_.update(x, *y)) {
    clear_lines();
    return std::nullopt;
  }
  // Uses the saved x, since bar_ already points at the next bar.
  set_lines(lines_at(x));
  return value();
}

template <class In>
LinRegValue LinReg<In>::lines_at(double x) const noexcept {
  // The oldest x is read from the window because gaps stretch it: with period 3 and values at bars
  // 4, 6 and 7 it is 4, not 7 - 2.
  return linreg_lines(cov_.moments(), cov_.window().oldest().first, x);
}

template <class In>
Count LinReg<In>::warm_up_bars() const {
  return window_warm_up(source_.warm_up_bars(), cov_.period());
}
template <class In>
Count LinReg<In>::unstable_bars() const {
  // Old pairs leave the window completely, so the fit adds no settling of its own.
  return source_.unstable_bars();
}
template <class In>
void LinReg<In>::reset() {
  source_.reset();
  cov_.reset();
  bar_ = 0.0;
  clear_lines();
}

template <class In>
Json LinReg<In>::save_state() const {
  using runtime::state::save;
  Json j = Json::object();
  j["bar"] = save(bar_);
  j["cov"] = cov_.save_state();
  j["intercept"] = save(intercept_);
  j["r2"] = save(r2_);
  j["slope"] = save(slope_);
  j["source"] = source_.save_state();
  j["value"] = save(value_);
  return j;
}

template <class In>
Status LinReg<In>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  KAVORA_TRY(l->kernel("cov", cov_));
  {
    // Required: an absent counter is refused; a saved null (a counter that
    // was not finite) reads as NaN.
    auto b = doc.contains("bar") ? json::to_f64_or_nan(l->member("bar")) : json::to_f64(Json(nullptr));
    if (!b) return fail(fmt::format("field `bar`: {}", b.error()));
    bar_ = *b;
  }
  KAVORA_TRY(l->field("slope", slope_));
  KAVORA_TRY(l->field("intercept", intercept_));
  KAVORA_TRY(l->field("value", value_));
  return l->field("r2", r2_);
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODES(LinReg)
