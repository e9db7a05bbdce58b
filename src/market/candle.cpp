#include "market/candle.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace kavora::market {

std::string debug_string(const Candle& c) {
  using text::debug_float;
  return fmt::format("Candle {{ open: {}, high: {}, low: {}, close: {}, volume: {} }}",
                     debug_float(c.open), debug_float(c.high), debug_float(c.low),
                     debug_float(c.close), debug_float(c.volume));
}

std::string debug_string(const std::optional<Candle>& c) {
  return c ? text::some(debug_string(*c)) : std::string("None");
}

Json candle_to_json(const Candle& c) {
  Json j = Json::object();
  j["open"] = json::from_f64(c.open);
  j["high"] = json::from_f64(c.high);
  j["low"] = json::from_f64(c.low);
  j["close"] = json::from_f64(c.close);
  j["volume"] = json::from_f64(c.volume);
  return j;
}

Result<Candle> candle_from_json(const Json& j) {
  auto rec = json::Record::open(j, "Candle", {"open", "high", "low", "close", "volume"});
  if (!rec) return fail(std::move(rec).error());
  double v[5];
  for (std::size_t i = 0; i < 5; ++i) {
    auto m = rec->require(i);
    if (!m) return fail(std::move(m).error());
    auto x = json::to_f64_or_nan(**m);
    if (!x) return fail(std::move(x).error());
    v[i] = *x;
  }
  return Candle{v[0], v[1], v[2], v[3], v[4]};
}

}  // namespace kavora::market
