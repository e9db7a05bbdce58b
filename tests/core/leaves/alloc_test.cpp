// Once warm, a leaf's update allocates nothing: the atom its source hands
// over is a value whose overlay row is shared, and the picks keep the bar by
// reference count. Counted with the test binary's global operator new.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "indicators/leaves/bar_time.hpp"
#include "indicators/leaves/calendar.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/leaves/get.hpp"
#include "indicators/leaves/pick.hpp"

namespace kavora::testing {
namespace {

using namespace indicators;

struct Inputs {
  market::SchemaPtr schema;
  std::vector<market::Atom> atoms;
  std::vector<snapshot::Snapshot> bars;  // three assets
  std::vector<snapshot::Snapshot> wide;  // 40 assets: picks go through the symbol index
};

// Built once, on the first call, and shared by the tests. Each test fetches it before measuring,
// so building it is not counted.
const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs r;
    market::SchemaBuilder b;
    b.add_typed("funding", market::OverlayType::Real);
    b.add_typed("halted", market::OverlayType::Bool);
    b.add_typed("label", market::OverlayType::Str);
    r.schema = std::move(b).finish();
    for (int i = 0; i < 64; ++i) {
      // Bars are one hour apart, so the 64 of them span more than two days and the calendar values
      // change along the way.
      const std::int64_t ms = 1709337600000LL + i * 3600000LL;
      // The values follow the order in which the fields were added to the schema: funding, halted,
      // label.
      market::OverlayInfo row(r.schema,
                              std::vector<market::OverlayValue>{market::OverlayValue(i * 0.001),
                                                                market::OverlayValue(i % 2 == 0),
                                                                market::OverlayValue::str(i % 3 == 0 ? "a" : "b")});
      market::Atom a = atom(flat_candle(100.0 + i), ms, row);
      r.atoms.push_back(a);
      // The BTC and SOL entries carry the overlay row and ETH does not, so a test that reads an
      // overlay field from these bars has to pick one of the first two.
      r.bars.push_back(bar({{{"BTC", "1h"}, a}, {{"ETH", "1h"}, atom(flat_candle(i), ms)}, {{"SOL", "funding"}, a}}));
      snapshot::Snapshot w;
      for (int k = 0; k < 40; ++k) w.push(market::Symbol("S" + std::to_string(k)), market::StreamId("1h"), a);
      r.wide.push_back(w);
    }
    return r;
  }();
  return in;
}

// Runs `step` over every input once (warm-up: lazily built indexes and the
// first copies into the leaf's slots), then counts allocations over many more
// passes.
template <class In>
std::uint64_t allocations_after_warm_up(const std::vector<In>& in, const std::function<void(const In&)>& step) {
  for (const auto& x : in) step(x);
  // Read after the warm-up pass; step was already wrapped in its std::function when the call
  // began, so that cost stays out of the difference.
  const std::uint64_t before = allocation_count();
  for (int pass = 0; pass < 20; ++pass)
    for (const auto& x : in) step(x);
  return allocation_count() - before;
}

// The node is taken by value, so each check warms up its own instance, and copying or moving it in
// happens before the count starts.
template <class Node>
void expect_no_allocation(const char* what, Node node, const std::vector<typename Node::Input>& in) {
  const std::uint64_t n =
      allocations_after_warm_up<typename Node::Input>(in, [&](const typename Node::Input& x) { (void)node.update(x); });
  // The 20 repeats the number of passes in allocations_after_warm_up and must change with it; 64
  // inputs make 1280 counted updates.
  EXPECT_EQ(n, 0u) << what << " allocated " << n << " times over " << 20 * in.size() << " updates";
}

TEST(NoAllocation, CountIsLive) {
  // The counter sees allocations at all (otherwise the checks below prove nothing).
  const std::uint64_t before = allocation_count();
  auto chain = field_chain(CandleFieldId::Close, runtime::erase(PickAny{}));
  EXPECT_GT(allocation_count(), before);
}

TEST(NoAllocation, CandleFieldsAndCurrentBar) {
  const auto& in = inputs();
  expect_no_allocation("close over Pick", Field<CloseField, Pick>(Pick::matching(sel("ETH"))), in.bars);
  // The wide bars hold only S0 to S39, so this covers a selected symbol that is absent from every
  // bar.
  expect_no_allocation("high over an implied Pick", Field<HighField, Pick>(Pick::from_root(sel("XRP"))), in.wide);
  // S33 is present in all wide bars, which makes this the counterpart with a successful lookup.
  expect_no_allocation("low over a wide Pick", Field<LowField, Pick>(Pick::matching(sel("S33", "1h"))), in.wide);
  expect_no_allocation("current bar over Pick", CurrentBar<Pick>(Pick::matching(sel("BTC"))), in.bars);
  expect_no_allocation("current bar over the atom", CurrentBar<>(), in.atoms);
  for (CandleFieldId id : kCandleFields) {
    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // is valid during the whole check.
    expect_no_allocation(std::string(candle_field_name(id)).c_str(),
                         field_chain(id, runtime::erase(Pick::matching(sel("BTC")))), in.bars);
    // The same field over a bare atom: the identity source takes the place of the pick, so the
    // input type changes from snapshot to atom.
    expect_no_allocation(std::string(candle_field_name(id)).c_str(),
                         field_chain(id, runtime::erase(Identity<market::Atom>{})), in.atoms);
  }
  // Covers the type-erased form, whose calls go through another layer than the plain templates
  // above.
  expect_no_allocation("erased current bar", runtime::erase(CurrentBar<SnapAtomChain>(any_chain())), in.bars);
}

TEST(NoAllocation, CalendarFields) {
  const auto& in = inputs();
  // Each field is checked with its default source, with an explicit identity source and with a
  // pick from a snapshot, since the three reach the atom by different routes.
  for (CalendarFieldId id : kCalendarFields) {
    // Kept in a named string because three calls use its pointer.
    const std::string name(calendar_field_name(id));
    expect_no_allocation(name.c_str(), calendar_chain(id), in.atoms);
    expect_no_allocation(name.c_str(), calendar_chain(id, runtime::erase(Identity<market::Atom>{})), in.atoms);
    expect_no_allocation(name.c_str(), calendar_chain(id, any_chain()), in.bars);
  }
}

TEST(NoAllocation, WeekdayWeekendAndTime) {
  const auto& in = inputs();
  // Plain and type-erased nodes are mixed on purpose: an allocation could come from the leaf or
  // from the erased layer around it.
  expect_no_allocation("is_weekday", IsWeekday<PickAny>(PickAny{}), in.bars);
  expect_no_allocation("is_weekend", runtime::erase(IsWeekend<PickAny>(PickAny{})), in.bars);
  expect_no_allocation("is_weekday over the atom", runtime::erase(IsWeekday<>()), in.atoms);
  expect_no_allocation("is_weekend over a chain", runtime::erase(IsWeekend<SnapAtomChain>(pick_chain(sel("SOL")))),
                       in.bars);
  expect_no_allocation("time", runtime::erase(CurrentTime<SnapAtomChain>(any_chain())), in.bars);
}

TEST(NoAllocation, Getters) {
  const auto& in = inputs();
  // The getters are built with the same schema object that the overlay rows use, and a field is
  // looked up by its name.
  expect_no_allocation("get real", GetReal<>::of(Identity<market::Atom>{}, in.schema, "funding"), in.atoms);
  expect_no_allocation("get bool", runtime::erase(GetBool<>::of(Identity<market::Atom>{}, in.schema, "halted")),
                       in.atoms);
  // The label is "a" on every third bar and "b" on the others, so the text changes between updates
  // instead of repeating one value.
  expect_no_allocation("get str", runtime::erase(GetStr<>::of(Identity<market::Atom>{}, in.schema, "label")), in.atoms);
  // SOL is picked because its atom carries the overlay row.
  expect_no_allocation("get str over a pick",
                       runtime::erase(GetStr<SnapAtomChain>::of(pick_chain(sel("SOL")), in.schema, "label")), in.bars);
}

TEST(NoAllocation, PicksAndConstants) {
  const auto& in = inputs();
  expect_no_allocation("pick", runtime::erase(Pick::matching(sel("ETH"))), in.bars);
  expect_no_allocation("pick any", runtime::erase(PickAny{}), in.bars);
  // The constants take a snapshot as input, so they run over the same bars as the picks.
  expect_no_allocation("value", runtime::erase(Value<snapshot::Snapshot>(1.0)), in.bars);
  expect_no_allocation("value str", runtime::erase(ValueStr<snapshot::Snapshot>::from_text("x")), in.bars);
  expect_no_allocation("identity", runtime::erase(Identity<market::Atom>{}), in.atoms);
}

}  // namespace
}  // namespace kavora::testing
