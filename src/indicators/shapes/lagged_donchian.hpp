#pragma once
// LaggedDonchian: a line of a shared Donchian channel as it stood one bar
// earlier. It is a period-1 LagOp Lookback whose source is a reader of the
// channel's shared cell, so the breakout presets compare this bar's close
// with the previous bar's upper or lower line while the channel itself
// advances once per bar for all of its readers.
//
// The lag yields on a bar only when the line is present on this bar and on
// the previous one; over a channel of period P the first value comes on
// update P + 1, and warm_up_bars is max(P, 1) + 1. Its state nests the
// reader's under "source" beside the ring; a reader state of null starts
// that reader fresh.
#include <cstddef>

#include "indicators/bands/donchian.hpp"
#include "indicators/operators/lookback.hpp"
#include "indicators/control/shared_component.hpp"
#include "snapshot/snapshot.hpp"

namespace kavora::indicators {

using DonchianReader = SharedComponent<Donchian<snapshot::Snapshot>>;
using LaggedDonchian = Lookback<DonchianReader, LagOp>;

// The lag of period 1 over `reader`, with an empty one-slot ring.
LaggedDonchian lagged_donchian(DonchianReader reader);
// The lags of the upper and of the lower line, each over a new reader of
// `channel` (in step with the cell as it is now).
LaggedDonchian lagged_upper(const SharedDonchian& channel);
LaggedDonchian lagged_lower(const SharedDonchian& channel);

}  // namespace kavora::indicators

extern template class ::kavora::indicators::Lookback<::kavora::indicators::DonchianReader, ::kavora::indicators::LagOp>;
KAVORA_EXTERN_NODE(::kavora::indicators::LaggedDonchian)
