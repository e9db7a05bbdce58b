#pragma once
// SelectionRuleSpec: the `selection` of a basket document, the document form
// of the engine's selection rules. A rule is `everything` (the leaf) or one
// of `top_bottom`, `threshold`, `quantile`, each over an inner rule `of`
// (which defaults to `everything`), so rules nest to any depth.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "spec/doc_roads/roads.hpp"
#include "spec/text/yaml_value.hpp"
#include "strategies/selection.hpp"
#include "util/result.hpp"

namespace kavora::spec {

class SelectionRuleSpec {
 public:
  struct TopBottom {
    std::uint64_t longs = 0;
    std::uint64_t shorts = 0;
  };
  struct Threshold {
    double long_min = 0.0;
    double short_max = 0.0;
  };
  struct Quantile {
    double long_q = 0.0;
    double short_q = 0.0;
  };
  using Rule = std::variant<std::monostate, TopBottom, Threshold, Quantile>;

  SelectionRuleSpec() = default;  // everything
  SelectionRuleSpec(Rule rule, SelectionRuleSpec of);

  bool is_everything() const noexcept { return rule_.index() == 0; }
  const Rule& rule() const noexcept { return rule_; }
  // The inner rule; none only for `everything`.
  const SelectionRuleSpec* of() const noexcept { return of_.get(); }

  // The rule at a rule position, read on `road`; the first error otherwise.
  static Result<SelectionRuleSpec> read(YamlValue value, roads::Road road);
  // The engine's selection: the innermost rule built first.
  strategies::DynSelection build() const;

  // Everything, or TopBottom { longs: 3, shorts: 2, of: Everything }
  std::string debug() const;

 private:
  Rule rule_;
  std::shared_ptr<const SelectionRuleSpec> of_;  // immutable, so copies may share it
};

}  // namespace kavora::spec
