#pragma once
// StrategyPreset: the five ready-made single-asset strategies as a document
// format (buy and hold, a moving-average crossover, an RSI reversal, a
// Donchian and a Keltner breakout), with the plain reader over a tagged
// value and the check-mode reader over a name and a body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spec/root/root.hpp"
#include "spec/text/yaml_value.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::spec {

struct StrategyPreset {
  enum class Kind : std::uint8_t { BuyAndHold, MaCrossover, RsiReversal, DonchianBreakout, KeltnerBreakout };

  Kind kind = Kind::BuyAndHold;
  RootSpec root = RootSpec::sole();
  // The keys a kind takes; the others stay 0.
  std::uint64_t fast = 0, slow = 0, period = 0, ema_period = 0, atr_period = 0;
  double oversold = 0.0, exit = 0.0, multiplier = 0.0;
  std::optional<Json> meta;

  // The kind named exactly `name`, or "unknown variant `{}`, expected one of
  // `buy_and_hold`, ..., `keltner_breakout`".
  static Result<Kind> lookup(std::string_view name);
  // The preset names, in kind order.
  static std::string_view name_of(Kind kind) noexcept;

  // The keys of a kind's body in order, each with what it holds: "root",
  // "count" (a whole number of bars), "float" or "meta"; the counts and
  // floats are required.
  static std::vector<std::pair<std::string_view, std::string_view>> body_keys(Kind kind);
  static constexpr std::size_t kKinds = 5;

  // The plain reader: a tagged value whose tag names a preset and whose
  // body is a mapping (a bare string names a preset without a body).
  static Result<StrategyPreset> from_yaml(YamlValue value);
  // The check-mode reader: a body that is a hole reads as the empty mapping
  // (the hole recorded as demanding a table), null likewise, a mapping with
  // holes tolerated in its numeric keys.
  static Result<StrategyPreset> from_check(std::string_view name, YamlValue body);

  // MaCrossover { root: .., fast: 10, slow: 20, meta: None }
  std::string debug() const;
};

}  // namespace kavora::spec
