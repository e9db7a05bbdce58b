#include "indicators/bar/true_range.hpp"

#include "indicators/averages/rma.hpp"
#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

template <class In>
TrueRange<In>::TrueRange(Source source) : source_(std::move(source)) {}

template <class In>
std::optional<double> TrueRange<In>::update(const In& in) {
  const std::optional<market::Candle> c = source_.update(in);
  if (!c) return std::nullopt;
  const double tr = prev_close_ ? true_range_after(c->high, c->low, *prev_close_) : c->high - c->low;
  prev_close_ = c->close;
  value_ = tr;
  return value_;
}

template <class In>
Count TrueRange<In>::warm_up_bars() const {
  return source_warm_up(source_.warm_up_bars());
}
template <class In>
Count TrueRange<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
Count TrueRange<In>::stable_bars() const {
  return sat_add(warm_up_bars(), unstable_bars());
}

template <class In>
void TrueRange<In>::reset() {
  source_.reset();
  prev_close_.reset();
  value_.reset();
}

template <class In>
Json TrueRange<In>::save_state() const {
  Json j = Json::object();
  j["prev_close"] = runtime::state::save(prev_close_);
  j["source"] = source_.save_state();
  j["value"] = runtime::state::save(value_);
  return j;
}

template <class In>
Status TrueRange<In>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  KAVORA_TRY(l->field("prev_close", prev_close_));
  return l->field("value", value_);
}

template <class In>
Atr<In>::Atr(Source source, Count period) : true_range_(std::move(source)), state_(period) {}

template <class In>
Result<Atr<In>> Atr<In>::create(Source source, Count period) {
  KAVORA_TRY(wilder_check(period));
  return Atr(std::move(source), period);
}

template <class In>
std::optional<double> Atr<In>::update(const In& in) {
  const std::optional<double> tr = true_range_.update(in);
  if (!tr) return std::nullopt;
  value_ = state_.update(*tr);
  return value_;
}

template <class In>
Count Atr<In>::warm_up_bars() const {
  return window_warm_up(true_range_.source().warm_up_bars(), state_.period());
}
template <class In>
Count Atr<In>::unstable_bars() const {
  return sat_add(true_range_.source().unstable_bars(), wilder_settling_bars(state_.period()));
}
template <class In>
Count Atr<In>::stable_bars() const {
  return sat_add(warm_up_bars(), unstable_bars());
}

template <class In>
void Atr<In>::reset() {
  true_range_.reset();
  state_.reset();
  value_.reset();
}

template <class In>
Json Atr<In>::save_state() const {
  Json j = Json::object();
  j["state"] = state_.save_state();
  j["true_range"] = true_range_.save_state();
  j["value"] = runtime::state::save(value_);
  return j;
}

template <class In>
Status Atr<In>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("true_range", true_range_));
  KAVORA_TRY(l->kernel("state", state_));
  return l->field("value", value_);
}

}  // namespace kavora::indicators

#define KAVORA_TRUE_RANGE_INSTANTIATE(R)                            \
  KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::TrueRange<R>) \
  KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Atr<R>)
KAVORA_FOR_EACH_CANDLE_ROOT(KAVORA_TRUE_RANGE_INSTANTIATE)
