#pragma once
// Everything known about one series at one bar.
#include <optional>

#include "market/candle.hpp"
#include "market/overlay.hpp"
#include "time/timestamp.hpp"

namespace kavora::market {

using time::Timestamp;

struct Atom {
  std::optional<Candle> candle;
  std::optional<OverlayInfo> overlays;
  std::optional<Timestamp> time;

  static Atom of_candle(const Candle& c) { return Atom{c, std::nullopt, std::nullopt}; }
  bool priceable() const noexcept { return candle.has_value(); }
};

}  // namespace kavora::market
