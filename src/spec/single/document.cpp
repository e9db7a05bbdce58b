#include "spec/single/document.hpp"

#include <fmt/format.h>

#include "runtime/any_chain.hpp"
#include "spec/builder/build.hpp"
#include "spec/read/tag_reader.hpp"
#include "spec/single/fields.hpp"
#include "util/text.hpp"

namespace kavora::spec {

namespace {

constexpr std::string_view kDocumentKeys[] = {"root", "long", "short", "sizing", "rebalance_on", "meta"};

Result<SingleStrategySpec> document_from_mapping(YamlMapping entries) {
  SingleStrategySpec doc;
  std::vector<bool> seen;
  const auto read = [&](std::size_t i, YamlValue v) -> Status {
    switch (i) {
      case 0: {
        auto root = RootSpec::deserialize(std::move(v));
        if (!root) return fail(std::move(root).error());
        doc.root = std::move(*root);
        return {};
      }
      case 1: return single::store(doc.long_side, read_side(std::move(v)));
      case 2: return single::store(doc.short_side, read_side(std::move(v)));
      case 3: return single::store(doc.sizing, read::read_opt_real(std::move(v)));
      case 4: return single::store(doc.rebalance_on, read::read_opt_bool(std::move(v)));
      default: return single::store(doc.meta, single::read_meta(std::move(v)));
    }
  };
  KAVORA_TRY(single::walk_fields(std::move(entries), kDocumentKeys, read, seen));
  return doc;
}

// One slot's expression built and converted.
Result<strategies::BoolChain> bool_slot(const NodeSpec& node, const BuildContext& ctx) {
  auto chain = node.try_build(ctx);
  if (!chain) return fail(std::move(chain).error());
  return std::move(*chain).into_bool();
}
Result<strategies::RealChain> real_slot(const NodeSpec& node, const BuildContext& ctx) {
  auto chain = node.try_build(ctx);
  if (!chain) return fail(std::move(chain).error());
  return std::move(*chain).into_real();
}

// The side's four slots, in order: enter, exit (a never-firing one when
// absent), stop_loss, take_profit.
struct BuiltSide {
  strategies::BoolChain enter;
  strategies::BoolChain exit;
  std::optional<strategies::RealChain> stop;
  std::optional<strategies::RealChain> target;
};

Result<BuiltSide> build_side(const SideSpec& side, const BuildContext& ctx) {
  auto enter = bool_slot(side.enter.node, ctx);
  if (!enter) return fail(std::move(enter).error());
  auto exit = side.exit ? bool_slot(side.exit->node, ctx) : Result<strategies::BoolChain>(strategies::constant_bool(false));
  if (!exit) return fail(std::move(exit).error());
  BuiltSide out{std::move(*enter), std::move(*exit), std::nullopt, std::nullopt};
  if (side.stop_loss) {
    auto r = real_slot(side.stop_loss->node, ctx);
    if (!r) return fail(std::move(r).error());
    out.stop.emplace(std::move(*r));
  }
  if (side.take_profit) {
    auto r = real_slot(side.take_profit->node, ctx);
    if (!r) return fail(std::move(r).error());
    out.target.emplace(std::move(*r));
  }
  return out;
}

// The builder steps of one side: signals, stop level, target level.
struct SideSteps {
  strategies::SingleAssetStrategy (strategies::SingleAssetStrategy::*on)(strategies::BoolChain, strategies::BoolChain) &&;
  strategies::SingleAssetStrategy (strategies::SingleAssetStrategy::*stop)(strategies::RealChain) &&;
  strategies::SingleAssetStrategy (strategies::SingleAssetStrategy::*target)(strategies::RealChain) &&;
};
constexpr SideSteps kLongSteps{&strategies::SingleAssetStrategy::long_on,
                               &strategies::SingleAssetStrategy::long_stop_loss,
                               &strategies::SingleAssetStrategy::long_take_profit};
constexpr SideSteps kShortSteps{&strategies::SingleAssetStrategy::short_on,
                                &strategies::SingleAssetStrategy::short_stop_loss,
                                &strategies::SingleAssetStrategy::short_take_profit};

Status install_side(strategies::SingleAssetStrategy& strategy, const SideSpec& spec, const BuildContext& ctx,
                    const SideSteps& steps) {
  auto side = build_side(spec, ctx);
  if (!side) return fail(std::move(side).error());
  strategy = (std::move(strategy).*steps.on)(std::move(side->enter), std::move(side->exit));
  if (side->stop) strategy = (std::move(strategy).*steps.stop)(std::move(*side->stop));
  if (side->target) strategy = (std::move(strategy).*steps.target)(std::move(*side->target));
  return {};
}

template <class N>
std::string debug_slot(const std::optional<N>& n) {
  if constexpr (std::is_same_v<N, SideSpec>) {
    return n ? "Some(" + n->debug() + ")" : "None";
  } else {
    return n ? "Some(" + n->node.debug() + ")" : "None";
  }
}

}  // namespace

Status check_initial_equity(double initial_equity) {
  if (initial_equity > 0.0) return {};
  return fail(fmt::format("initial equity must be strictly positive, but the account reports {}",
                          text::plain_float(initial_equity)));
}

Result<SingleStrategySpec> SingleStrategySpec::from_yaml(YamlValue value) {
  auto body = single::record_body(std::move(value), "struct SingleStrategySpec");
  if (!body) return fail(std::move(body).error());
  return document_from_mapping(std::move(*body));
}

Result<SingleStrategySpec> SingleStrategySpec::from_check(YamlMapping entries) {
  return document_from_mapping(std::move(entries));
}

Result<strategies::SingleAssetStrategy> SingleStrategySpec::try_build(const market::SchemaPtr& schema,
                                                                      double initial_equity) const {
  KAVORA_TRY(check_initial_equity(initial_equity));
  auto symbol = root.sole_symbol(RootKey::kRoot, "single-asset");
  if (!symbol) return fail(std::move(symbol).error());
  auto strategy = strategies::SingleAssetStrategy::with_initial_equity(market::symbol(*symbol), initial_equity);
  const BuildContext ctx{strategy.position(), strategy.book(), std::nullopt, schema, BlessedSeries{std::nullopt, &root}};
  if (long_side) KAVORA_TRY(install_side(strategy, *long_side, ctx, kLongSteps));
  if (short_side) KAVORA_TRY(install_side(strategy, *short_side, ctx, kShortSteps));
  if (sizing) {
    auto r = real_slot(sizing->node, ctx);
    if (!r) return fail(std::move(r).error());
    strategy = std::move(strategy).position_sizing(std::move(*r));
  }
  if (rebalance_on) {
    auto r = bool_slot(rebalance_on->node, ctx);
    if (!r) return fail(std::move(r).error());
    strategy = std::move(strategy).rebalance_on(std::move(*r));
  }
  return strategy;
}

std::string SingleStrategySpec::debug() const {
  return fmt::format("SingleStrategySpec {{ root: {}, long: {}, short: {}, sizing: {}, rebalance_on: {}, meta: {} }}",
                     root.debug(), debug_slot(long_side), debug_slot(short_side), debug_slot(sizing),
                     debug_slot(rebalance_on), meta ? "Some(" + json::compact(*meta) + ")" : std::string("None"));
}

}  // namespace kavora::spec
