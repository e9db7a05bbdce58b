/*
 * Checks that a saved candle count and the saved open bucket agree, and instantiates both
 * resampling forms. load_state checks the count first, then the open flag against it.
 */
#include "indicators/timeframe/resample.hpp"

#include <fmt/format.h>

#include "indicators/node/instances.hpp"

namespace kavora::indicators {

Status check_bucket_count(Count count, Count every) {
  // With every at 4, counts 0 to 3 load and 4 is refused. Zero is exempt so that a node built with
  // every at 0 can reload its own state.
  if (count != 0 && count >= every)
    return fail(
        fmt::format("field `count`: the open bucket holds {} candles, but a bucket closes at {}", count, every));
  return {};
}

Status check_bucket_open(Count count, bool open) {
  if (count != 0 && !open)
    return fail(
        fmt::format("field `open`: the state counts {} candles in the open bucket but saves no open bucket", count));
  if (count == 0 && open) return fail("field `open`: the state saves an open bucket but counts no candles in it");
  return {};
}

template class Resample<>;
template class Resample<CurrentBar<>>;

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODE(::kavora::indicators::Resample<>)
KAVORA_INSTANTIATE_NODE(::kavora::indicators::Resample<::kavora::indicators::CurrentBar<>>)
