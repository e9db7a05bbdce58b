#pragma once
// StrategyRef: a single-asset strategy written inline (a SingleStrategySpec)
// or as one of the five presets, told apart, read and built into a
// SingleAssetStrategy.
#include <optional>
#include <string>
#include <variant>

#include "market/overlay.hpp"
#include "spec/single/document.hpp"
#include "spec/single/preset.hpp"
#include "strategies/single_asset.hpp"

namespace kavora::spec {

class StrategyRef {
 public:
  explicit StrategyRef(SingleStrategySpec doc) : v_(std::move(doc)) {}
  explicit StrategyRef(StrategyPreset preset) : v_(std::move(preset)) {}
  StrategyRef(const StrategyRef&) = default;
  StrategyRef(StrategyRef&&) = default;
  StrategyRef& operator=(const StrategyRef&) = default;
  StrategyRef& operator=(StrategyRef&&) = default;
  // Out of line: inlined where a temporary of one alternative dies, the
  // variant's destructor has the compiler warn of the other's members.
  ~StrategyRef();

  // A tagged value whose tag names a preset, or a one-entry mapping keyed by
  // a preset name, is read as that preset; anything else as an inline
  // document (with the check-mode readers while a check pass runs).
  static Result<StrategyRef> try_from(YamlValue value);

  // A new strategy: an inline document's book opens at `initial_equity`, a
  // preset's at 1.0 (the equity is still checked first).
  Result<strategies::SingleAssetStrategy> try_build(const market::SchemaPtr& schema, double initial_equity) const;

  bool is_preset() const noexcept { return v_.index() == 1; }
  const SingleStrategySpec* document() const noexcept { return std::get_if<0>(&v_); }
  const StrategyPreset* preset() const noexcept { return std::get_if<1>(&v_); }
  const RootSpec& root() const noexcept;
  const std::optional<Json>& meta() const noexcept;

  // Spec(SingleStrategySpec { .. }) or Preset(MaCrossover { .. })
  std::string debug() const;

 private:
  std::variant<SingleStrategySpec, StrategyPreset> v_;
};

// The chains of a preset over its root, installed in a new strategy whose
// book opens at 1.0; a zero count fails with its indicator's message.
Result<strategies::SingleAssetStrategy> build_preset(const StrategyPreset& preset);

}  // namespace kavora::spec
