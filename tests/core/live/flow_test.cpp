// The shared live flow over an in-process recording venue: account
// operations, fill polling and protective legs. Cases marked "ruling" are
// where this wallet departs from the first design on purpose.
#include <gtest/gtest.h>

#include "recording_venue.hpp"

namespace kavora::testing {
namespace {

using wallet::Candle;
using wallet::Size;
using wallet::WalletError;
using V = std::vector<std::string>;

// The same number fills the four prices, so a test that reads the price after an update can expect
// it whichever of them the wallet takes.
Candle bar(double close) { return Candle{close, close, close, close, 0.0}; }
const Symbol A("A");

// Both dereferences are unchecked, so call it only on a request that succeeded and carries a
// working id.
std::uint64_t ack_id(const wallet::Request& r) { return r->working_id()->value; }

// ---- fills ----

TEST(LiveFills, UnsortedPageReportedInSequenceOrderOnce) {
  RecordingVenue v;
  // The page is out of order and repeats sequence 2. No cursor was seeded, so this first poll
  // reports the whole page instead of skipping it as history.
  v.fills = {fill(3, "x", 1), fill(1, "x", 1), fill(2, "x", 1), fill(2, "x", 1)};
  auto f = v.poll_symbol(A);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 3u);  // the second fill with sequence 2 is dropped
  // Fills of an unknown order: market, fresh ids in order.
  EXPECT_EQ((*f)[0].id.value, 0u);
  EXPECT_EQ((*f)[2].id.value, 2u);
  EXPECT_EQ((*f)[0].kind, OrderKind::Market);
  // All three fills belong to venue order "x", yet each took an id of its own: 0, 1 and 2, which
  // leaves 3 as the next.
  EXPECT_EQ(v.core.next_id, 3u);
  // The venue still returns the same page, so it is the cursor, now at 3, that keeps these fills
  // from being reported twice.
  EXPECT_TRUE(v.poll_symbol(A)->empty());  // nothing new
  v.fills.push_back(fill(4, "x", 1));
  EXPECT_EQ(v.poll_symbol(A)->size(), 1u);
}

TEST(LiveFills, FillWithoutSequenceIsNeverReportedOnASequencedVenue) {
  RecordingVenue v;
  VenueFill f = fill(0, "x", 1);
  // Without a sequence there is nothing to compare with the cursor, so the poll succeeds and
  // leaves the fill out.
  f.sequence.reset();
  v.fills = {f};
  EXPECT_TRUE(v.poll_symbol(A)->empty());
}

TEST(LiveFills, SeedingSkipsHistory) {
  // Seeding has to work the same on a venue that does not number its fills, so both modes run and
  // the streamed flag names the one that failed.
  for (bool sequenced : {true, false}) {
    RecordingVenue v;
    v.sequenced = sequenced;
    v.fills = {fill(1, "x", 1), fill(2, "x", 1)};
    ASSERT_TRUE(v.ensure_cursor("A"));
    EXPECT_TRUE(v.poll_symbol(A)->empty()) << sequenced;
    v.fills.push_back(fill(3, "x", 1));
    EXPECT_EQ(v.poll_symbol(A)->size(), 1u) << sequenced;
  }
}

TEST(LiveFills, ContractsBecomeUnitsAndKnownOrdersKeepTheirIdAndKind) {
  RecordingVenue v;
  // Step and minimum are counted in contracts, and a contract is 0.01 units. A target of 0.035
  // units is therefore 3.5 contracts, and the 3 contracts filled below come back as 3 * 0.01 =
  // 0.03 units.
  v.grid_value = InstrumentGrid{1, 1, 0.1, 0.01, 0, 1};
  v.core.marks.insert_or_assign(A, 100.0);
  ASSERT_TRUE(v.set_position(Units{A, 0.035}));  // 3.5 contracts floored to 3
  EXPECT_EQ(v.calls.back(), "market A buy 3");
  // "v1" is the venue's id for the order just sent. The fill is matched to the wallet's order
  // through that id.
  v.fills = {fill(5, "v1", 3)};
  auto f = v.poll_symbol(A);
  ASSERT_EQ(f->size(), 1u);
  EXPECT_DOUBLE_EQ((*f)[0].units, 0.03);
  // The requested size is what was really ordered after flooring, not the 0.035 asked for.
  EXPECT_DOUBLE_EQ((*f)[0].requested_units, 0.03);
  // The order itself took id 0, so a fill treated as unknown would show id 1 here.
  EXPECT_EQ((*f)[0].id.value, 0u);
  EXPECT_EQ((*f)[0].kind, OrderKind::Market);
}

TEST(LiveFills, FailuresAreLoggedAndTheCursorIsKept) {
  RecordingVenue v;
  v.fills = {fill(1, "x", 1)};
  // Seeding puts the cursor at fill 1, so only fill 2, which arrives during the outage, is due
  // later.
  ASSERT_TRUE(v.ensure_cursor("A"));
  v.fills_error = LiveError::network("down");
  v.fills.push_back(fill(2, "x", 1));
  // A failed poll inside an update gives an empty list and a log entry, not an error to the
  // caller. The cursor must not move, or fill 2 would be skipped once the venue answers again.
  EXPECT_TRUE(v.update(A, bar(100)).empty());
  EXPECT_EQ(error_texts(v.core), V{"network error: down"});
  v.fills_error.reset();
  EXPECT_EQ(v.update(A, bar(100)).size(), 1u);  // late, not lost
}

TEST(LiveFills, UpdateWithoutCursorSeedsAndFailsQuietly) {
  RecordingVenue v;
  v.fills_error = LiveError::network("down");
  EXPECT_TRUE(v.update(A, bar(100)).empty());
  // The failed seeding leaves no cursor behind, so the next update tries to seed again.
  EXPECT_FALSE(v.core.has_cursor("A"));
  // Now the refresh fails while the fills can be read. Each failure is logged by itself, in the
  // order it happened.
  v.refresh_error = LiveError::http(500, "x");
  v.fills_error.reset();
  EXPECT_TRUE(v.update(A, bar(101)).empty());
  // The bar's price is taken even though the refresh failed in the same update.
  EXPECT_EQ(v.price(A), std::optional<double>(101));
  EXPECT_EQ(error_texts(v.core), (V{"network error: down", "http 500: x"}));
}

// ---- protective legs ----

TEST(LiveLegs, RefusalsConsumeAnId) {
  RecordingVenue v;
  auto r = v.set_stop(A, 95, Size::position_fraction(1));  // nothing held
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error(), WalletError::VenueFailure);
  // Nothing is held here either, yet the logged error is about the trigger, so the trigger is
  // checked before the size.
  auto t = v.set_stop(A, -5, Size::position_fraction(1));
  EXPECT_FALSE(t);
  EXPECT_EQ(error_texts(v.core), (V{"decode error: protective size rounds to nothing, or below the venue minimum",
                                    "decode error: protective trigger must be positive, got -5"}));
  auto rej = v.take_rejections();
  ASSERT_EQ(rej.size(), 2u);
  // Each refusal took the next id, so a caller can tell the two apart, and taking the list empties
  // it.
  EXPECT_EQ(rej[0].id.value, 0u);
  EXPECT_EQ(rej[1].id.value, 1u);
  EXPECT_TRUE(v.take_rejections().empty());
}

TEST(LiveLegs, CappedAtTheHoldingAndRoundedToTheTick) {
  RecordingVenue v;
  v.grid_value = InstrumentGrid{0.01, 0.01, 0.05, 1, 2, 2};
  v.held_units["A"] = 2;
  // The 5 units asked for are cut to the 2 held, and 101.26 moves to 101.25, the nearest multiple
  // of the 0.05 tick.
  ASSERT_TRUE(v.set_stop(A, 101.26, Size::units(5)));
  EXPECT_EQ(v.calls.back(), "stop A sell 2 @ 101.25");
  // With no mark, fractions of funds are priced at the trigger: 1000 * 0.1 / 100 = 1.
  ASSERT_TRUE(v.set_take_profit(A, 100, Size::funds_fraction(0.1)));
  EXPECT_EQ(v.calls.back(), "tp A sell 1 @ 100");
}

// The last argument is the part of the venue's holding that is not this wallet's. The leg protects
// held minus outside: the sign of that difference picks the side, and its size caps the leg. The
// order is reduce-only just when it cannot take the venue's own holding past zero or enlarge it.
TEST(LiveLegs, ALegBesideAnOutsideHoldingIsSidedAndSizedByTheUnitsBeyondIt) {
  RecordingVenue v;
  v.grid_value = InstrumentGrid{0.01, 0.01, 0.05, 1, 2, 2};
  // Held 16 of which 20 are another's: the leg protects a short of 4 with a
  // buy that adds to the venue's long, so it is no reduce-only order.
  v.held_units["A"] = 16;
  ASSERT_TRUE(v.set_leg_over(A, OrderKind::Stop, 105, Size::units(4), 20));
  EXPECT_EQ(v.calls.back(), "stop A buy 4 @ 105 (not reduce-only)");
  // Held 24 of which 20 are another's: a sell of the 4 beyond them only reduces.
  v.held_units["A"] = 24;
  // 24 - 20 = 4 is long, so the leg sells, and the 9 units asked for are capped at 4.
  ASSERT_TRUE(v.set_leg_over(A, OrderKind::TakeProfit, 110, Size::units(9), 20));
  EXPECT_EQ(v.calls.back(), "tp A sell 4 @ 110");
  // A leg larger than the venue holds on its side is no reduce-only order either.
  v.held_units["A"] = 2;
  // 2 - (-3) = 5 is long, so the leg sells 5. The venue holds only 2, and a sell of 5 would carry
  // it through zero to -3.
  ASSERT_TRUE(v.set_leg_over(A, OrderKind::Stop, 95, Size::units(5), -3));
  EXPECT_EQ(v.calls.back(), "stop A sell 5 @ 95 (not reduce-only)");
  // Only stops and take-profits are legs; a limit kind is refused.
  EXPECT_FALSE(v.set_leg_over(A, OrderKind::Limit, 95, Size::units(5), -3));
}

TEST(LiveLegs, SameLegTwiceSendsOneOrderAndANewLevelReplaces) {
  RecordingVenue v;
  v.held_units["A"] = 2;
  auto first = v.set_stop(A, 95, Size::position_fraction(1));
  auto again = v.set_stop(A, 95, Size::position_fraction(1));
  // The second request is answered with the id of the resting leg, so repeating a stop on every
  // bar neither uses up ids nor sends orders.
  EXPECT_EQ(ack_id(first), ack_id(again));
  v.take_calls();
  ASSERT_TRUE(v.set_stop(A, 96, Size::position_fraction(1)));
  // The old stop is cancelled before the new one is sent, so two stops never rest for the same
  // holding.
  EXPECT_EQ(v.take_calls(), (V{"cancel A v1 protective", "stop A sell 2 @ 96"}));
}

TEST(LiveLegs, FailedCancelKeepsTheOldLeg) {
  RecordingVenue v;
  v.held_units["A"] = 2;
  ASSERT_TRUE(v.set_stop(A, 95, Size::position_fraction(1)));
  // Scripted answers are used up one per call; once the list is empty, cancels succeed again.
  v.cancel_answers.push_back(Err{LiveError::http(200, "busy")});
  v.take_calls();
  EXPECT_FALSE(v.set_stop(A, 96, Size::position_fraction(1)));
  // No new stop follows the refused cancel. Sending one would leave two live stops, with the
  // wallet tracking just one of them.
  EXPECT_EQ(v.take_calls(), V{"cancel A v1 protective"});
  EXPECT_EQ(v.core.bracket("A")->stop->venue_id, "v1");
  EXPECT_TRUE(v.take_rejections().empty());  // logged only
}

TEST(LiveLegs, RulingSameLegOnTheOtherSideIsReplaced) {
  RecordingVenue v;
  v.held_units["A"] = 2;
  ASSERT_TRUE(v.set_stop(A, 95, Size::units(2)));
  // Level and size stay the same and only the side changes. Comparing those two alone would keep
  // the resting sell, which would add to a short instead of closing it.
  v.held_units["A"] = -2;  // the position flipped
  v.take_calls();
  ASSERT_TRUE(v.set_stop(A, 95, Size::units(2)));
  EXPECT_EQ(v.take_calls(), (V{"cancel A v1 protective", "stop A buy 2 @ 95"}));
}

TEST(LiveLegs, RulingBracketNeverNamesACancelledLeg) {
  RecordingVenue v;
  v.held_units["A"] = 2;
  ASSERT_TRUE(v.set_stop(A, 95, Size::units(2)));
  // The cancel of the old stop succeeds and the new placement is refused, so nothing rests at the
  // venue any more.
  v.place_answers.push_back(Err{LiveError::http(200, "sCode 51000: no")});
  EXPECT_FALSE(v.set_stop(A, 96, Size::units(2)));
  ASSERT_TRUE(v.core.bracket("A"));
  // The bracket entry remains but its stop is empty. If it still named the cancelled order, a
  // repeat of the old request would be taken as already resting.
  EXPECT_FALSE(v.core.bracket("A")->stop);
}

TEST(LiveLegs, RulingFilledLegAndLimitAreDropped) {
  RecordingVenue v;
  v.held_units["A"] = 2;
  v.core.marks.insert_or_assign(A, 100.0);
  ASSERT_TRUE(v.set_stop(A, 95, Size::units(2)));              // v1
  ASSERT_TRUE(v.set_limit(A, Side::Buy, Size::units(4), 90));  // v2: buy 2
  // The limit asks for a holding of 4 with 2 held, so its order is for 2 and this fill covers half
  // of it.
  v.fills = {fill(10, "v2", 1)};
  ASSERT_TRUE(v.poll_symbol(A));
  ASSERT_TRUE(v.core.limit("A"));  // half filled: still resting
  v.fills.push_back(fill(11, "v2", 1));
  v.fills.push_back(fill(12, "v1", 2, 95, Side::Sell));
  auto f = v.poll_symbol(A);
  ASSERT_EQ(f->size(), 2u);
  EXPECT_EQ((*f)[1].kind, OrderKind::Stop);
  EXPECT_FALSE(v.core.limit("A"));
  EXPECT_FALSE(v.core.bracket("A")->stop);
  v.take_calls();
  // Had the filled stop stayed in the bracket, this identical request would have matched it and
  // sent nothing.
  ASSERT_TRUE(v.set_stop(A, 95, Size::units(2)));  // a new order at that level
  EXPECT_EQ(v.take_calls(), V{"stop A sell 2 @ 95"});
}

// A venue whose triggered legs fill under the id of a new order: a stop "v1"
// and a take-profit "v2" resting for a holding of 2.
void new_order_legs(RecordingVenue& v) {
  // With this set, a fill of an order the wallet does not know makes it ask the venue about its
  // armed legs.
  v.legs_new_orders = true;
  v.held_units["A"] = 2;
  EXPECT_TRUE(v.set_stop(A, 95, Size::units(2)));          // id 0
  EXPECT_TRUE(v.set_take_profit(A, 110, Size::units(2)));  // id 1
  // Clears the setup calls, so each test compares only the calls it causes.
  v.take_calls();
}

TEST(LiveLegs, TriggeredLegFillsUnderANewOrderAndLeavesTheBracket) {
  RecordingVenue v;
  new_order_legs(v);
  // The state names the orders a leg has placed. Here "v1" placed "c7", which links the fill of
  // "c7" back to the stop.
  v.leg_states["v1"] = LegState{LegState::Phase::Triggered, {"c7"}};
  v.fills = {fill(10, "c7", 1, 95, Side::Sell)};
  auto f = v.poll_symbol(A);
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ(((*f)[0].kind), OrderKind::Stop);
  EXPECT_EQ((*f)[0].id.value, 0u);
  EXPECT_EQ(v.take_calls(), (V{"fills A", "leg A v2", "leg A v1"}));  // newest first
  // The stop leaves the bracket as soon as it has triggered, although only 1 of its 2 units has
  // filled.
  EXPECT_FALSE(v.core.bracket("A")->stop);
  EXPECT_TRUE(v.core.bracket("A")->take_profit);
  v.fills.push_back(fill(11, "c7", 1, 95, Side::Sell));  // the rest of that order: known now
  f = v.poll_symbol(A);
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].id.value, 0u);
  // "c7" was tied to id 0 by the first look-up, so its later fills need no question about the
  // legs.
  EXPECT_EQ(v.take_calls(), (V{"fills A"}));
  v.fills.push_back(fill(12, "x", 1));  // an outside order: the resting leg is asked, then a market fill
  f = v.poll_symbol(A);
  EXPECT_EQ((*f)[0].kind, OrderKind::Market);
  // Ids 0 and 1 belong to the two legs, so the outside fill takes 2. Only "v2" is asked, since
  // "v1" is no longer armed.
  EXPECT_EQ((*f)[0].id.value, 2u);
  EXPECT_EQ(v.take_calls(), (V{"fills A", "leg A v2"}));
  EXPECT_TRUE(v.core.log.errors.empty());
}

TEST(LiveLegs, APartlyTriggeredLegFillsAsItselfAndStaysArmed) {
  RecordingVenue v;
  new_order_legs(v);
  // The phase is still resting although an order was placed. The fill is credited to the stop, but
  // the leg can trigger again and so must stay in the bracket.
  v.leg_states["v1"] = LegState{LegState::Phase::Resting, {"c7"}};
  v.fills = {fill(10, "c7", 1, 95, Side::Sell)};
  auto f = v.poll_symbol(A);
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].kind, OrderKind::Stop);
  EXPECT_EQ((*f)[0].id.value, 0u);
  ASSERT_TRUE(v.core.bracket("A")->stop);
  EXPECT_EQ(v.core.bracket("A")->stop->venue_id, "v1");
  v.take_calls();
  // Cancelled by its number: the leg's own id goes to the venue, not the order it placed.
  ASSERT_TRUE(v.cancel(OrderId{0}));
  EXPECT_EQ(v.take_calls(), (V{"cancel A v1 protective"}));
  EXPECT_FALSE(v.core.bracket("A")->stop);
}

TEST(LiveLegs, FillsWaitInOrderWhileALegCannotBeLookedUp) {
  RecordingVenue v;
  new_order_legs(v);
  ASSERT_TRUE(v.set_position(Units{A, 0}));  // id 2: "v3", a sell of 2
  v.leg_states["v2"] = LegState{LegState::Phase::Triggered, {"c8"}};
  // Both failures are spent in the first poll, one for each armed leg, so the second poll can
  // resolve the fills.
  v.leg_failures = 2;
  v.fills = {fill(10, "c8", 2, 110, Side::Sell), fill(11, "v3", 2, 109, Side::Sell)};
  // The fill of "v3" belongs to a known order but waits too, because the fill before it is
  // unresolved and reporting it first would break the sequence order.
  EXPECT_TRUE(v.poll_symbol(A)->empty());
  EXPECT_EQ(error_texts(v.core), (V{"http 500: down", "http 500: down"}));
  auto f = v.poll_symbol(A);
  ASSERT_EQ(f->size(), 2u);
  EXPECT_EQ((*f)[0].kind, OrderKind::TakeProfit);
  EXPECT_EQ((*f)[0].id.value, 1u);
  EXPECT_EQ((*f)[1].kind, OrderKind::Market);
  EXPECT_EQ((*f)[1].id.value, 2u);
  // Held fills are handed out once. No fresh id was drawn for them either, so the next id is still
  // 3.
  EXPECT_TRUE(v.poll_symbol(A)->empty());
  EXPECT_EQ(v.core.next_id, 3u);
}

TEST(LiveLegs, FillsHeldTooLongAreReportedAsMarketFills) {
  RecordingVenue v;
  new_order_legs(v);
  // More failures than the polls below can use up, so the legs are never resolved.
  v.leg_failures = 1000;
  v.fills = {fill(10, "c9", 1)};
  // Waiting is bounded: these polls return nothing and the next one gives up, so a venue that
  // never answers cannot hold fills back for good. The expected message spells out 6 polls instead
  // of using the constant.
  for (int i = 0; i < LiveWallet::kHoldPolls; ++i) EXPECT_TRUE(v.poll_symbol(A)->empty()) << i;
  auto f = v.poll_symbol(A);
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].kind, OrderKind::Market);
  EXPECT_EQ(error_texts(v.core).back(),
            "decode error: fills of A: the protective legs could not be looked up in 6 polls; the fills of orders "
            "the wallet does not know are reported as market fills");
  EXPECT_TRUE(v.poll_symbol(A)->empty());
}

TEST(LiveLegs, GoneLegsAreForgottenAndOtherVenuesAskNothing) {
  RecordingVenue v;
  new_order_legs(v);
  // A leg that is gone neither rests nor placed the order in question. It is dropped from the
  // armed legs and from the bracket, and the fill is left as a market fill.
  v.leg_states["v1"] = LegState{LegState::Phase::Gone, {}};
  v.leg_states["v2"] = LegState{LegState::Phase::Gone, {}};
  v.fills = {fill(10, "x", 1)};
  EXPECT_EQ(v.poll_symbol(A)->front().kind, OrderKind::Market);
  EXPECT_TRUE(v.armed_legs.empty());
  EXPECT_FALSE(v.core.bracket("A")->stop || v.core.bracket("A")->take_profit);
  // On a venue that does not place new orders for its legs, a stop is never added to the armed
  // legs, and an unknown fill costs no look-up.
  RecordingVenue plain;
  plain.held_units["A"] = 2;
  ASSERT_TRUE(plain.set_stop(A, 95, Size::units(2)));
  plain.fills = {fill(10, "x", 1)};
  plain.take_calls();
  EXPECT_EQ(plain.poll_symbol(A)->front().kind, OrderKind::Market);
  EXPECT_EQ(plain.take_calls(), (V{"fills A"}));
  EXPECT_TRUE(plain.armed_legs.empty());
}

// ---- account operations ----

TEST(LiveAccount, SetNeedsAPositiveMarkAndTakesNoId) {
  RecordingVenue v;
  EXPECT_EQ(v.set(A, Side::Buy, Size::units(1)).error(), WalletError::NoPrice);
  v.core.marks.insert_or_assign(A, 0.0);
  EXPECT_EQ(v.set(A, Side::Buy, Size::units(1)).error(), WalletError::NonPositivePrice);
  // The mark is checked before an id is drawn, so these two failures leave no gap in the ids and
  // no log entry.
  EXPECT_EQ(v.core.next_id, 0u);
  EXPECT_TRUE(v.core.log.errors.empty());
}

TEST(LiveAccount, SetSizesAtTheMark) {
  RecordingVenue v;
  v.core.marks.insert_or_assign(A, 50.0);
  // Size is a share of the account's 1000: 1000 * 0.5 / 50 = 10 units, negative for a sell.
  ASSERT_TRUE(v.set(A, Side::Sell, Size::value_fraction(0.5)));  // -10 units
  EXPECT_EQ(v.calls.back(), "market A sell 10");
  v.held_units["A"] = 0.5;
  // The size names the holding to reach, not the amount to trade: 2 wanted less 0.5 held gives 1.5
  // to buy.
  ASSERT_TRUE(v.set(A, Side::Buy, Size::units(2)));
  EXPECT_EQ(v.calls.back(), "market A buy 1");  // 1.5 floored to the step of 1
}

TEST(LiveAccount, TooSmallSendsNothingButTakesAnId) {
  RecordingVenue v;
  v.grid_value.min_size = 2;
  auto r = v.set_position(Units{A, 1.5});
  ASSERT_TRUE(r);
  EXPECT_EQ(ack_id(r), 0u);
  // The grid is needed to judge the size. The check comes before the fill cursor is seeded, so no
  // fills are read and no order goes out.
  EXPECT_EQ(v.take_calls(), V{"grid A"});
  EXPECT_TRUE(v.close(A));  // flat: nothing
}

TEST(LiveAccount, RulingTooSmallIsRecordedAsARefusal) {
  RecordingVenue v;
  v.grid_value = InstrumentGrid{1, 2, 0.1, 0.01, 0, 1};  // contracts of 0.01, at least two
  auto r = v.set_position(Units{A, 0.005});              // half a contract
  ASSERT_TRUE(r);
  // 0.0125 / 0.01 = 1.25 contracts, which rounds to 1 and misses the minimum of 2. The message
  // gives both figures.
  auto l = v.set_limit(A, Side::Buy, Size::units(0.0125), 90);
  ASSERT_TRUE(l);
  v.grid_value = InstrumentGrid{1e-8, 0, 0.1, 1, 8, 1};  // no minimum
  // Grids are cached per symbol. Without this the new grid would not be fetched, and the second
  // "grid A" below would be missing.
  v.core.grids.clear();
  ASSERT_TRUE(v.set_position(Units{A, 4e-9}));  // flat: no order at all
  // The size is sent in plain decimals, 0.0000001, not in exponent form.
  ASSERT_TRUE(v.set_position(Units{A, 1e-7}));  // ten steps: sent
  EXPECT_EQ(v.take_calls(), (V{"grid A", "grid A", "fills A", "market A buy 0.0000001"}));
  EXPECT_EQ(error_texts(v.core),
            (V{"decode error: market order size 0.5 on A is below the venue minimum of 2 (it rounds to 0 on the "
               "size grid)",
               "decode error: limit order size 1.25 on A is below the venue minimum of 2 (it rounds to 1 on the "
               "size grid)"}));
  auto rej = v.take_rejections();
  ASSERT_EQ(rej.size(), 2u);
  // The request succeeded, yet a refusal is recorded under the very id it returned, so the caller
  // can learn that nothing was sent.
  EXPECT_EQ(rej[0], (wallet::Rejection{OrderId(ack_id(r)), A, WalletError::VenueFailure, OrderKind::Market}));
  EXPECT_EQ(rej[1], (wallet::Rejection{OrderId(ack_id(l)), A, WalletError::VenueFailure, OrderKind::Limit}));
  // The minimum is still 0, so the next order fails on rounding alone and gets the other message.
  v.grid_value.size_step = 0.001;
  v.core.grids.clear();
  ASSERT_TRUE(v.set_position(Units{A, 0.0005}));
  EXPECT_EQ(error_texts(v.core).back(),
            "decode error: market order size 0.0005 on A rounds to nothing on the size grid");
  EXPECT_EQ(v.take_rejections().size(), 1u);
}

TEST(LiveAccount, WholeLotsUpToRoundingAreSent) {
  // Holding 0.02 on contracts of 0.01: 0.03 is one contract more, not none.
  struct Case {
    double held, target;
    const char* sent;
  };
  // In doubles 0.03 - 0.02 is slightly under 0.01, and 0.29 / 0.01 is slightly under 29. A bare
  // floor would send no contract in the first case and 28 in the last, so flooring has to allow
  // for rounding error.
  for (const Case& c :
       {Case{0.02, 0.03, "market A buy 1"}, Case{0.09, 0.10, "market A buy 1"}, Case{0.07, 0.08, "market A buy 1"},
        Case{0.03, 0.02, "market A sell 1"}, Case{0.0, 0.29, "market A buy 29"}}) {
    RecordingVenue v;
    v.grid_value = InstrumentGrid{1, 1, 0.1, 0.01, 0, 1};
    v.held_units["A"] = c.held;
    ASSERT_TRUE(v.set_position(Units{A, c.target}));
    EXPECT_EQ(v.calls.back(), c.sent) << c.held << " -> " << c.target;
    EXPECT_TRUE(v.core.log.errors.empty());
  }
  RecordingVenue v;
  v.grid_value = InstrumentGrid{0.05, 0.05, 0.05, 1, 2, 2};
  // 1.15 / 0.05 comes out just below 23 in doubles, where a bare floor would give 22 steps, or
  // 1.10.
  ASSERT_TRUE(v.set_limit(A, Side::Buy, Size::units(1.15), 100));
  EXPECT_EQ(v.calls.back(), "limit A buy 1.1500000000000001 @ 100");  // 23 x 0.05
  v.held_units["A"] = 1.15;
  ASSERT_TRUE(v.set_stop(A, 90, Size::position_fraction(1)));
  // 23 steps come out a hair above the 1.15 held. The leg must still count as reduce-only, which
  // the missing suffix shows.
  EXPECT_EQ(v.calls.back(), "stop A sell 1.1500000000000001 @ 90");
  ASSERT_TRUE(v.set_take_profit(A, 150, Size::units(1.15)));
  EXPECT_EQ(v.calls.back(), "tp A sell 1.1500000000000001 @ 150");
}

TEST(LiveAccount, PlacementFailureRefuses) {
  RecordingVenue v;
  // Without a grid the order cannot be sized, so it is refused before any placement is tried.
  v.grid_error = LiveError::network("no route");
  EXPECT_EQ(v.set_position(Units{A, 3}).error(), WalletError::VenueFailure);
  v.grid_error.reset();
  v.place_answers.push_back(Err{LiveError::http(200, "sCode 51008: funds")});
  EXPECT_EQ(v.set_position(Units{A, 3}).error(), WalletError::VenueFailure);
  auto rej = v.take_rejections();
  ASSERT_EQ(rej.size(), 2u);
  EXPECT_EQ(rej[1].kind, OrderKind::Market);
  EXPECT_EQ(error_texts(v.core), (V{"network error: no route", "http 200: sCode 51008: funds"}));
}

TEST(LiveAccount, LimitKeptReplacedAndRefused) {
  RecordingVenue v;
  v.held_units["A"] = 3;
  // The side belongs to the wanted holding of 1, not to the order: from 3 held, reaching it takes
  // a sell of 2.
  auto a = v.set_limit(A, Side::Buy, Size::units(1), 100.2);  // sell 2 @ 100 (tick 0.5)
  EXPECT_EQ(v.calls.back(), "limit A sell 2 @ 100");
  auto b = v.set_limit(A, Side::Buy, Size::units(1), 100.2);
  EXPECT_EQ(ack_id(a), ack_id(b));
  v.take_calls();
  ASSERT_TRUE(v.set_limit(A, Side::Buy, Size::units(1), 101));
  EXPECT_EQ(v.take_calls(), (V{"cancel A v1", "limit A sell 2 @ 101"}));
  v.cancel_answers.push_back(Err{LiveError::http(200, "busy")});
  // The failed cancel stops the replacement, so "v2" stays the tracked limit.
  EXPECT_EQ(v.set_limit(A, Side::Buy, Size::units(1), 102).error(), WalletError::VenueFailure);
  EXPECT_EQ(v.core.limit("A")->venue_id, "v2");
  EXPECT_EQ(v.set_limit(A, Side::Buy, Size::units(1), 0).error(), WalletError::VenueFailure);
  EXPECT_EQ(error_texts(v.core).back(), "decode error: limit price must be positive, got 0");
}

TEST(LiveAccount, CancelByIdAndMarketIds) {
  RecordingVenue v;
  v.held_units["A"] = 2;
  auto m = v.set_position(Units{A, 4});
  auto l = v.set_limit(A, Side::Buy, Size::units(3), 90);
  v.take_calls();
  // Market orders and unknown ids have nothing resting to cancel, and both count as success.
  EXPECT_TRUE(v.cancel(OrderId(ack_id(m))));  // a market order: nothing sent
  EXPECT_TRUE(v.cancel(OrderId(999)));
  EXPECT_TRUE(v.take_calls().empty());
  v.cancel_answers.push_back(Err{LiveError::http(200, "busy")});
  EXPECT_FALSE(v.cancel(OrderId(ack_id(l))));
  EXPECT_TRUE(v.core.limit("A"));  // still tracked
  // This retry works only because the refused cancel left the limit tracked.
  EXPECT_TRUE(v.cancel(OrderId(ack_id(l))));
  EXPECT_FALSE(v.core.limit("A"));
}

TEST(LiveAccount, RulingCancelProtectiveTriesBothLegsAndForgetsOnlyWhatWasCancelled) {
  RecordingVenue v;
  v.held_units["A"] = 2;
  ASSERT_TRUE(v.set_stop(A, 95, Size::units(2)));          // v1
  ASSERT_TRUE(v.set_take_profit(A, 110, Size::units(2)));  // v2
  // One scripted refusal, so the stop's cancel fails and the take-profit's succeeds. Stopping at
  // the first failure would leave the second leg resting.
  v.cancel_answers.push_back(Err{LiveError::http(200, "busy")});
  v.take_calls();
  EXPECT_EQ(v.cancel_protective(A).error(), WalletError::VenueFailure);
  EXPECT_EQ(v.take_calls(), (V{"cancel A v1 protective", "cancel A v2 protective"}));
  ASSERT_TRUE(v.core.bracket("A"));
  EXPECT_TRUE(v.core.bracket("A")->stop);
  EXPECT_FALSE(v.core.bracket("A")->take_profit);
  EXPECT_TRUE(v.cancel_protective(A));
  // With both legs gone the whole entry is removed, not just emptied.
  EXPECT_FALSE(v.core.bracket("A"));
}

TEST(LiveAccount, RulingCancelLimitKeepsALimitTheVenueDidNotCancel) {
  RecordingVenue v;
  ASSERT_TRUE(v.set_limit(A, Side::Buy, Size::units(1), 90));
  // A reset connection does not tell whether the cancel arrived, so the limit stays tracked and
  // can be cancelled again.
  v.cancel_answers.push_back(Err{LiveError::network("reset")});
  EXPECT_FALSE(v.cancel_limit(A));
  EXPECT_TRUE(v.core.limit("A"));
  EXPECT_TRUE(v.cancel_limit(A));
  EXPECT_TRUE(v.cancel_limit(A));  // none: success, nothing sent
}

TEST(LiveAccount, SettleAndFlatten) {
  RecordingVenue v;
  // B's 1e-9 counts as flat, so it gets neither a grid request nor an order. The short in C is
  // closed with a buy.
  v.held_units = {{"A", 2}, {"B", 1e-9}, {"C", -1}};
  ASSERT_TRUE(v.ensure_cursor("A"));
  ASSERT_TRUE(v.ensure_cursor("C"));
  v.take_calls();
  v.flatten();
  // The run ends with a fill poll for each symbol traded, after both closing orders are out.
  EXPECT_EQ(v.take_calls(),
            (V{"grid A", "market A sell 2", "fills A", "grid C", "fills C", "market C buy 1", "fills A", "fills C"}));
  EXPECT_EQ(v.deployment(), 1.0);
  EXPECT_EQ(v.adjust_funds(1).error(), WalletError::Unsupported);
}

TEST(LiveAccount, RulingUnclearPlacementIsLookedUp) {
  RecordingVenue v;
  // Found: recorded as placed.
  v.place_answers.push_back(Err{LiveError::network("Timeout was reached")});
  v.lookup_answers.push_back(std::optional<std::string>("v77"));
  auto r = v.set_limit(A, Side::Buy, Size::units(1), 90);
  // An error in placing does not prove that the order was not placed. The look-up finds it, so the
  // request succeeds and the limit is tracked under "v77".
  ASSERT_TRUE(r);
  EXPECT_EQ(v.core.limit("A")->venue_id, "v77");
  // Absent: a failure.
  v.place_answers.push_back(Err{LiveError::http(502, "bad gateway")});
  // No look-up answer is scripted, so the venue reports no such order. That settles the matter,
  // and nothing stays unresolved.
  EXPECT_FALSE(v.set_position(Units{A, 1}));
  EXPECT_TRUE(v.core.unresolved.empty());
  // The look-up failing too: unresolved, listed, refused; no second market order meanwhile.
  v.place_answers.push_back(Err{LiveError::decode("truncated")});
  v.lookup_answers.push_back(Err{LiveError::network("down")});
  EXPECT_FALSE(v.set_position(Units{A, 1}));
  ASSERT_EQ(v.core.unresolved.size(), 1u);
  const auto texts = error_texts(v.core);
  // The note about the unresolved order is logged first, then the placement error that led to it.
  EXPECT_NE(texts[texts.size() - 2].find("is unresolved"), std::string::npos);
  EXPECT_EQ(texts.back(), "decode error: truncated");
  v.lookup_answers.push_back(Err{LiveError::network("down")});
  v.take_calls();
  // The open order is looked up again before anything is sent. As it may have been placed, a
  // second market order could double the position.
  EXPECT_FALSE(v.set_position(Units{A, 1}));
  EXPECT_EQ(v.take_calls(), V{"lookup A"});  // no market order sent
  // The next update finds it.
  v.lookup_answers.push_back(std::optional<std::string>("v90"));
  v.update(A, bar(100));
  EXPECT_TRUE(v.core.unresolved.empty());
  // The order found late is registered under its venue id, so its fills can be matched to the
  // wallet's own order.
  EXPECT_TRUE(v.core.registry.local_for("v90").has_value());
}

}  // namespace
}  // namespace kavora::testing
