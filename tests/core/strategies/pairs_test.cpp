// The pairs strategy: its direction table, the one-leg ruling and its state.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "node_fixtures.hpp"
#include "recording_wallet.hpp"
#include "strategies/pairs.hpp"

namespace kavora::strategies {
namespace {

using testing::bar_of;
using testing::fill;
using testing::px;
using wallet::Side;
using Calls = std::vector<std::string>;

// The defaults describe a flat pair with no signals and no levels, so a case states only what it
// changes. The sign of `left` and `right` is the side held.
struct Script {
  double left = 0, right = 0;  // shadow units before the bar
  bool long_enter = false, long_exit = false, short_enter = false, short_exit = false, rebalance = false;
  std::optional<double> long_stop{}, long_target{}, short_stop{}, short_target{};
  double sizing = 1.0;
  bool right_priced = true;  // without it the spread has no value
  double spread = 1.5;       // close(L) - close(R)
  HoldList forced{};
};

// The order matters: the fills come first so that the legs are open before the bar, the bar then
// gives the spread its value, and only after that can trade() decide.
Calls run(const Script& s) {
  PairsStrategy p = PairsStrategy(Symbol("L"), Symbol("R"), 100.0)
                        .long_spread_on(constant_bool(s.long_enter), constant_bool(s.long_exit))
                        .short_spread_on(constant_bool(s.short_enter), constant_bool(s.short_exit))
                        .rebalance_on(constant_bool(s.rebalance))
                        .position_sizing(constant_real(s.sizing));
  // The builder methods are called on an rvalue, so the strategy is moved out and assigned back. A
  // level that is not set is never installed, which differs from a level of 0.
  if (s.long_stop) p = std::move(p).long_spread_stop_loss(constant_real(*s.long_stop));
  if (s.long_target) p = std::move(p).long_spread_take_profit(constant_real(*s.long_target));
  if (s.short_stop) p = std::move(p).short_spread_stop_loss(constant_real(*s.short_stop));
  if (s.short_target) p = std::move(p).short_spread_take_profit(constant_real(*s.short_target));
  // A fill takes a size and a side, so the sign picks the side and fabs gives the size.
  if (s.left != 0) p.on_fill(fill("L", s.left > 0 ? Side::Buy : Side::Sell, std::fabs(s.left), 10.0));
  if (s.right != 0) p.on_fill(fill("R", s.right > 0 ? Side::Buy : Side::Sell, std::fabs(s.right), 10.0));
  if (s.right_priced) {
    // With R fixed at 10, L is priced so that the difference of the closes is exactly the scripted
    // spread: 11.5 - 10 = 1.5.
    p.update(bar_of({{"L", px(10.0 + s.spread)}, {"R", px(10.0)}}));
  } else {
    p.update(bar_of({{"L", px(10.0 + s.spread)}, {"R", std::nullopt}}));
  }
  p.force_rebalance(s.forced);
  testing::RecordingWallet w;
  p.trade(w);
  return w.calls;
}

// The sizing is split evenly between the legs, so the default 1.0 gives 0.5 each, with the left
// leg sent first.
const Calls kLong = {"set L buy VF(0.5)", "set R sell VF(0.5)"};
const Calls kShort = {"set L sell VF(0.5)", "set R buy VF(0.5)"};
const Calls kClose = {"close L", "close R"};

// An exit or a hit level closes the pair before a reversal is considered. This is the opposite of
// the single-leg table, where an entry the other way beats the exit. The rebalance gate acts only
// on a pair that is already open.
TEST(Pairs, DirectionTable) {
  struct Case {
    const char* what;
    Script s;
    Calls want;
  };
  // Levels are compared with the spread, not with a leg's price, and equality counts as a hit. At
  // 1.5 a long spread stops at a level of 2.0 but not at 1.0, and takes profit at 1.5. For a short
  // spread the directions turn round: a stop at 1.0 is hit because the spread is above it.
  const Case cases[] = {
      {"flat, both enters: long spread", {.long_enter = true, .short_enter = true}, kLong},
      {"flat, short enter", {.short_enter = true}, kShort},
      {"flat, exits and levels ignored", {.long_exit = true, .rebalance = true, .long_stop = 5.0}, {}},
      {"long, stop hit at 1.5 <= 2.0", {.left = 1, .right = -1, .long_stop = 2.0}, kClose},
      {"long, stop not hit", {.left = 1, .right = -1, .long_stop = 1.0}, {}},
      {"long, take-profit hit", {.left = 1, .right = -1, .long_target = 1.5}, kClose},
      {"short, take-profit equal to the spread", {.left = -1, .right = 1, .short_target = 1.5}, kClose},
      {"short, stop at or below the spread", {.left = -1, .right = 1, .short_stop = 1.0}, kClose},
      {"long, short enter reverses", {.left = 1, .right = -1, .short_enter = true}, kShort},
      {"long, exit wins over the reversal", {.left = 1, .right = -1, .long_exit = true, .short_enter = true}, kClose},
      {"long, no spread: levels skipped, reversal runs",
       {.left = 1, .right = -1, .short_enter = true, .long_stop = 5.0, .right_priced = false},
       kShort},
      {"long, rebalance gate", {.left = 1, .right = -1, .rebalance = true}, kLong},
      {"sizing 0.8: each leg 0.4", {.long_enter = true, .sizing = 0.8}, {"set L buy VF(0.4)", "set R sell VF(0.4)"}},
      {"forced with [L]: only R",
       {.left = 1, .right = -1, .forced = std::vector<Symbol>{Symbol("L")}},
       {"set R sell VF(0.5)"}},
      {"forced with []: both", {.left = -1, .right = 1, .forced = std::vector<Symbol>{}}, kShort},
      // One leg open alone, or both legs on one side, are closed unless an enter fires.
      {"left alone: closed", {.left = 1, .long_exit = true}, {"close L"}},
      {"right alone short: closed", {.right = -1, .rebalance = true}, {"close R"}},
      {"both long: both closed", {.left = 1, .right = 1}, kClose},
      {"left alone, long enter re-sends both", {.left = 1, .long_enter = true}, kLong},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.s), c.want) << c.what;
}

TEST(Pairs, UpdateMarksTheLegsThatHaveACandle) {
  PairsStrategy p(Symbol("L"), Symbol("R"), 100.0);
  p.on_fill(fill("L", Side::Buy, 2.0, 10.0));
  p.on_fill(fill("R", Side::Sell, 1.0, 20.0));
  p.on_fill(fill("X", Side::Buy, 5.0, 1.0));  // ignored
  p.update(bar_of({{"R", px(21.0)}, {"L", px(11.0)}}));
  // Buying 2 L at 10 costs 20 and selling 1 R at 20 brings 20, so cash is back at 100. At the new
  // closes L is worth 22 and R owes 21, which gives 101. R stands before L on the bar, so entries
  // are matched by symbol and not by position.
  EXPECT_EQ(p.book().state().equity, 100.0 - 20.0 + 20.0 + 22.0 - 21.0);
  p.update(bar_of({{"X", px(1.0)}}));  // no leg: the book is not touched
  EXPECT_EQ(p.book().state().equity, 101.0);
  // Both bars count, including the one that carries neither leg.
  EXPECT_EQ(p.bars_seen(), 2u);
  EXPECT_EQ(testing::stop_message([] { PairsStrategy q(Symbol("L"), Symbol("R"), 0.0); }),
            "initial_equity must be strictly positive");
}

TEST(Pairs, StateDocument) {
  PairsStrategy p = PairsStrategy(Symbol("L"), Symbol("R"), 100.0).long_spread_stop_loss(constant_real(1.0));
  p.on_fill(fill("L", Side::Buy, 1.0, 10.0));
  p.update(bar_of({{"L", px(11.0)}, {"R", px(9.0)}}));
  Json saved = p.state_document();
  std::vector<std::string> keys;
  for (const auto& [k, v] : saved.items()) keys.push_back(k);
  // All four levels have a key although only the long stop is set, unlike the multi-asset
  // document, which held a key only for the level in use.
  EXPECT_EQ(keys, (std::vector<std::string>{"bars_seen", "book", "left_position", "long_enter", "long_exit",
                                            "long_stop", "long_target", "rebalance", "right_position", "short_enter",
                                            "short_exit", "short_stop", "short_target", "sizing", "spread"}));
  // The receiving strategy is built with the same stop before it loads, since the document carries
  // the state of the chains and not the recipe for building them.
  DynPairsStrategy q(PairsStrategy(Symbol("L"), Symbol("R"), 100.0).long_spread_stop_loss(constant_real(1.0)));
  ASSERT_TRUE(q.load_state(saved).ok());
  EXPECT_EQ(json::compact(q.save_state()), json::compact(saved));
  EXPECT_EQ(q.load_state(Json(7)).error(), "pairs: expected a state object, got 7");
  // Each bad document is a copy of the good one with a single field broken, so the error must come
  // from that field. Its text starts with the field's path.
  Json bad = saved;
  bad["right_position"] = Json::object();
  EXPECT_EQ(q.load_state(bad).error(), "right_position > position: missing field `size`");
  bad = saved;
  bad["bars_seen"] = -1;
  // Only the 11 characters of the prefix "bars_seen: " are compared; the wording after it is left
  // open.
  EXPECT_EQ(q.load_state(bad).error().substr(0, 11), "bars_seen: ");
}

}  // namespace
}  // namespace kavora::strategies
