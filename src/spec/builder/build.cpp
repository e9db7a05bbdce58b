// The dispatch of the builder: the table of arms indexed by tag, the three
// entry points on NodeSpec, the child rules and the field readers.
#include <algorithm>
#include <array>

#include "indicators/leaves/pick.hpp"
#include "spec/builder/arms.hpp"
#include "util/stop.hpp"

namespace kavora::spec {

BuildContext BuildContext::bare() {
  // The closing braces make a BlessedSeries with no kind and a null root, so root_pick answers a
  // leaf written without a source with a plain Pick instead of an error.
  return BuildContext{shadow::Position(), shadow::Book(1.0), std::nullopt, market::Schema::empty(), {}};
}

BuildContext BuildContext::with_series(BlessedSeries s) const {
  BuildContext c = *this;
  c.series = std::move(s);
  return c;
}

namespace build {
namespace {

struct ArmRow {
  expr::Tag tag;
  Arm arm;
};

// Tag and function come from the same token, so a row cannot pair a tag with another tag's arm;
// the order of the list is settled by the asserts below.
#define KAVORA_ARM_ROW_(Name) ArmRow{expr::Tag::Name, &arm_##Name},
constexpr std::array kArmRows = {KAVORA_SPEC_ARMS(KAVORA_ARM_ROW_)};
#undef KAVORA_ARM_ROW_

// One arm per tag, each at its tag's index: the table is complete by construction.
static_assert(kArmRows.size() == expr::kTagCount, "every tag has its arm");
// try_build_inner indexes the table by tag without a search, so the right count is not enough: two
// swapped rows would pass the size check and send both tags to the wrong arm.
constexpr bool rows_in_tag_order() {
  for (std::size_t i = 0; i < kArmRows.size(); ++i)
    if (expr::index_of(kArmRows[i].tag) != i) return false;
  return true;
}
static_assert(rows_in_tag_order(), "the arms are listed in tag order");

}  // namespace

// A missing child is a stop, not a Result; raised inside an arm, it is caught by try_build_inner
// and becomes that node's error text.
const NodeSpec& sub(const NodeSpec& n, std::string_view name) {
  const NodeSpec* c = n.child(n.field_index(name));
  if (!c) stop("missing child `" + std::string(name) + "` of " + expr::snake_tag(n.variant()));
  return *c;
}
const NodeSpec* opt_sub(const NodeSpec& n, std::string_view name) { return n.child(n.field_index(name)); }
const NodeSpec& body(const NodeSpec& n) {
  const NodeSpec* c = n.child(0);
  if (!c) stop("missing body of " + expr::snake_tag(n.variant()));
  return *c;
}
Count count_of(const NodeSpec& n, std::string_view name) { return n.count(n.field_index(name)); }
double number_of(const NodeSpec& n, std::string_view name) {
  const std::optional<double> x = n.number(n.field_index(name));
  if (!x) stop("missing number `" + std::string(name) + "` of " + expr::snake_tag(n.variant()));
  return *x;
}
std::optional<double> opt_number_of(const NodeSpec& n, std::string_view name) { return n.number(n.field_index(name)); }

namespace {
// Builds a child and demands one output type. try_build_inner leaves the child's own tag off its
// error, so both failures go through behind with the child. For !sma over !gt, the inner build
// succeeds with a Bool, into_real refuses it and the !gt step is added here; try_build on the
// outer node then adds !sma.
template <class O>
Result<SnapChain<O>> typed_child(const NodeSpec& child, const BuildContext& ctx) {
  Built built = child.try_build_inner(ctx);
  if (!built) return behind(child, std::move(built).error());
  Result<SnapChain<O>> typed = [&] {
    if constexpr (std::is_same_v<O, double>)
      return std::move(*built).into_real();
    else if constexpr (std::is_same_v<O, bool>)
      return std::move(*built).into_bool();
    else if constexpr (std::is_same_v<O, market::Candle>)
      return std::move(*built).into_candle();
    else
      return std::move(*built).into_atom();
  }();
  if (!typed) return behind(child, std::move(typed).error());
  return typed;
}

// Differs from typed_child in using try_build, whose error already carries the child's tag;
// passing it through behind would name the child twice. A type mismatch is found after try_build
// has returned, so there the tag must still be added. An O other than double is read as Bool.
template <class O>
Result<SnapChain<O>> full_typed(const NodeSpec& child, const BuildContext& ctx) {
  Built built = child.try_build(ctx);
  if (!built) return fail(std::move(built).error());
  Result<SnapChain<O>> typed = [&] {
    if constexpr (std::is_same_v<O, double>)
      return std::move(*built).into_real();
    else
      return std::move(*built).into_bool();
  }();
  if (!typed) return behind(child, std::move(typed).error());
  return typed;
}
}  // namespace

Result<RealChain> real_child(const NodeSpec& child, const BuildContext& ctx) { return typed_child<double>(child, ctx); }
Result<BoolChain> bool_child(const NodeSpec& child, const BuildContext& ctx) { return typed_child<bool>(child, ctx); }
Result<CandleChain> candle_child(const NodeSpec& child, const BuildContext& ctx) {
  return typed_child<market::Candle>(child, ctx);
}
Result<AtomChain> atom_child(const NodeSpec& child, const BuildContext& ctx) {
  return typed_child<market::Atom>(child, ctx);
}
Result<AtomChain> atom_source(const NodeSpec* source, const BuildContext& ctx) {
  if (source) return atom_child(*source, ctx);
  return root_source(ctx);
}
// Without a source this ignores the context, so unlike atom_source it neither follows the blessed
// root nor fails in a multi-asset document.
Result<AtomChain> any_entry_source(const NodeSpec* source, const BuildContext& ctx) {
  if (source) return atom_child(*source, ctx);
  return AtomChain(runtime::erase(indicators::PickAny()));
}
Result<RealChain> full_real(const NodeSpec& child, const BuildContext& ctx) { return full_typed<double>(child, ctx); }
Result<BoolChain> full_bool(const NodeSpec& child, const BuildContext& ctx) { return full_typed<bool>(child, ctx); }

}  // namespace build

Result<runtime::AnyChain> NodeSpec::try_build_inner(const BuildContext& ctx) const {
  // A node's own refusal of a parameter (a stop while constructing) is this
  // arm's failure; an exhausted allocator is not, and passes on unchanged.
  try {
    return build::kArmRows[expr::index_of(tag_)].arm(*this, ctx);
  } catch (const Stop& s) {
    return fail(s.what());
  }
}

// Adds this node's own tag, the step that try_build_inner leaves to its caller. It suits the
// outermost node; children built through typed_child get their tags there.
Result<runtime::AnyChain> NodeSpec::try_build(const BuildContext& ctx) const {
  Result<runtime::AnyChain> r = try_build_inner(ctx);
  if (!r) return fail(expr::trail(*this, std::move(r).error()));
  return r;
}

runtime::AnyChain NodeSpec::build(const BuildContext& ctx) const {
  Result<runtime::AnyChain> r = try_build(ctx);
  if (!r) stop(std::move(r).error());
  return std::move(*r);
}

}  // namespace kavora::spec
