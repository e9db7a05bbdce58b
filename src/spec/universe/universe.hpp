#pragma once
// UniverseSpec: the `universe` a basket or multi-asset document may declare,
// `all_of` (the listed symbols, each required on every bar) or `any_of` (the
// listed symbols, each used on the bars that carry it), and the engine
// universe it becomes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "spec/doc_roads/roads.hpp"
#include "spec/expr/node.hpp"
#include "strategies/selection.hpp"
#include "util/result.hpp"

namespace kavora::spec {

struct UniverseSpec {
  enum class Kind : std::uint8_t { AllOf, AnyOf };
  Kind kind = Kind::AllOf;
  std::vector<SymbolName> names;  // as written, in order, repeats kept

  // The value of `universe` read on `road`: null is none.
  static Result<std::optional<UniverseSpec>> read(YamlValue value, roads::Road road);

  // The names as symbols, in list order.
  std::vector<std::string> texts() const;
  // AllOf or AnyOf over the names.
  strategies::UniversePtr build() const;

  // AllOf([SymbolName("BTC"), SymbolName("ETH")])
  std::string debug() const;
};

}  // namespace kavora::spec
