// The document builder's erasures of the leaves: each comes back as the
// AnyChain variant of its output type and reads the bar.
#include <gtest/gtest.h>

#include <vector>

#include "fixtures.hpp"
#include "indicators/leaves/bar_time.hpp"
#include "indicators/leaves/calendar.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/leaves/get.hpp"
#include "indicators/leaves/pick.hpp"
#include "runtime/any_chain.hpp"

namespace kavora::testing {
namespace {

using namespace indicators;
using runtime::AnyChain;
using runtime::ChainKind;
namespace chain = runtime::chain;

// A table pairs each erased leaf with the ChainKind its output type should select, then feeds all
// of them the same one-entry bar. A new leaf needs a row here and, if it reads something new, that
// data in the shared bar, or its presence check fails.
TEST(LeafAnyChains, VariantPerLeaf) {
  market::SchemaBuilder b;
  // The three names are what the get leaves look up below. The atom's overlay values follow the
  // same order and types: 0.5 for funding, true for halted, "s" for label.
  b.add_typed("funding", market::OverlayType::Real);
  b.add_typed("halted", market::OverlayType::Bool);
  b.add_typed("label", market::OverlayType::Str);
  const auto schema = std::move(b).finish();

  struct Row {
    const char* what;
    AnyChain chain;
    ChainKind kind;
  };
  std::vector<Row> rows;
  rows.push_back({"close", chain::any(Field<CloseField, SnapAtomChain>(any_chain())), ChainKind::Real});
  // field_chain and calendar_chain already return an erased chain, so it goes straight into
  // AnyChain. Concrete leaves go through chain::any.
  rows.push_back({"typical", AnyChain(field_chain(CandleFieldId::Typical, any_chain())), ChainKind::Real});
  rows.push_back({"current", chain::any(CurrentBar<SnapAtomChain>(any_chain())), ChainKind::Candle});
  rows.push_back({"year", AnyChain(calendar_chain(CalendarFieldId::Year, any_chain())), ChainKind::Real});
  rows.push_back({"unix_millis", chain::any(Calendar<UnixMillisField, SnapAtomChain>(any_chain())), ChainKind::Real});
  rows.push_back({"time", chain::any(CurrentTime<SnapAtomChain>(any_chain())), ChainKind::Time});
  rows.push_back({"is_weekday", chain::any(IsWeekday<PickAny>(PickAny{})), ChainKind::Bool});
  rows.push_back({"is_weekend", chain::any(IsWeekend<PickAny>(PickAny{})), ChainKind::Bool});
  rows.push_back({"get real", chain::any(GetReal<SnapAtomChain>::of(any_chain(), schema, "funding")), ChainKind::Real});
  rows.push_back({"get bool", chain::any(GetBool<SnapAtomChain>::of(any_chain(), schema, "halted")), ChainKind::Bool});
  rows.push_back({"get str", chain::any(GetStr<SnapAtomChain>::of(any_chain(), schema, "label")), ChainKind::Str});
  rows.push_back({"pick", chain::any(Pick::matching(sel("BTC"))), ChainKind::Atom});
  rows.push_back({"pick any", chain::any(PickAny{}), ChainKind::Atom});
  rows.push_back({"value", chain::any(Value<snapshot::Snapshot>(2.0)), ChainKind::Real});
  rows.push_back({"value str", chain::any(ValueStr<snapshot::Snapshot>::from_text("s")), ChainKind::Str});

  // One atom has to satisfy all rows, so it carries a candle, a time and a full set of overlay
  // values.
  const market::Atom a =
      atom(flat_candle(1.0), 0,
           market::OverlayInfo(schema,
                               std::vector<market::OverlayValue>{market::OverlayValue(0.5), market::OverlayValue(true),
                                                                 market::OverlayValue::str("s")}));
  const auto s = bar({{{"BTC", "1h"}, a}});
  for (auto& r : rows) {
    EXPECT_EQ(r.chain.kind(), r.kind) << r.what;
    // The alternatives return different optional types, so the generic lambda reduces them to
    // has_value. Presence is what counts: time 0 is a Thursday, so is_weekend answers false and
    // still passes.
    const bool present = r.chain.visit([&](auto& c) { return c.update(s).has_value(); });
    EXPECT_TRUE(present) << r.what;
  }
}

}  // namespace
}  // namespace kavora::testing
