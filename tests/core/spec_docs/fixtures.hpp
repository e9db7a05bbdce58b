#pragma once
// Documents from YAML text (as a loader or the check pass hands them over),
// bars of one or two assets with times, and the error text of a result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "market/symbol.hpp"
#include "node_fixtures.hpp"
#include "snapshot/snapshot.hpp"
#include "spec/params/params.hpp"
#include "spec/shape/shape.hpp"
#include "spec/text/convert.hpp"
#include "spec/text/input.hpp"
#include "spec/text/yaml_reader.hpp"
#include "spec/undefined/observations.hpp"

namespace kavora::testing::docs {

using spec::StrategySpec;
using spec::YamlValue;
using Snap = snapshot::Snapshot;

// The YAML value of a text, tags kept.
inline YamlValue yaml(std::string_view text) {
  auto v = spec::read_yaml(text);
  if (!v) ADD_FAILURE() << "bad YAML in test: " << v.error().message;
  return v ? std::move(*v) : YamlValue();
}

// The tree form of a text (tags as one-key objects) as a YAML value again:
// what the loaders hand the readers.
inline YamlValue tree_value(std::string_view text) {
  auto t = spec::input::parse_value_at(text, "doc");
  if (!t) {
    ADD_FAILURE() << t.error().render();
    return YamlValue();
  }
  auto y = spec::convert::json_to_yaml(*t);
  return y ? std::move(*y) : YamlValue();
}

// The text loaded as a document (no imports, no parameters but `params`).
inline Result<StrategySpec> load(std::string_view text, spec::params::ParamMap params = {},
                                 std::string_view kind = "auto") {
  return spec::load_strategy_text(text, params, kind, "doc");
}
inline StrategySpec load_ok(std::string_view text, spec::params::ParamMap params = {}) {
  auto r = load(text, std::move(params));
  if (!r) {
    ADD_FAILURE() << "load failed: " << r.error();
    return StrategySpec(spec::StrategyRef(spec::SingleStrategySpec{}));
  }
  return std::move(*r);
}

// The tree form of a text with its placeholders turned into holes, read by
// `read` with the check-mode flag set; the observations are drained into `seen`.
template <class F>
auto under_check(std::string_view text, F&& read, std::vector<spec::undefined::HoleTypes>& seen) {
  auto t = spec::input::parse_value_at(text, "doc");
  EXPECT_TRUE(t.ok());
  auto holed = spec::params::substitute_for_check(std::move(*t), {});
  EXPECT_TRUE(holed.ok());
  auto y = spec::convert::json_to_yaml(*holed);
  const spec::undefined::CheckModeScope scope;
  auto r = read(std::move(*y));
  seen = spec::undefined::take_observations();
  return r;
}

// The error text of a failed result ("" when it succeeded).
template <class R>
std::string error_of(const R& r) {
  return r ? std::string() : std::string(r.error());
}

// n daily bars: each symbol's walk candles (a seed per symbol), times from
// 2024-01-01 UTC unless `timed` is false.
// `n` daily bars of a walk per symbol, from day `start_day` when timed.
inline std::vector<Snap> bars_of(std::size_t n, std::vector<std::string_view> symbols = {"BTC"}, bool timed = true,
                                 std::int64_t start_day = 0) {
  std::vector<Snap> out(n);
  std::uint64_t seed = 3;
  for (std::string_view sym : symbols) {
    const auto candles = walk(n, seed++);
    for (std::size_t i = 0; i < n; ++i) {
      market::Atom a;
      a.candle = candles[i];
      if (timed) a.time = time::Timestamp(1704067200000LL + (start_day + static_cast<std::int64_t>(i)) * 86400000LL);
      out[i].push(market::Symbol(sym), std::nullopt, std::move(a));
    }
  }
  return out;
}

}  // namespace kavora::testing::docs
