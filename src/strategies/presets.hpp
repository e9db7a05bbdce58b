#pragma once
// Two ready-made trend strategies: a moving-average crossover and a
// Donchian-channel breakout, each long on the up signal and short on the
// down one (a stop-and-reverse system once the first signal has fired). The
// chains read the bar's only priced asset; `symbol` names the orders.
#include "strategies/single_asset.hpp"

namespace kavora::strategies {

// Long when Sma(close, fast) crosses above Sma(close, slow), short on the
// opposite cross. A zero period stops with the window's message.
SingleAssetStrategy ma_crossover(Symbol symbol, Count fast, Count slow);
// Long when the close rises above the previous bar's `period`-bar high,
// short when it falls below the previous bar's `period`-bar low.
SingleAssetStrategy donchian_breakout(Symbol symbol, Count period);

}  // namespace kavora::strategies
