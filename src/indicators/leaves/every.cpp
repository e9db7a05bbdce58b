/*
 * Saves and restores the pulse clock, and compiles it for snapshot and atom inputs.
 */
#include "indicators/leaves/every.hpp"

#include "runtime/state.hpp"

namespace kavora::indicators {

template <class In>
Json Every<In>::save_state() const {
  Json j = Json::object();
  j["last"] = runtime::state::save(last_);
  j["period"] = Json(period_);
  j["seen"] = Json(seen_);
  return j;
}

template <class In>
Status Every<In>::load_state(const Json& state) {
  auto doc = runtime::state::Loader::open(state);
  if (!doc) return fail(std::move(doc).error());
  KAVORA_TRY(doc->param("period", Json(period_)));
  // The count carries the phase of the clock across a resume: with period 5 and seen 7, the next
  // pulse comes on the third update, when seen reaches 10.
  KAVORA_TRY(doc->field("seen", seen_));
  return doc->field("last", last_);
}

template class Every<snapshot::Snapshot>;
template class Every<market::Atom>;

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODE(::kavora::indicators::Every<::kavora::snapshot::Snapshot>)
KAVORA_INSTANTIATE_NODE(::kavora::indicators::Every<::kavora::market::Atom>)
