/*
 * Sets up, resets and persists a running total over candles, and reports how many bars it needs.
 * The total has no window, so both bar counts come from the source alone, and the state is the
 * source, the sum and the last reported value.
 */
#include "indicators/bar/ad_line.hpp"

#include <fmt/format.h>

#include "indicators/node/settling.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

template <class In>
Ad<In>::Ad(Source source) : source_(std::move(source)) {}

template <class In>
Count Ad<In>::warm_up_bars() const {
  return source_warm_up(source_.warm_up_bars());
}
template <class In>
Count Ad<In>::unstable_bars() const {
  return source_.unstable_bars();
}
template <class In>
void Ad<In>::reset() {
  source_.reset();
  cumulative_ = 0.0;
  // Emptied rather than set to zero, so is_ready() is false until the next candle.
  value_.reset();
}

template <class In>
Json Ad<In>::save_state() const {
  Json j = Json::object();
  j["source"] = source_.save_state();
  j["cumulative"] = runtime::state::save(cumulative_);
  j["value"] = runtime::state::save(value_);
  return j;
}

template <class In>
Status Ad<In>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  // Restored apart from value_ because update adds to cumulative_ and merely copies it into
  // value_; without it the line would not continue from the saved total.
  KAVORA_TRY(runtime::state::required_float(*l, "cumulative", cumulative_));
  return l->field("value", value_);
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Ad<::kavora::snapshot::Snapshot>)
KAVORA_INSTANTIATE_NODE_CLASS(::kavora::indicators::Ad<::kavora::market::Candle>)
