/*
 * Builds one-bar lags over the lines of a shared Donchian channel, each lag owning its reader.
 */
#include "indicators/shapes/lagged_donchian.hpp"

#include <utility>

namespace kavora::indicators {

LaggedDonchian lagged_donchian(DonchianReader reader) { return LaggedDonchian(std::move(reader), 1); }

LaggedDonchian lagged_upper(const SharedDonchian& channel) { return lagged_donchian(channel.upper()); }
LaggedDonchian lagged_lower(const SharedDonchian& channel) { return lagged_donchian(channel.lower()); }

}  // namespace kavora::indicators

// The header declares this instantiation extern, so the one definition that users link against is
// emitted here.
template class ::kavora::indicators::Lookback<::kavora::indicators::DonchianReader, ::kavora::indicators::LagOp>;
KAVORA_INSTANTIATE_NODE(::kavora::indicators::LaggedDonchian)
