/*
 * Holds the construction, warm-up count and state handling of a rolling volume-weighted average
 * whose per-bar step sits in the header. The ring keeps one (price × volume, volume) pair per
 * candle, and two running sums gain each new pair and lose the evicted one. Ring and sums must
 * therefore be cleared, saved and restored together, or later evictions would subtract amounts the
 * sums never contained.
 */
#include "indicators/bar/vwap.hpp"

#include <fmt/format.h>

#include "indicators/kernels/kernel_io.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

Status vwap_check(Count period) { return check_params(kVwapNode, {period}); }

template <class In>
Vwap<In>::Vwap(Source source, Count period)
    : source_(std::move(source)), window_(checked(vwap_check(period), period)), period_(period) {}

template <class In>
Result<Vwap<In>> Vwap<In>::create(Source source, Count period) {
  // A bad period comes back here as an error, before the constructor, which would stop on it.
  KAVORA_TRY(vwap_check(period));
  return Vwap(std::move(source), period);
}

template <class In>
Count Vwap<In>::warm_up_bars() const {
  // With a source warm-up of 3 and a period of 5 this gives 3 + 5 - 1 = 7: bar 3 brings the first
  // candle and bar 7 the fifth.
  return sat_sub(sat_add(source_.warm_up_bars(), period_), 1);
}
template <class In>
Count Vwap<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
void Vwap<In>::reset() {
  source_.reset();
  value_.reset();
  window_.clear();
  sum_pv_ = 0.0;
  sum_volume_ = 0.0;
}

template <class In>
Json Vwap<In>::save_state() const {
  Json j = Json::object();
  j["source"] = source_.save_state();
  j["period"] = static_cast<std::uint64_t>(period_);
  Json window = Json::array();
  window.get_ref<Json::array_t&>().reserve(window_.len());
  // load_state pushes the pairs back in this array's order, so the order decides which pair is
  // evicted next.
  window_.for_each([&](const Pair& p) {
    window.push_back(Json::array({runtime::state::save(p.first), runtime::state::save(p.second)}));
  });
  j["window"] = std::move(window);
  j["sum_pv"] = runtime::state::save(sum_pv_);
  j["sum_volume"] = runtime::state::save(sum_volume_);
  j["value"] = runtime::state::save(value_);
  return j;
}

template <class In>
Status Vwap<In>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  KAVORA_TRY(l->param("period", Json(static_cast<std::uint64_t>(period_))));
  {
    // Every pair is read (a null member, a non-finite value as saved, reads
    // as NaN) and counted before the new ring is allocated.
    auto arr = json::to_array(l->member("window"));
    if (!arr) return fail(fmt::format("field `window`: {}", arr.error()));
    for (const Json& e : **arr) {
      auto p = detail::to_sample_pair(e);
      if (!p) return fail(fmt::format("field `window`: {}", p.error()));
    }
    // Pushing more pairs than fit would silently evict some, so four pairs for a period of 3 are
    // refused. Fewer are accepted, as from a window still filling.
    if ((*arr)->size() > window_.capacity())
      return fail(fmt::format("field `window`: window holds {} samples, more than its capacity of {}", (*arr)->size(),
                              window_.capacity()));
    Ring<Pair> ring(window_.capacity());
    for (const Json& e : **arr) ring.push(*detail::to_sample_pair(e));
    // The old ring is replaced only once the whole array has been read, so a bad window leaves it
    // in place.
    window_ = std::move(ring);
  }
  // The sums come from the document because adding up the pairs again could round differently from
  // the saved run.
  KAVORA_TRY(runtime::state::required_float(*l, "sum_pv", sum_pv_));
  KAVORA_TRY(runtime::state::required_float(*l, "sum_volume", sum_volume_));
  return l->field("value", value_);
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Vwap<::kavora::snapshot::Snapshot>)
KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Vwap<::kavora::market::Candle>)
