#pragma once
// Per-symbol templates: an expression a basket or multi-asset document
// writes once, with `!slot SYM` standing for the symbol. The document build
// probes every template once for a symbol no data carries; the engine
// strategy then calls a factory per template the first time it meets a
// symbol, which binds SYM, builds the expression rooted at the symbol's own
// series and hands the chain over. A factory that fails after its template
// passed the probe is a broken invariant: it stops.
#include <optional>
#include <string>
#include <string_view>

#include "market/overlay.hpp"
#include "shadow/book.hpp"
#include "shadow/position.hpp"
#include "spec/expr/node.hpp"
#include "spec/template/spec_template.hpp"
#include "spec/text/yaml_value.hpp"
#include "strategies/factories.hpp"
#include "util/result.hpp"

namespace kavora::spec {

namespace per_symbol {

// The symbol every template is built for once when its document is built.
inline constexpr std::string_view kProbeSymbol = "__kavora_probe__";

enum class Output : std::uint8_t { Real, Bool };

// One template's role: the instantiation message ("basket {} template build
// failed for symbol {}: {}" and its multi-asset twins), the label naming the
// template in it, the label naming it in the factory's type stop, and the
// output its chain must have.
struct Role {
  std::string_view failure;  // three placeholders: label, quoted symbol, cause
  std::string label;
  std::string type_label;
  Output output;
};

// The template with SYM bound to `symbol`, parsed; the role's message otherwise.
Result<NodeSpec> instantiate(const SpecTemplate& t, std::string_view symbol, const Role& role);

// The probe: the template built for the probe symbol against the run's
// schema and the strategy's book, its output type checked, the chain dropped.
Status probe(const SpecTemplate& t, const Role& role, const shadow::Position& position, const shadow::Book& book,
             const market::SchemaPtr& schema);

// A document's template value: checked, kept as written. The optional form
// reads null as none.
Result<SpecTemplate> read_template(YamlValue v);
Result<std::optional<SpecTemplate>> read_opt_template(YamlValue v);
// "Some(SpecTemplate { .. })" or "None".
std::string debug_template(const std::optional<SpecTemplate>& t);

// The factories the engine strategies call. A source or signal factory
// builds with a fresh flat position of its own; a level factory with the
// symbol's position it is given.
strategies::SourceFactory source_factory(SpecTemplate t, Role role, shadow::Book book, market::SchemaPtr schema);
strategies::SignalFactory signal_factory(SpecTemplate t, Role role, shadow::Book book, market::SchemaPtr schema);
strategies::LevelFactory level_factory(SpecTemplate t, Role role, shadow::Book book, market::SchemaPtr schema);

// The rebalance gate of a basket or multi-asset document: one signal for the
// whole strategy, built with a flat position of its own and no default
// series, so a leaf without `source:` fails naming the document `kind`.
Result<strategies::BoolChain> build_gate(const NodeSpec& node, const shadow::Book& book,
                                         const market::SchemaPtr& schema, std::string_view kind);

}  // namespace per_symbol

namespace basket {
// "basket {} template build failed for symbol {}: {}"
Result<NodeSpec> try_build_per_symbol(const SpecTemplate& t, std::string_view symbol, std::string_view label);
// The same, stopping on a failure.
NodeSpec build_per_symbol(const SpecTemplate& t, std::string_view symbol, std::string_view label);
Status probe_template(const SpecTemplate& t, std::string_view label, const shadow::Position& position,
                      const shadow::Book& book, const market::SchemaPtr& schema);
// A basket role: every basket template is Real and names itself in both messages.
per_symbol::Role role(std::string_view label);
}  // namespace basket

namespace multi_asset {
// "multi-asset {} template build failed for symbol {}: {}"
Result<NodeSpec> try_build_expr(const SpecTemplate& t, std::string_view symbol, std::string_view label);
// "multi-asset {} signal template build failed for symbol {}: {}"
Result<NodeSpec> try_build_signal(const SpecTemplate& t, std::string_view symbol, std::string_view label);
NodeSpec build_expr(const SpecTemplate& t, std::string_view symbol, std::string_view label);
NodeSpec build_signal(const SpecTemplate& t, std::string_view symbol, std::string_view label);
Status probe_expr(const SpecTemplate& t, std::string_view label, const shadow::Position& position,
                  const shadow::Book& book, const market::SchemaPtr& schema);
Status probe_signal(const SpecTemplate& t, std::string_view label, const shadow::Position& position,
                    const shadow::Book& book, const market::SchemaPtr& schema);
// A multi-asset Real role (sizing, a level: `type_label` is the level's
// key, "stop_loss" or "take_profit") and a Bool role (enter, exit).
per_symbol::Role expr_role(std::string_view label, std::string_view type_label);
per_symbol::Role signal_role(std::string_view label);
}  // namespace multi_asset

}  // namespace kavora::spec
