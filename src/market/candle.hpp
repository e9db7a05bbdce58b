#pragma once
// One OHLCV bar.
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace kavora::market {

struct Candle {
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;

  friend bool operator==(const Candle&, const Candle&) = default;
};

// The typical price ((high + low) + close) / 3 and the median price
// (high + low) / 2 of a bar, in these operation orders.
inline double typical_price(const Candle& c) noexcept { return ((c.high + c.low) + c.close) / 3.0; }
inline double median_price(const Candle& c) noexcept { return (c.high + c.low) * 0.5; }

// Candle { open: 1.0, high: 2.0, low: 0.5, close: 1.5, volume: 10.0 }
std::string debug_string(const Candle& c);
std::string debug_string(const std::optional<Candle>& c);

// Object form {open, high, low, close, volume}; non-finite members as null.
Json candle_to_json(const Candle& c);
// Reads the object form (any member order, extra members ignored) or an
// array of five numbers. A null member reads as NaN, so a candle that held
// a non-finite price loads back. Errors: a member of another type (checked
// first, members in key order), "missing field `x`" (the first in member
// order), "invalid length n, expected struct Candle with 5 elements" for a
// short array, "invalid length n, expected fewer elements in array" for a
// long one.
Result<Candle> candle_from_json(const Json& j);
// The same from text, where a repeated member is also refused
// ("duplicate field `open`").
Result<Candle> candle_from_json_text(std::string_view text);

}  // namespace kavora::market
