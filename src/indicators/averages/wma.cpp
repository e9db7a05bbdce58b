#include "indicators/averages/wma.hpp"

#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status wma_check(Count period) { return check_params(kWmaNode, {period}); }

template <class In>
Wma<In>::Wma(Source source, Count period) : source_(std::move(source)), state_(checked(wma_check(period), period)) {}

template <class In>
Result<Wma<In>> Wma<In>::create(Source source, Count period) {
  KAVORA_TRY(wma_check(period));
  return Wma(std::move(source), period);
}

template <class In>
std::optional<double> Wma<In>::update(const In& in) {
  const std::optional<double> x = source_.update(in);
  if (!x) {
    value_.reset();
    return value_;
  }
  value_ = state_.update(*x);
  return value_;
}

template <class In>
Count Wma<In>::warm_up_bars() const {
  return window_warm_up(source_.warm_up_bars(), state_.period());
}
template <class In>
Count Wma<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
Count Wma<In>::stable_bars() const {
  return sat_add(warm_up_bars(), unstable_bars());
}

template <class In>
void Wma<In>::reset() {
  source_.reset();
  state_.reset();
  value_.reset();
}

template <class In>
Json Wma<In>::save_state() const {
  Json j = Json::object();
  j["source"] = source_.save_state();
  j["state"] = state_.save_state();
  j["value"] = runtime::state::save(value_);
  return j;
}

template <class In>
Status Wma<In>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  KAVORA_TRY(l->kernel("state", state_));
  return l->field("value", value_);
}

}  // namespace kavora::indicators

#define KAVORA_WMA_INSTANTIATE(R) KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Wma<R>)
KAVORA_FOR_EACH_ROOT(KAVORA_WMA_INSTANTIATE)
