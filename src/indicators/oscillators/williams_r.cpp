#include "indicators/oscillators/williams_r.hpp"

#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status williams_r_check(Count period) { return check_params(kWilliamsRNode, {period}); }

template <class In>
WilliamsR<In>::WilliamsR(Source source, Count period)
    : source_(std::move(source)), highest_(checked(williams_r_check(period), period)), lowest_(period) {}

template <class In>
Result<WilliamsR<In>> WilliamsR<In>::create(Source source, Count period) {
  KAVORA_TRY(williams_r_check(period));
  return WilliamsR(std::move(source), period);
}

template <class In>
Count WilliamsR<In>::warm_up_bars() const {
  return window_warm_up(source_.warm_up_bars(), highest_.period());
}
template <class In>
Count WilliamsR<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
Count WilliamsR<In>::stable_bars() const {
  return sat_add(warm_up_bars(), unstable_bars());
}

template <class In>
void WilliamsR<In>::reset() {
  source_.reset();
  value_.reset();
  highest_.reset();
  lowest_.reset();
}

template <class In>
Json WilliamsR<In>::save_state() const {
  Json j = Json::object();
  j["source"] = source_.save_state();
  j["highest"] = highest_.save_state();
  j["lowest"] = lowest_.save_state();
  j["value"] = runtime::state::save(value_);
  return j;
}

template <class In>
Status WilliamsR<In>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  KAVORA_TRY(l->kernel("highest", highest_));
  KAVORA_TRY(l->kernel("lowest", lowest_));
  return l->field("value", value_);
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::WilliamsR<::kavora::snapshot::Snapshot>)
KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::WilliamsR<::kavora::market::Candle>)
