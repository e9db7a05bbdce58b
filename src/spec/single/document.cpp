/*
 * Reads a single-asset document and builds it into a SingleAssetStrategy. document_from_mapping
 * fills the fields; try_build turns each slot's expression into a chain, installs the chains
 * through the strategy's builder steps, then declares which signal slots can share work. Those
 * declarations come partly from the parsed expressions and partly from the built chains, and all
 * use one numbering: long enter 0, long exit 1, short enter 2, short exit 3. Average sharing must
 * happen before the chains are moved into the strategy, and the first error ends the build.
 */
#include "spec/single/document.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "indicators/shapes/shared_averages.hpp"
#include "runtime/any_chain.hpp"
#include "spec/builder/build.hpp"
#include "spec/read/tag_reader.hpp"
#include "spec/single/fields.hpp"
#include "util/text.hpp"

namespace kavora::spec {

namespace {

// The order is tied to the switch in document_from_mapping, which works by a key's position here:
// `sizing` is 3, and `meta`, at 5, takes the default branch. A key added or moved needs the
// matching change there.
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

// Slots are built in a fixed order and the first failure is returned, so a side with a bad enter
// and a bad stop reports only the enter.
Result<BuiltSide> build_side(const SideSpec& side, const BuildContext& ctx) {
  auto enter = bool_slot(side.enter.node, ctx);
  if (!enter) return fail(std::move(enter).error());
  // The exit is filled either way, which lets share_slot_averages take its address without a test.
  // slot_nodes still gives null for an unwritten one, because it looks at the document and not at
  // the chains.
  auto exit =
      side.exit ? bool_slot(side.exit->node, ctx) : Result<strategies::BoolChain>(strategies::constant_bool(false));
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
  // These members are rvalue-qualified: each consumes the strategy and returns the next one, so
  // they can be called only on a moved strategy.
  strategies::SingleAssetStrategy (strategies::SingleAssetStrategy::*on)(strategies::BoolChain,
                                                                         strategies::BoolChain) &&;
  strategies::SingleAssetStrategy (strategies::SingleAssetStrategy::*stop)(strategies::RealChain) &&;
  strategies::SingleAssetStrategy (strategies::SingleAssetStrategy::*target)(strategies::RealChain) &&;
};
constexpr SideSteps kLongSteps{&strategies::SingleAssetStrategy::long_on,
                               &strategies::SingleAssetStrategy::long_stop_loss,
                               &strategies::SingleAssetStrategy::long_take_profit};
constexpr SideSteps kShortSteps{&strategies::SingleAssetStrategy::short_on,
                                &strategies::SingleAssetStrategy::short_stop_loss,
                                &strategies::SingleAssetStrategy::short_take_profit};

void install_side(strategies::SingleAssetStrategy& strategy, BuiltSide side, const SideSteps& steps) {
  // The moved-from strategy is assigned its successor straight away, so it is whole again before
  // the next step. The stop and target steps are skipped where the side has none.
  strategy = (std::move(strategy).*steps.on)(std::move(side.enter), std::move(side.exit));
  if (side.stop) strategy = (std::move(strategy).*steps.stop)(std::move(*side.stop));
  if (side.target) strategy = (std::move(strategy).*steps.target)(std::move(*side.target));
}

// Whether two expressions are the same tree: tags, fields, numbers bit for
// bit. An embedded strategy is never taken for the same.
bool same_expression(const NodeSpec& a, const NodeSpec& b);

bool same_field(const FieldValue& x, const FieldValue& y) {
  // Equal indexes mean that both variants hold the same alternative, which the std::get below
  // depends on.
  if (x.index() != y.index()) return false;
  return std::visit(
      [&](const auto& u) -> bool {
        using T = std::decay_t<decltype(u)>;
        const T& v = std::get<T>(y);
        if constexpr (std::is_same_v<T, Box<NodeSpec>>) {
          return same_expression(*u, *v);
        } else if constexpr (std::is_same_v<T, std::vector<NodeSpec>>) {
          if (u.size() != v.size()) return false;
          for (std::size_t i = 0; i < u.size(); ++i)
            if (!same_expression(u[i], v[i])) return false;
          return true;
        } else if constexpr (std::is_same_v<T, std::vector<MatchCase>>) {
          if (u.size() != v.size()) return false;
          // The `when` parts are compared by their debug text, and order counts: the same cases
          // written in another order are not the same.
          for (std::size_t i = 0; i < u.size(); ++i)
            if (u[i].when.debug() != v[i].when.debug() || !same_expression(*u[i].value, *v[i].value)) return false;
          return true;
        } else if constexpr (std::is_same_v<T, double>) {
          // Compares bits instead of using ==, so 0.0 and -0.0 differ while a NaN matches an
          // identical NaN.
          return std::memcmp(&u, &v, sizeof u) == 0;
        } else if constexpr (std::is_same_v<T, ValueLit>) {
          return u.debug() == v.debug();
        } else if constexpr (std::is_same_v<T, AnyStrategyRef>) {
          // A false answer costs only a missed chance to share work, whereas a wrong true would
          // merge two different signals.
          return false;
        } else {
          return u == v;
        }
      },
      x);
}

bool same_expression(const NodeSpec& a, const NodeSpec& b) {
  // Equal field counts also keep b.field(i) in range in the loop below.
  if (a.tag() != b.tag() || a.field_count() != b.field_count()) return false;
  for (std::size_t i = 0; i < a.field_count(); ++i)
    if (!same_field(a.field(i), b.field(i))) return false;
  return true;
}

// The expressions of the four signal slots, in slot order (null where none is written).
std::array<const NodeSpec*, 4> slot_nodes(const std::optional<SideSpec>& long_side,
                                          const std::optional<SideSpec>& short_side) {
  std::array<const NodeSpec*, 4> slots{};
  if (long_side) {
    slots[0] = &long_side->enter.node;
    if (long_side->exit) slots[1] = &long_side->exit->node;
  }
  if (short_side) {
    slots[2] = &short_side->enter.node;
    if (short_side->exit) slots[3] = &short_side->exit->node;
  }
  return slots;
}

// The signal slots built from the same expression as an earlier one: each
// slot's twin (the first one like it), or -1.
std::array<int, 4> equal_signals(const std::optional<SideSpec>& long_side, const std::optional<SideSpec>& short_side) {
  const std::array<const NodeSpec*, 4> slots = slot_nodes(long_side, short_side);
  std::array<int, 4> twin_of{-1, -1, -1, -1};
  // A slot that is itself a twin is passed over as a candidate, so a twin points at the first slot
  // of its group and never at another twin. With long enter A, long exit B, short enter B and
  // short exit A the result is {-1, -1, 1, 0}; with A in slots 0, 1 and 3, both later ones point
  // at 0.
  for (std::size_t k = 1; k < 4; ++k) {
    if (!slots[k]) continue;
    for (std::size_t j = 0; j < k; ++j) {
      if (!slots[j] || twin_of[j] >= 0 || !same_expression(*slots[j], *slots[k])) continue;
      twin_of[k] = static_cast<int>(j);
      break;
    }
  }
  return twin_of;
}

// Declares those slots twins, so each such expression advances once.
void twin_equal_signals(strategies::SingleAssetStrategy& strategy, const std::array<int, 4>& twin_of) {
  using Signal = strategies::SingleAssetStrategy::Signal;
  // Slot 0 has no earlier slot, so the loop starts at 1. The casts need Signal to number the slots
  // in the order of slot_nodes.
  for (std::size_t k = 1; k < 4; ++k)
    if (twin_of[k] >= 0)
      strategy = std::move(strategy).twin_signals(static_cast<Signal>(twin_of[k]), static_cast<Signal>(k));
}

// The signal slots that advance on every bar, in order (those that are no
// slot's twin), let their crossings hold equal averages once between two;
// for each later slot of a pair linked so, the earlier one (else -1).
std::array<int, 4> share_slot_averages(std::optional<BuiltSide>& long_side, std::optional<BuiltSide>& short_side,
                                       const std::array<int, 4>& twin_of) {
  // These point at the built chains themselves, so this must run before install_side moves the
  // chains out of their sides.
  strategies::BoolChain* slots[4] = {};
  if (long_side) {
    slots[0] = &long_side->enter;
    slots[1] = &long_side->exit;
  }
  if (short_side) {
    slots[2] = &short_side->enter;
    slots[3] = &short_side->exit;
  }
  bool linked[4] = {};
  std::array<int, 4> partner{-1, -1, -1, -1};
  for (std::size_t j = 0; j < 4; ++j) {
    if (!slots[j] || twin_of[j] >= 0 || linked[j]) continue;
    for (std::size_t k = j + 1; k < 4; ++k) {
      if (!slots[k] || twin_of[k] >= 0 || linked[k]) continue;
      // A link joins exactly two slots: after a success both are marked and the search for j ends.
      // If 0 links with 2, and 1 with 3, the result is {-1, -1, 0, 1}.
      if (indicators::share_crossing_averages(*slots[j], *slots[k])) {
        linked[j] = linked[k] = true;
        partner[k] = static_cast<int>(j);
        break;
      }
    }
  }
  return partner;
}

// Whether an expression reads nothing but the bars: no field of the
// strategy's position or book (nor a sizing node driven by the book), and
// no embedded strategy.
bool reads_only_bars(const NodeSpec& n) {
  // The listed tags fail outright; anything else is judged by its fields. A new tag that reads the
  // account must be added here, or it counts as reading only the bars and its slot is declared fit
  // to run ahead.
  switch (n.tag()) {
    case expr::Tag::Entry:
    case expr::Tag::Peak:
    case expr::Tag::Trough:
    case expr::Tag::StrategyBook:
    case expr::Tag::PortfolioBook:
    case expr::Tag::Equity:
    case expr::Tag::EquityPeak:
    case expr::Tag::Drawdown:
    case expr::Tag::ReturnPerBar:
    case expr::Tag::TradePnl:
    case expr::Tag::TradeReturn:
    case expr::Tag::DrawdownThrottle:
    case expr::Tag::EquityVolTarget:
    case expr::Tag::FractionalKelly: return false;
    default: break;
  }
  for (std::size_t i = 0; i < n.field_count(); ++i) {
    // Nested expressions are searched to any depth. An empty list passes, and so do plain values
    // such as numbers, which hold no expression.
    const bool bars_only = std::visit(
        [](const auto& u) -> bool {
          using T = std::decay_t<decltype(u)>;
          if constexpr (std::is_same_v<T, Box<NodeSpec>>) {
            return reads_only_bars(*u);
          } else if constexpr (std::is_same_v<T, std::vector<NodeSpec>>) {
            return std::all_of(u.begin(), u.end(), [](const NodeSpec& c) { return reads_only_bars(c); });
          } else if constexpr (std::is_same_v<T, std::vector<MatchCase>>) {
            return std::all_of(u.begin(), u.end(), [](const MatchCase& c) { return reads_only_bars(*c.value); });
          } else {
            return !std::is_same_v<T, AnyStrategyRef>;
          }
        },
        n.field(i));
    if (!bars_only) return false;
  }
  return true;
}

// The signal slots the bar loop may run ahead of the account: those that
// read only the bars (two holding their averages in one cell run ahead
// together, see cross_together).
std::array<bool, 4> slots_ahead(const std::optional<SideSpec>& long_side, const std::optional<SideSpec>& short_side) {
  const std::array<const NodeSpec*, 4> slots = slot_nodes(long_side, short_side);
  std::array<bool, 4> out{};
  // An absent slot stays false. A long side whose enter reads only bars and whose exit uses Entry,
  // with no short side, gives {true, false, false, false}.
  for (std::size_t k = 0; k < 4; ++k) out[k] = slots[k] && reads_only_bars(*slots[k]);
  return out;
}

// The left operand of a comparison that builds it as its node's left
// child (`lhs` of gt, lt, ge, le; `source` of above, below), else null.
const NodeSpec* compared_operand(const NodeSpec* n) {
  if (!n) return nullptr;
  switch (n->tag()) {
    case expr::Tag::Gt:
    case expr::Tag::Lt:
    case expr::Tag::Ge:
    case expr::Tag::Le: return n->child(n->field_index("lhs"));
    case expr::Tag::Above:
    case expr::Tag::Below: return n->child(n->field_index("source"));
    default: return nullptr;
  }
}

// Declares the slots run ahead (no slot's twin) whose comparisons test one
// left operand, each with the first earlier one like it, so that operand's
// column is computed once.
void share_left_operands(strategies::SingleAssetStrategy& strategy, const std::optional<SideSpec>& long_side,
                         const std::optional<SideSpec>& short_side, const std::array<bool, 4>& ahead,
                         const std::array<int, 4>& twin_of) {
  using Signal = strategies::SingleAssetStrategy::Signal;
  const std::array<const NodeSpec*, 4> slots = slot_nodes(long_side, short_side);
  std::array<bool, 4> paired{};
  for (std::size_t j = 0; j < 4; ++j) {
    // To qualify, a slot must run ahead, be no twin and be in no pair yet. An expression that is
    // not one of the six comparisons gives null and drops out.
    const NodeSpec* x = ahead[j] && twin_of[j] < 0 && !paired[j] ? compared_operand(slots[j]) : nullptr;
    if (!x) continue;
    for (std::size_t k = j + 1; k < 4; ++k) {
      const NodeSpec* y = ahead[k] && twin_of[k] < 0 && !paired[k] ? compared_operand(slots[k]) : nullptr;
      // Only the left operands are compared, so a `gt` and an `lt` with different right sides can
      // still pair. If slots 0 and 3 test the same operand and slots 1 and 2 test others, the step
      // is called for 0 and 3.
      if (!y || !same_expression(*x, *y)) continue;
      strategy = std::move(strategy).share_left_operand(static_cast<Signal>(j), static_cast<Signal>(k));
      paired[j] = paired[k] = true;
      break;
    }
  }
}

template <class N>
std::string debug_slot(const std::optional<N>& n) {
  // A SideSpec prints itself, while the other slot types print the expression in their node.
  if constexpr (std::is_same_v<N, SideSpec>) {
    return n ? "Some(" + n->debug() + ")" : "None";
  } else {
    return n ? "Some(" + n->node.debug() + ")" : "None";
  }
}

}  // namespace

Status check_initial_equity(double initial_equity) {
  // Testing for > 0 also refuses NaN, for which the comparison is false, along with zero and
  // negative amounts.
  if (initial_equity > 0.0) return {};
  return fail(fmt::format("initial equity must be strictly positive, but the account reports {}",
                          text::plain_float(initial_equity)));
}

Result<SingleStrategySpec> SingleStrategySpec::from_yaml(YamlValue value) {
  // Reduces the value to its mapping, which from_check is given directly; from there both take the
  // same path.
  auto body = single::record_body(std::move(value), "struct SingleStrategySpec");
  if (!body) return fail(std::move(body).error());
  return document_from_mapping(std::move(*body));
}

Result<SingleStrategySpec> SingleStrategySpec::from_check(YamlMapping entries) {
  return document_from_mapping(std::move(entries));
}

Result<strategies::SingleAssetStrategy> SingleStrategySpec::try_build(const market::SchemaPtr& schema,
                                                                      double initial_equity) const {
  // Repeats the check that StrategySpec::try_build makes, so a direct call is held to the same
  // rule.
  KAVORA_TRY(check_initial_equity(initial_equity));
  auto symbol = root.sole_symbol(RootKey::kRoot, "single-asset");
  if (!symbol) return fail(std::move(symbol).error());
  auto strategy = strategies::SingleAssetStrategy::with_initial_equity(market::symbol(*symbol), initial_equity);
  // Every slot is built with this one context, so all of them see the same position and book. It
  // is used again for sizing and rebalance_on, after the strategy has been moved through its
  // builder steps, so what it holds must stay valid across those moves. It also keeps a pointer to
  // this document's root.
  const BuildContext ctx{strategy.position(), strategy.book(), std::nullopt, schema,
                         BlessedSeries{std::nullopt, &root}};
  std::optional<BuiltSide> built_long, built_short;
  if (long_side) {
    auto side = build_side(*long_side, ctx);
    if (!side) return fail(std::move(side).error());
    built_long.emplace(std::move(*side));
  }
  if (short_side) {
    auto side = build_side(*short_side, ctx);
    if (!side) return fail(std::move(side).error());
    built_short.emplace(std::move(*side));
  }
  // Twins are found first because their slots are left out of the average sharing, and the sharing
  // needs the chains still in the built sides.
  const std::array<int, 4> twin_of = equal_signals(long_side, short_side);
  const std::array<int, 4> crossing_of = share_slot_averages(built_long, built_short, twin_of);
  if (built_long) install_side(strategy, std::move(*built_long), kLongSteps);
  if (built_short) install_side(strategy, std::move(*built_short), kShortSteps);
  // Declared after installation, so that the slot numbers refer to signals the strategy already
  // holds.
  twin_equal_signals(strategy, twin_of);
  const std::array<bool, 4> ahead = slots_ahead(long_side, short_side);
  strategy = std::move(strategy).signals_ahead(ahead);
  for (std::size_t k = 1; k < 4; ++k)
    if (crossing_of[k] >= 0)
      strategy =
          std::move(strategy).cross_together(static_cast<strategies::SingleAssetStrategy::Signal>(crossing_of[k]),
                                             static_cast<strategies::SingleAssetStrategy::Signal>(k));
  share_left_operands(strategy, long_side, short_side, ahead, twin_of);
  // Sizing and rebalance_on are outside the four numbered slots, so they take no part in the twins
  // or the sharing above.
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
