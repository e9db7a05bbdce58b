#include "indicators/control/bars_since.hpp"

#include "indicators/node/rolling_stat.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

// BarsSince.

template <class In>
std::optional<double> BarsSince<In>::update(const In& in) {
  const std::optional<bool> fired = source_.update(in);
  if (fired) {
    if (*fired) {
      count_ = 0;
    } else if (count_) {
      count_ = sat_add(*count_, 1);
    }
  }
  value_ = count_ ? std::optional<double>(static_cast<double>(*count_)) : std::nullopt;
  return value_;
}

template <class In>
Count BarsSince<In>::warm_up_bars() const {
  return source_.warm_up_bars();
}
template <class In>
Count BarsSince<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
Count BarsSince<In>::stable_bars() const {
  return sat_add(warm_up_bars(), unstable_bars());
}

template <class In>
void BarsSince<In>::reset() {
  source_.reset();
  count_.reset();
  value_.reset();
}

template <class In>
Json BarsSince<In>::save_state() const {
  Json j = Json::object();
  j["source"] = source_.save_state();
  j["count"] = runtime::state::save(count_);
  j["value"] = runtime::state::save(value_);
  return j;
}

template <class In>
Status BarsSince<In>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  KAVORA_TRY(l->field("count", count_));
  return l->field("value", value_);
}

// BarsSinceExtreme.

Status bars_since_extreme_check(Count period) { return check_params(kBarsSinceHighNode, {period}); }

template <class In, class Op>
BarsSinceExtreme<In, Op>::BarsSinceExtreme(Source source, Count period)
    : source_(std::move(source)), extreme_(checked_window_period(period, sizeof(ExtremeEntry))) {}

template <class In, class Op>
Result<BarsSinceExtreme<In, Op>> BarsSinceExtreme<In, Op>::create(Source source, Count period) {
  KAVORA_TRY(bars_since_extreme_check(period));
  return BarsSinceExtreme(std::move(source), period);
}

template <class In, class Op>
std::optional<double> BarsSinceExtreme<In, Op>::update(const In& in) {
  const std::optional<double> x = source_.update(in);
  if (!x) {
    value_.reset();
    return value_;
  }
  extreme_.update(*x);
  if (extreme_.count() < extreme_.period() || extreme_.entries() == 0) {
    value_.reset();
  } else {
    value_ = static_cast<double>((extreme_.count() - 1) - extreme_.front().index);
  }
  return value_;
}

template <class In, class Op>
Count BarsSinceExtreme<In, Op>::warm_up_bars() const {
  return window_warm_up(source_.warm_up_bars(), period());
}
template <class In, class Op>
Count BarsSinceExtreme<In, Op>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In, class Op>
Count BarsSinceExtreme<In, Op>::stable_bars() const {
  return sat_add(warm_up_bars(), unstable_bars());
}

template <class In, class Op>
void BarsSinceExtreme<In, Op>::reset() {
  source_.reset();
  value_.reset();
  extreme_.reset();
}

template <class In, class Op>
Json BarsSinceExtreme<In, Op>::save_state() const {
  Json j = Json::object();
  j["source"] = source_.save_state();
  j["extreme"] = extreme_.save_state();
  j["value"] = runtime::state::save(value_);
  return j;
}

template <class In, class Op>
Status BarsSinceExtreme<In, Op>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  KAVORA_TRY(l->kernel("extreme", extreme_));
  return l->field("value", value_);
}

}  // namespace kavora::indicators

#define KAVORA_BARS_SINCE_INSTANTIATE(R)                                                                \
  KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::BarsSince<R>)                                     \
  KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::BarsSinceExtreme<R, ::kavora::indicators::MaxOp>) \
  KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::BarsSinceExtreme<R, ::kavora::indicators::MinOp>)
KAVORA_FOR_EACH_ROOT(KAVORA_BARS_SINCE_INSTANTIATE)
