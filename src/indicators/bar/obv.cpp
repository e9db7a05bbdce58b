#include "indicators/bar/obv.hpp"

#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

template <class In>
Obv<In>::Obv(Source source) : source_(std::move(source)) {}

template <class In>
Count Obv<In>::warm_up_bars() const {
  return source_warm_up(source_.warm_up_bars());
}
template <class In>
Count Obv<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
Count Obv<In>::stable_bars() const {
  return sat_add(warm_up_bars(), unstable_bars());
}

template <class In>
void Obv<In>::reset() {
  source_.reset();
  prev_close_.reset();
  value_.reset();
}

template <class In>
Json Obv<In>::save_state() const {
  Json j = Json::object();
  j["source"] = source_.save_state();
  j["prev_close"] = runtime::state::save(prev_close_);
  j["value"] = runtime::state::save(value_);
  return j;
}

template <class In>
Status Obv<In>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  KAVORA_TRY(l->field("prev_close", prev_close_));
  return l->field("value", value_);
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Obv<::kavora::snapshot::Snapshot>)
KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Obv<::kavora::market::Candle>)
