// The arms of the leaves and context readers: candle fields, the current
// bar, calendar fields, constants, picks, overlay reads and the readers of
// the strategy's position and book.
#include <fmt/format.h>

#include "indicators/leaves/bar_time.hpp"
#include "indicators/leaves/calendar.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/leaves/every.hpp"
#include "indicators/leaves/pick.hpp"
#include "indicators/operators/logic_edge.hpp"
#include "spec/builder/arms.hpp"

namespace kavora::spec::build {

namespace {

using indicators::CalendarFieldId;
using indicators::CandleFieldId;

// A leaf over the root's plain pick holds the pick itself: the leaf reads
// the picked atom in place, without a boxed chain or a copy in between.
template <template <class> class Leaf>
std::optional<Built> over_root_pick(const NodeSpec* source, const BuildContext& ctx) {
  // An empty optional means this shortcut does not apply and the caller must build the source the
  // general way; it is not an error.
  if (source) return std::nullopt;
  // Two layers come back: the Result says whether resolving the root failed, and its value is
  // empty when the root is not a plain pick.
  auto pick = root_pick(ctx);
  if (!pick) return Built(fail(std::move(pick).error()));
  if (!*pick) return std::nullopt;
  // The first dereference opens the Result, the second the pick inside it; both were tested above.
  return Built(runtime::chain::any(Leaf<indicators::Pick>(std::move(**pick))));
}

// Fixes the field F and leaves a template over the source alone, the shape over_root_pick asks
// for.
template <class F>
struct FieldOf {
  template <class S>
  using Leaf = indicators::Field<F, S>;
};

Built candle_field_arm(const NodeSpec& n, const BuildContext& ctx, CandleFieldId id) {
  const NodeSpec* source = opt_sub(n, "source");
  // The visitor turns the runtime id into a type. Only the type of `f` is used, which lets the
  // leaf be specialised for its field at compile time.
  std::optional<Built> direct = indicators::visit_candle_field(id, [&](auto f) {
    return over_root_pick<FieldOf<decltype(f)>::template Leaf>(source, ctx);
  });
  // A value here is either the finished leaf or the error of the root pick, and both are final.
  // Falling through on the error would build the source a second time.
  if (direct) return std::move(*direct);
  // Reached with an explicit `source:` or a root that is not a plain pick. The leaf then reads
  // from a boxed Atom chain.
  KAVORA_BUILD_LET(src, atom_source(source, ctx));
  return AnyChain(indicators::field_chain(id, std::move(src)));
}

// Calendar leaves have no root-pick shortcut: without a `source:` they read the first entry of
// each snapshot, because any entry can supply the time.
Built calendar_arm(const NodeSpec& n, const BuildContext& ctx, CalendarFieldId id) {
  KAVORA_BUILD_LET(src, any_entry_source(opt_sub(n, "source"), ctx));
  return AnyChain(indicators::calendar_chain(id, std::move(src)));
}

// Shared by the Bool literal, !never and !has_column, which all come down to a constant.
Built constant_bool(bool b) { return runtime::chain::any(indicators::ValueBool<Snap>(b)); }

// Has no child and no failure path: the leaf is tied to the position in the context, and `p`
// selects what it reads.
Built position_arm(const BuildContext& ctx, shadow::PositionProjection p) {
  return runtime::chain::any(shadow::PositionField<Snap>(ctx.position, p));
}

// The book is settled while building; a `source:` that cannot be resolved is an error here and not
// at run time.
Built book_arm(const NodeSpec& n, const BuildContext& ctx, shadow::BookProjection p) {
  KAVORA_BUILD_LET(book, resolve_book_source(opt_sub(n, "source"), ctx));
  return runtime::chain::any(book->field<Snap>(p));
}

// The selector tags need arms because KAVORA_SPEC_ARMS lists them, but they have no value of their
// own, so building one alone gives this message.
Built selector_alone() {
  return fail(
      "a build-time source selector — it only makes sense as the `source:` of a book-reading node (e.g. `!drawdown { "
      "source: !portfolio_book }`), not as a standalone expression");
}

}  // namespace

KAVORA_ARM(Close) { return candle_field_arm(n, ctx, CandleFieldId::Close); }
KAVORA_ARM(High) { return candle_field_arm(n, ctx, CandleFieldId::High); }
KAVORA_ARM(Low) { return candle_field_arm(n, ctx, CandleFieldId::Low); }
KAVORA_ARM(Open) { return candle_field_arm(n, ctx, CandleFieldId::Open); }
KAVORA_ARM(Volume) { return candle_field_arm(n, ctx, CandleFieldId::Volume); }
KAVORA_ARM(Typical) { return candle_field_arm(n, ctx, CandleFieldId::Typical); }
KAVORA_ARM(Median) { return candle_field_arm(n, ctx, CandleFieldId::Median); }

// Narrows CurrentBar to one template parameter for over_root_pick.
template <class S>
using CurrentOf = indicators::CurrentBar<S>;

// Takes the same two routes as the candle fields: read the root pick in place if possible, else go
// through an Atom chain.
KAVORA_ARM(Current) {
  if (auto direct = over_root_pick<CurrentOf>(opt_sub(n, "source"), ctx)) return std::move(*direct);
  KAVORA_BUILD_LET(src, atom_source(opt_sub(n, "source"), ctx));
  return runtime::chain::any(indicators::CurrentBar<indicators::SnapAtomChain>(std::move(src)));
}

KAVORA_ARM(Year) { return calendar_arm(n, ctx, CalendarFieldId::Year); }
KAVORA_ARM(Month) { return calendar_arm(n, ctx, CalendarFieldId::Month); }
// The tag is Day but the field id is DayOfMonth; DayOfWeek and DayOfYear have tags of their own.
KAVORA_ARM(Day) { return calendar_arm(n, ctx, CalendarFieldId::DayOfMonth); }
KAVORA_ARM(Hour) { return calendar_arm(n, ctx, CalendarFieldId::Hour); }
KAVORA_ARM(Minute) { return calendar_arm(n, ctx, CalendarFieldId::Minute); }
KAVORA_ARM(Second) { return calendar_arm(n, ctx, CalendarFieldId::Second); }
KAVORA_ARM(DayOfWeek) { return calendar_arm(n, ctx, CalendarFieldId::DayOfWeek); }
KAVORA_ARM(DayOfYear) { return calendar_arm(n, ctx, CalendarFieldId::DayOfYear); }
KAVORA_ARM(WeekOfYear) { return calendar_arm(n, ctx, CalendarFieldId::WeekOfYear); }
KAVORA_ARM(Quarter) { return calendar_arm(n, ctx, CalendarFieldId::Quarter); }
KAVORA_ARM(UnixSeconds) { return calendar_arm(n, ctx, CalendarFieldId::UnixSeconds); }
KAVORA_ARM(UnixMillis) { return calendar_arm(n, ctx, CalendarFieldId::UnixMillis); }

// Finds its source as the calendar fields do, so it works without the root source.
KAVORA_ARM(Time) {
  KAVORA_BUILD_LET(src, any_entry_source(opt_sub(n, "source"), ctx));
  return runtime::chain::any(indicators::CurrentTime<indicators::SnapAtomChain>(std::move(src)));
}

// Neither weekday test reads its node or context: PickAny is fixed as the source.
KAVORA_ARM(IsWeekday) { return runtime::chain::any(indicators::IsWeekday<indicators::PickAny>(indicators::PickAny())); }
KAVORA_ARM(IsWeekend) { return runtime::chain::any(indicators::IsWeekend<indicators::PickAny>(indicators::PickAny())); }

// The literal's kind fixes the chain's type, so a Real, Bool or Str literal gives a constant of
// that type. Lists and placeholders parse as literals but fail here.
KAVORA_ARM(Value) {
  const ValueLit& lit = n.literal(0);
  switch (lit.kind()) {
    case ValueLit::Kind::Real: return runtime::chain::any(indicators::Value<Snap>(lit.as_real()));
    case ValueLit::Kind::Bool: return constant_bool(lit.as_bool());
    case ValueLit::Kind::Str: return runtime::chain::any(indicators::ValueStr<Snap>::from_text(lit.as_str()));
    case ValueLit::Kind::List:
      return fail(
          "a list of values (`!value [..]`) stands only in a portfolio's `weights:`, where each child reads its own "
          "entry; write one value here");
    // The hole's name fills two places, and the doubled braces print as single ones: for a hole
    // named fast the text ends with params={'fast': …}.
    case ValueLit::Kind::Hole:
      return fail(fmt::format(
          "`{}` has no value — a placeholder is something `check_spec` validates *around*, so nothing builds from "
          "it. Pass `params={{'{}': …}}`.",
          lit.hole_name(), lit.hole_name()));
  }
  // Each case above returns, so this is reached only by a kind outside the listed ones.
  return fail("unknown literal");
}

KAVORA_ARM(Never) { return constant_bool(false); }
// The count is the tag's first unnamed value, hence read by position and not by field name.
KAVORA_ARM(Every) { return runtime::chain::any(indicators::Every<Snap>(n.count(0))); }
// Answered once, at build time: the result is a constant and no bar is looked at. A missing schema
// or name gives false, not an error.
KAVORA_ARM(HasColumn) {
  const std::string* name = n.text(n.field_index("name"));
  // The order of the tests matters: both pointers are checked before either is dereferenced.
  return constant_bool(ctx.schema && name && ctx.schema->index_of(*name).has_value());
}

KAVORA_ARM(Entry) { return position_arm(ctx, shadow::PositionProjection::Entry); }
KAVORA_ARM(Peak) { return position_arm(ctx, shadow::PositionProjection::Peak); }
KAVORA_ARM(Trough) { return position_arm(ctx, shadow::PositionProjection::Trough); }

KAVORA_ARM(Equity) { return book_arm(n, ctx, shadow::BookProjection::Equity); }
KAVORA_ARM(EquityPeak) { return book_arm(n, ctx, shadow::BookProjection::EquityPeak); }
KAVORA_ARM(Drawdown) { return book_arm(n, ctx, shadow::BookProjection::Drawdown); }
KAVORA_ARM(ReturnPerBar) { return book_arm(n, ctx, shadow::BookProjection::ReturnPerBar); }
KAVORA_ARM(TradePnl) { return book_arm(n, ctx, shadow::BookProjection::TradePnl); }
KAVORA_ARM(TradeReturn) { return book_arm(n, ctx, shadow::BookProjection::TradeReturn); }

KAVORA_ARM(StrategyBook) { return selector_alone(); }
KAVORA_ARM(PortfolioBook) { return selector_alone(); }

// Each of the three fields may be absent, which is passed on as a null pointer.
KAVORA_ARM(Pick) {
  const auto* sym = std::get_if<SymbolName>(&n.field(n.field_index("symbol")));
  const auto* freq = std::get_if<FreqToken>(&n.field(n.field_index("freq")));
  const std::string* stream = n.text(n.field_index("stream"));
  // `freq` and `stream` are two ways to name a stream; they are settled into one token before the
  // pick is built, and a failure there ends the arm.
  KAVORA_BUILD_LET(token, resolve_stream(freq ? &freq->token : nullptr, stream));
  return build_pick(sym ? &sym->name : nullptr, std::move(token), ctx);
}

KAVORA_ARM(Get) {
  KAVORA_BUILD_LET(src, atom_source(opt_sub(n, "source"), ctx));
  // An absent key becomes an empty view, leaving the verdict to build_get. Otherwise the view
  // points into the node's own text and is valid only as long as the node.
  const std::string* key = n.text(n.field_index("key"));
  return build_get(ctx.schema, key ? std::string_view(*key) : std::string_view(), std::move(src));
}

}  // namespace kavora::spec::build
