#pragma once
// The JSON form of symbol-keyed maps (the per-symbol parts of persisted
// strategy, portfolio and wallet states).
//
// Writing gives an object with one member per entry, named by the symbol's
// text; members come out in ascending byte order of their names whatever the
// map's own order, so the same map always writes the same text.
//
// Reading needs an object (anything else: "invalid type: sequence, expected
// a map"); every member name becomes a symbol as it stands, the empty name
// included; members are read in ascending name order and the first value
// that fails refuses the whole map with that value's message (which does
// not name the symbol).
#include <map>
#include <utility>

#include "market/candle.hpp"
#include "market/symbol.hpp"
#include "util/json.hpp"

namespace kavora::market {

template <class Map, class F>
Json symbol_map_to_json(const Map& m, F&& value_to_json) {
  Json out = Json::object();
  for (const auto& [sym, value] : m) out[sym.text()] = value_to_json(value);
  return out;
}

// read_value(const Json&) -> Result<Map::mapped_type>.
template <class Map, class F>
Result<Map> symbol_map_from_json(const Json& j, F&& read_value) {
  if (!j.is_object()) return fail(json::invalid_type(j, "a map"));
  Map out;
  for (const auto& [name, value] : j.items()) {
    auto v = read_value(value);
    if (!v) return fail(std::move(v).error());
    out.emplace(Symbol(name), std::move(*v));
  }
  return out;
}

// Floats: numbers, null for NaN and the infinities. A null reads back as
// NaN, so every written map loads back.
template <class Map>
Json float_map_to_json(const Map& m) {
  return symbol_map_to_json(m, [](double x) { return json::from_f64(x); });
}
template <class Map = std::map<Symbol, double>>
Result<Map> float_map_from_json(const Json& j) {
  return symbol_map_from_json<Map>(j, [](const Json& v) { return json::to_f64_or_nan(v); });
}

// Candles in their object form.
template <class Map>
Json candle_map_to_json(const Map& m) {
  return symbol_map_to_json(m, [](const Candle& c) { return candle_to_json(c); });
}
template <class Map = std::map<Symbol, Candle>>
Result<Map> candle_map_from_json(const Json& j) {
  return symbol_map_from_json<Map>(j, [](const Json& v) { return candle_from_json(v); });
}

// JSON values, kept as they are.
template <class Map>
Json json_map_to_json(const Map& m) {
  return symbol_map_to_json(m, [](const Json& v) { return v; });
}
template <class Map = std::map<Symbol, Json>>
Result<Map> json_map_from_json(const Json& j) {
  return symbol_map_from_json<Map>(j, [](const Json& v) { return Result<Json>(v); });
}

}  // namespace kavora::market
