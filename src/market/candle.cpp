/*
 * Turns a bar into debug text or JSON and reads it back. Both readers end in candle_from_json: the
 * text one parses first, and an error from either step is passed on unchanged.
 */
#include "market/candle.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace kavora::market {

std::string debug_string(const Candle& c) {
  using text::debug_float;
  return fmt::format("Candle {{ open: {}, high: {}, low: {}, close: {}, volume: {} }}", debug_float(c.open),
                     debug_float(c.high), debug_float(c.low), debug_float(c.close), debug_float(c.volume));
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
  static constexpr json::FieldSpec kFields[] = {{"open"}, {"high"}, {"low"}, {"close"}, {"volume"}};
  double v[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  // The index i is a position in kFields, so v fills in that order whatever the member order of
  // the object. The positional return below relies on kFields, v and Candle's members keeping one
  // order: v[3] is close in all three.
  auto st = json::read_record(j, "Candle", kFields, [&](std::size_t i, const Json& m) -> Status {
    auto x = json::to_f64_or_nan(m);
    if (!x) return fail(std::move(x).error());
    v[i] = *x;
    return {};
  });
  if (!st) return fail(std::move(st).error());
  return Candle{v[0], v[1], v[2], v[3], v[4]};
}

Result<Candle> candle_from_json_text(std::string_view text) {
  auto j = json::parse_unique_keys(text);
  if (!j) return fail(std::move(j).error());
  return candle_from_json(*j);
}

}  // namespace kavora::market
