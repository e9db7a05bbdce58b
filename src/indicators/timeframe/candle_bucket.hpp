#pragma once
// CandleBucket: the higher-timeframe candle that Resample and Accumulate
// build from base candles — the first open, the highest high, the lowest
// low, the last close and the summed volume.
//
// Saved form (inside its node's object): "open" (null when no bucket is
// open), "high", "low", "close", "volume", each a number or, when not
// finite, null. A non-finite value is also named under "non_finite"
// ({"high": "inf", ...}, written only when there is one), so that it loads
// back as itself: a bucket whose first open was NaN is still open after a
// resume, and an infinite high stays infinite.
#include <optional>
#include <string_view>

#include "market/candle.hpp"
#include "runtime/state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

struct CandleBucket {
  std::optional<double> open;  // present exactly while a bucket is open
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;

  bool is_open() const noexcept { return open.has_value(); }

  // Takes one candle: a closed bucket opens with it. The comparisons are
  // ordered, so a NaN high or low of a later candle is skipped while one of
  // the first candle stays for the whole bucket.
  void add(const market::Candle& c) noexcept {
    if (!open) {
      open = c.open;
      high = c.high;
      low = c.low;
      volume = 0.0;
    } else {
      if (c.high > high) high = c.high;
      if (c.low < low) low = c.low;
    }
    close = c.close;
    volume = volume + c.volume;
  }
  // The open bucket as a candle (only while open).
  market::Candle candle() const noexcept { return market::Candle{*open, high, low, close, volume}; }
  // Closes the bucket; the running values stay until the next one opens.
  void close_bucket() noexcept { open.reset(); }
  void clear() noexcept { *this = CandleBucket{}; }

  // Writes "open", "high", "low", "close", "volume" (and "non_finite").
  void save(Json& object) const;
  // Loading, in two steps so that the node can check the open against its
  // own count first. read_open: "open" null or absent is no open bucket
  // (unless "non_finite" names it), a number an open one, anything else
  // "field `open`: ...". load_prices: "high", "low", "close", "volume" in
  // this order, each stored as it is read; each must be a number, a null
  // reading as the value "non_finite" names, else as NaN; anything else
  // fails with "field `high`: ..." and so on. A marker that is not "NaN",
  // "inf" or "-inf" fails with "field `non_finite`: ...".
  static Result<std::optional<double>> read_open(const runtime::state::Loader& doc);
  Status load_prices(const runtime::state::Loader& doc);
};

}  // namespace kavora::indicators
