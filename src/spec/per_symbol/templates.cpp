/*
 * Turns a template with a symbol slot into a runnable chain for one symbol. Two steps are shared:
 * instantiate binds the symbol and parses the expression, then build_rooted builds it on that
 * symbol's series. probe runs both at document build and returns any failure, while the factories
 * run both for a real symbol and stop on a failure. A Role travels along to choose the message and
 * the required output, and the basket and multi_asset functions are thin wrappers that pick the
 * role.
 */
#include "spec/per_symbol/templates.hpp"

#include <fmt/format.h>

#include <memory>

#include "runtime/any_chain.hpp"
#include "spec/builder/context.hpp"
#include "spec/root/root.hpp"
#include "spec/text/convert.hpp"
#include "util/stop.hpp"
#include "util/text.hpp"

namespace kavora::spec {

namespace per_symbol {

namespace {

// These three are formatted through fmt::runtime, so the compiler does not check their
// placeholders against the arguments that instantiate passes.
constexpr std::string_view kBasketFailure = "basket {} template build failed for symbol {}: {}";
constexpr std::string_view kMultiExprFailure = "multi-asset {} template build failed for symbol {}: {}";
constexpr std::string_view kMultiSignalFailure = "multi-asset {} signal template build failed for symbol {}: {}";

// The template's node built for `symbol`, rooted at the symbol's own series.
Result<runtime::AnyChain> build_rooted(const NodeSpec& node, std::string_view symbol, const shadow::Position& position,
                                       const shadow::Book& book, const market::SchemaPtr& schema) {
  // The context holds a pointer to this local, so `root` has to stay alive until try_build
  // returns.
  const RootSpec root = RootSpec::for_series(symbol);
  const BuildContext ctx{position, book, std::nullopt, schema, BlessedSeries{std::nullopt, &root}};
  return node.try_build(ctx);
}

std::string_view output_word(Output o) { return o == Output::Real ? "Real" : "Bool"; }

// What a factory keeps: its own template, the strategy's book, the schema.
struct FactoryParts {
  SpecTemplate tmpl;
  Role role;
  shadow::Book book;
  market::SchemaPtr schema;
};

// The factory lambdas capture this pointer, so copies of a lambda share one constant set of parts
// instead of copying the template and the book.
std::shared_ptr<const FactoryParts> share_parts(SpecTemplate t, Role role, shadow::Book book,
                                                market::SchemaPtr schema) {
  return std::make_shared<const FactoryParts>(
      FactoryParts{std::move(t), std::move(role), std::move(book), std::move(schema)});
}

// The symbol's chain, every failure a stop.
runtime::AnyChain built_or_stop(const FactoryParts& f, std::string_view symbol, const shadow::Position& position);

// std::get throws when the chain holds the other alternative. built_or_stop has compared the kind
// with the role by then, so the role's output must agree with `O`: Real for double, Bool for bool.
template <class O>
runtime::SnapChain<O> chain_of(runtime::AnyChain chain) {
  return std::move(std::get<runtime::SnapChain<O>>(chain.variant()));
}

}  // namespace

// Only binds and parses: no series is resolved and the output type is not looked at. Of the role
// it reads just `failure` and `label`.
Result<NodeSpec> instantiate(const SpecTemplate& t, std::string_view symbol, const Role& role) {
  params::ParamMap bindings;
  bindings.emplace("SYM", Json(std::string(symbol)));
  auto node = t.build(bindings);
  // A basket role labelled `size` and the symbol ABC give: basket size template build failed for
  // symbol "ABC": followed by the cause.
  if (!node) return fail(fmt::format(fmt::runtime(role.failure), role.label, text::debug_str(symbol), node.error()));
  return std::move(*node);
}

namespace {

runtime::AnyChain built_or_stop(const FactoryParts& f, std::string_view symbol, const shadow::Position& position) {
  auto node = instantiate(f.tmpl, symbol, f.role);
  if (!node) stop(std::move(node).error());
  auto chain = build_rooted(*node, symbol, position, f.book, f.schema);
  if (!chain) stop(std::move(chain).error());
  const bool want_real = f.role.output == Output::Real;
  // The same demand that probe makes through into_real and into_bool, written as a comparison so
  // that the stop can name the template and both kinds. For a Bool role `want_real` is false, and
  // a Real chain stops here.
  if (chain->kind() != (want_real ? runtime::ChainKind::Real : runtime::ChainKind::Bool))
    stop(fmt::format("`{}` built a {} chain, expected {} — the per-symbol template was not probed at build time",
                     f.role.type_label, chain->kind_name(), output_word(f.role.output)));
  return std::move(*chain);
}

}  // namespace

Status probe(const SpecTemplate& t, const Role& role, const shadow::Position& position, const shadow::Book& book,
             const market::SchemaPtr& schema) {
  auto node = instantiate(t, kProbeSymbol, role);
  if (!node) return fail(std::move(node).error());
  auto chain = build_rooted(*node, kProbeSymbol, position, book, schema);
  if (!chain) return fail(std::move(chain).error());
  // The conversion is done only for its error; the converted chain is dropped at the end of the
  // branch.
  if (role.output == Output::Real) {
    auto r = std::move(*chain).into_real();
    if (!r) return fail(std::move(r).error());
  } else {
    auto b = std::move(*chain).into_bool();
    if (!b) return fail(std::move(b).error());
  }
  return {};
}

// Needs a role with Real output, because the chain is taken out as double. The position is created
// inside the lambda, so each call builds with a new one.
strategies::SourceFactory source_factory(SpecTemplate t, Role role, shadow::Book book, market::SchemaPtr schema) {
  auto parts = share_parts(std::move(t), std::move(role), std::move(book), std::move(schema));
  return [parts](const market::Symbol& symbol) {
    return chain_of<double>(built_or_stop(*parts, symbol.view(), shadow::Position()));
  };
}

// Needs a role with Bool output, because the chain is taken out as bool.
strategies::SignalFactory signal_factory(SpecTemplate t, Role role, shadow::Book book, market::SchemaPtr schema) {
  auto parts = share_parts(std::move(t), std::move(role), std::move(book), std::move(schema));
  return [parts](const market::Symbol& symbol) {
    return chain_of<bool>(built_or_stop(*parts, symbol.view(), shadow::Position()));
  };
}

// Needs a Real role. The caller's position is handed through to the build context, so the level is
// built against the position of that symbol and not a new one.
strategies::LevelFactory level_factory(SpecTemplate t, Role role, shadow::Book book, market::SchemaPtr schema) {
  auto parts = share_parts(std::move(t), std::move(role), std::move(book), std::move(schema));
  return [parts](const market::Symbol& symbol, const shadow::Position& position) {
    return chain_of<double>(built_or_stop(*parts, symbol.view(), position));
  };
}

// A gate belongs to no symbol, so nothing is bound and no root is given; the `kind` text takes the
// root's place in the context. A chain that is not Bool comes back as a failure, not a stop.
Result<strategies::BoolChain> build_gate(const NodeSpec& node, const shadow::Book& book,
                                         const market::SchemaPtr& schema, std::string_view kind) {
  const BuildContext ctx{shadow::Position(), book, std::nullopt, schema, BlessedSeries{std::string(kind), nullptr}};
  auto chain = node.try_build(ctx);
  if (!chain) return fail(std::move(chain).error());
  return std::move(*chain).into_bool();
}

Result<SpecTemplate> read_template(YamlValue v) {
  auto tree = convert::yaml_to_json(std::move(v));
  if (!tree) return fail(tree.error().render());
  return SpecTemplate::checked(std::move(*tree));
}

Result<std::optional<SpecTemplate>> read_opt_template(YamlValue v) {
  // An absent template is a success holding an empty optional, which keeps it apart from a
  // template that failed to read.
  if (v.is_null()) return std::optional<SpecTemplate>();
  auto t = read_template(std::move(v));
  if (!t) return fail(std::move(t).error());
  return std::optional<SpecTemplate>(std::move(*t));
}

std::string debug_template(const std::optional<SpecTemplate>& t) { return t ? "Some(" + t->debug() + ")" : "None"; }

// `failure` is a view of a constant with static lifetime, so a role can be moved into a factory
// and outlive this call; the labels are copied into strings.
Role basket_role(std::string_view label) {
  return Role{kBasketFailure, std::string(label), std::string(label), Output::Real};
}
Role multi_expr_role(std::string_view label, std::string_view type_label) {
  return Role{kMultiExprFailure, std::string(label), std::string(type_label), Output::Real};
}
Role multi_signal_role(std::string_view label) {
  return Role{kMultiSignalFailure, std::string(label), std::string(label), Output::Bool};
}

}  // namespace per_symbol

namespace basket {

per_symbol::Role role(std::string_view label) { return per_symbol::basket_role(label); }

// Gives the parsed node only. A template can pass here and still fail probe_template, which also
// builds the chain and checks its output.
Result<NodeSpec> try_build_per_symbol(const SpecTemplate& t, std::string_view symbol, std::string_view label) {
  return per_symbol::instantiate(t, symbol, role(label));
}
NodeSpec build_per_symbol(const SpecTemplate& t, std::string_view symbol, std::string_view label) {
  auto n = try_build_per_symbol(t, symbol, label);
  if (!n) stop(std::move(n).error());
  return std::move(*n);
}
Status probe_template(const SpecTemplate& t, std::string_view label, const shadow::Position& position,
                      const shadow::Book& book, const market::SchemaPtr& schema) {
  return per_symbol::probe(t, role(label), position, book, schema);
}

}  // namespace basket

namespace multi_asset {

// The two labels differ in use: `label` goes into the build failure, `type_label` into the
// factory's stop on a wrong chain kind.
per_symbol::Role expr_role(std::string_view label, std::string_view type_label) {
  return per_symbol::multi_expr_role(label, type_label);
}
per_symbol::Role signal_role(std::string_view label) { return per_symbol::multi_signal_role(label); }

Result<NodeSpec> try_build_expr(const SpecTemplate& t, std::string_view symbol, std::string_view label) {
  // The label is passed twice because instantiate never reads `type_label`.
  return per_symbol::instantiate(t, symbol, expr_role(label, label));
}
Result<NodeSpec> try_build_signal(const SpecTemplate& t, std::string_view symbol, std::string_view label) {
  return per_symbol::instantiate(t, symbol, signal_role(label));
}
NodeSpec build_expr(const SpecTemplate& t, std::string_view symbol, std::string_view label) {
  auto n = try_build_expr(t, symbol, label);
  if (!n) stop(std::move(n).error());
  return std::move(*n);
}
NodeSpec build_signal(const SpecTemplate& t, std::string_view symbol, std::string_view label) {
  auto n = try_build_signal(t, symbol, label);
  if (!n) stop(std::move(n).error());
  return std::move(*n);
}
Status probe_expr(const SpecTemplate& t, std::string_view label, const shadow::Position& position,
                  const shadow::Book& book, const market::SchemaPtr& schema) {
  // probe does not read `type_label` either, so the label stands in for it here as well.
  return per_symbol::probe(t, expr_role(label, label), position, book, schema);
}
Status probe_signal(const SpecTemplate& t, std::string_view label, const shadow::Position& position,
                    const shadow::Book& book, const market::SchemaPtr& schema) {
  return per_symbol::probe(t, signal_role(label), position, book, schema);
}

}  // namespace multi_asset

}  // namespace kavora::spec
