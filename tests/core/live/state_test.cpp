// The live state: a fresh core, grids, the bounded log, seen fill ids, legs
// and the order registry.
#include <gtest/gtest.h>

#include "live/venue/state.hpp"

namespace kavora::live {
namespace {

TEST(LiveCore, FreshCoreIsEmpty) {
  LiveCore core("http://127.0.0.1:9");
  EXPECT_TRUE(core.marks.empty() && core.grids.empty() && core.brackets.empty() && core.limits.empty());
  EXPECT_FALSE(core.mark("A").has_value());
  EXPECT_FALSE(core.grid("A").has_value());
  EXPECT_FALSE(core.has_cursor("A"));
  EXPECT_TRUE(core.cursor_symbols().empty());
  // An unknown venue id gets Market as its kind, so kind_for alone cannot tell an unknown order
  // from a market one; local_for can, as it comes back empty.
  EXPECT_EQ(core.registry.kind_for("x"), OrderKind::Market);
  EXPECT_FALSE(core.registry.local_for("x").has_value());
  // Ids start at 0 and each call uses one up.
  EXPECT_EQ(core.take_id().value, 0u);
  EXPECT_EQ(core.take_id().value, 1u);
  EXPECT_EQ(core.log.retention, std::optional<std::size_t>(10'000));
}

TEST(LiveCore, GridCacheKeepsTheLastAndHandsCopies) {
  LiveCore core("http://x.invalid");
  core.cache_grid("A", InstrumentGrid{1, 1, 0.1, 1, 0, 1});
  core.cache_grid("A", InstrumentGrid{2, 1, 0.1, 1, 0, 1});
  auto g = core.grid("A");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->size_step, 2.0);
  // Changes only the caller's copy. The cached step stays 2, so a new grid has to go through
  // cache_grid to take effect.
  g->size_step = 9;
  EXPECT_EQ(core.grid("A")->size_step, 2.0);
  EXPECT_EQ(core.grids.size(), 1u);
}

// Retention is not a hard ceiling. With 10,000 kept, the list grows to 19,999 untouched; the
// 20,000th entry brings it to twice the limit and the oldest half goes, leaving "10000" to
// "19999".
TEST(LiveLog, RetentionTrimsInBulk) {
  LiveLog log;
  for (int i = 0; i < 19'999; ++i) log.log(LiveError::network(std::to_string(i)));
  EXPECT_EQ(log.errors.size(), 19'999u);
  log.log(LiveError::network("19999"));
  ASSERT_EQ(log.errors.size(), 10'000u);
  EXPECT_EQ(log.errors.front().text, "10000");
  EXPECT_EQ(log.errors.back().text, "19999");
  LiveLog zero;
  // At zero retention even the entry just logged is dropped.
  zero.retention = 0;
  zero.log(LiveError::network("x"));
  EXPECT_TRUE(zero.errors.empty());
}

// The rejection carries the general VenueFailure, while the detail, here the decode error's text,
// is found in the error list.
TEST(LiveLog, RefuseAddsOneEntryToEachList) {
  LiveLog log;
  log.refuse("A", OrderId(7), OrderKind::Stop, LiveError::decode("x"));
  ASSERT_EQ(log.errors.size(), 1u);
  ASSERT_EQ(log.rejections.size(), 1u);
  EXPECT_EQ(log.rejections[0].id, OrderId(7));
  EXPECT_EQ(log.rejections[0].kind, OrderKind::Stop);
  EXPECT_EQ(log.rejections[0].error, wallet::WalletError::VenueFailure);
  EXPECT_EQ(log.rejections[0].symbol.text(), "A");
  EXPECT_EQ(log.errors[0].display(), "decode error: x");
}

TEST(SeenFills, EvictsOldestFirst) {
  SeenFills s(4096);
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(s.insert(std::to_string(i)));
  EXPECT_FALSE(s.insert("5"));  // a duplicate does not refresh its place
  // The set is full at 4096, so this insert pushes out "0". Putting "0" back below then pushes out
  // "1".
  EXPECT_TRUE(s.insert("4096"));
  EXPECT_EQ(s.size(), 4096u);
  EXPECT_FALSE(s.contains("0"));
  EXPECT_TRUE(s.contains("5"));
  EXPECT_TRUE(s.insert("0"));  // evicted: new again
  EXPECT_FALSE(s.contains("1"));
  SeenFills none(0);
  // With no capacity nothing is remembered, so the same id counts as new each time.
  EXPECT_TRUE(none.insert("a"));
  EXPECT_TRUE(none.insert("a"));
  EXPECT_EQ(none.size(), 0u);
}

TEST(LiveCore, LegsAndBrackets) {
  LiveCore core("http://x.invalid");
  const Symbol a("A");
  core.set_leg(a, OrderKind::TakeProfit, RestingOrder{"t", 110, 1, OrderId(1), Side::Sell});
  ASSERT_TRUE(core.bracket("A"));
  EXPECT_FALSE(core.bracket("A")->stop);
  core.set_leg(a, OrderKind::Stop, RestingOrder{"s", 90, 1, OrderId(2), Side::Sell});
  EXPECT_EQ(core.bracket("A")->take_profit->venue_id, "t");
  EXPECT_EQ(core.bracket("A")->stop->venue_id, "s");
  // An id that matches neither leg changes nothing.
  core.clear_leg("A", OrderId(99));
  EXPECT_TRUE(core.bracket("A")->stop && core.bracket("A")->take_profit);
  core.clear_leg("A", OrderId(2));
  core.clear_leg("A", OrderId(1));
  // Clearing both legs leaves an empty bracket behind; take_bracket is what removes it.
  ASSERT_TRUE(core.bracket("A"));
  auto b = core.take_bracket("A");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->stop || b->take_profit);
  EXPECT_FALSE(core.take_bracket("A"));
}

// The two directions can disagree afterwards: "V" leads to order 7 and its kind, yet order 5 still
// leads to "V".
TEST(OrderRegistry, RecordingAgainMovesTheVenueId) {
  OrderRegistry r;
  r.record(OrderId(5), "V", OrderKind::Limit);
  r.record(OrderId(7), "V", OrderKind::Stop);
  EXPECT_EQ(r.local_for("V"), std::optional<OrderId>(OrderId(7)));
  EXPECT_EQ(r.kind_for("V"), OrderKind::Stop);
  EXPECT_EQ(r.venue_for(OrderId(5)), std::optional<std::string>("V"));
}

TEST(LiveCore, CursorTakeAndSeed) {
  LiveCore core("http://x.invalid");
  core.seed_cursor("A", Watermark{12, {}});
  auto c = core.take_cursor("A");
  ASSERT_TRUE(c);
  // Taking removes the cursor, so a caller who wants to go on from it must seed it again, as the
  // next line does.
  EXPECT_FALSE(core.has_cursor("A"));
  core.seed_cursor("A", *c);
  EXPECT_TRUE(core.has_cursor("A"));
  EXPECT_EQ(std::get<Watermark>(core.cursors.begin()->second).mark, 12);
  EXPECT_EQ(core.cursor_symbols().size(), 1u);
}

}  // namespace
}  // namespace kavora::live
