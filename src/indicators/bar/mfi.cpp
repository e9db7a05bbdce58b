#include "indicators/bar/mfi.hpp"

#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status mfi_check(Count period) { return check_params(kMfiNode, {period}); }

template <class In>
Mfi<In>::Mfi(Source source, Count period) : source_(std::move(source)), positive_(checked(mfi_check(period), period)), negative_(period) {}

template <class In>
Result<Mfi<In>> Mfi<In>::create(Source source, Count period) {
  KAVORA_TRY(mfi_check(period));
  return Mfi(std::move(source), period);
}

template <class In>
Count Mfi<In>::warm_up_bars() const {
  return sat_add(source_warm_up(source_.warm_up_bars()), positive_.period());
}
template <class In>
Count Mfi<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
Count Mfi<In>::stable_bars() const {
  return sat_add(warm_up_bars(), unstable_bars());
}

template <class In>
void Mfi<In>::reset() {
  source_.reset();
  prev_typical_.reset();
  value_.reset();
  positive_.reset();
  negative_.reset();
}

template <class In>
Json Mfi<In>::save_state() const {
  Json j = Json::object();
  j["source"] = source_.save_state();
  j["prev_typical"] = runtime::state::save(prev_typical_);
  j["positive"] = positive_.save_state();
  j["negative"] = negative_.save_state();
  j["value"] = runtime::state::save(value_);
  return j;
}

template <class In>
Status Mfi<In>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  KAVORA_TRY(l->field("prev_typical", prev_typical_));
  KAVORA_TRY(l->kernel("positive", positive_));
  KAVORA_TRY(l->kernel("negative", negative_));
  return l->field("value", value_);
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Mfi<::kavora::snapshot::Snapshot>)
KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Mfi<::kavora::market::Candle>)
