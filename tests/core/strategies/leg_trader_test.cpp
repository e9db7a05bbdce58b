// The leg trader's decision table, the forced-rebalance slot and the warm-up count.
#include <gtest/gtest.h>

#include "recording_wallet.hpp"
#include "strategies/leg_trader.hpp"

namespace kavora::strategies {
namespace {

using Calls = std::vector<std::string>;
const Symbol A("A"), B("B");

// One case: the inputs of a single leg and the exact wallet calls it must produce, in order. An
// empty list means the leg must do nothing.
struct Row {
  const char* what;
  LegInputs in;
  Calls want;
};

// The size reaches the inputs only as the two side flags, so the table also pins the flat
// threshold: 5e-9 units set neither flag, -2e-8 set is_short.
LegInputs base(double size) {
  LegInputs in;
  // The inputs hold a pointer, so the symbol must outlive them; A has static storage.
  in.symbol = &A;
  in.sizing = 0.5;
  in.is_long = is_long_units(size);
  in.is_short = is_short_units(size);
  return in;
}
template <class F>
LegInputs with(double size, F&& f) {
  // The defaults are set before f runs, so a row can override them, as the last one does with a
  // sizing of -2.
  LegInputs in = base(size);
  f(in);
  return in;
}

// The rows fix the precedence. An entry against the held side beats an exit, an exit closes, and a
// rebalance re-sends the held side. A new direction or a close is followed by cancel_protective,
// whereas a rebalance sends its levels after the resize. Levels of the side not held are ignored.
TEST(TradeLeg, DecisionTable) {
  const Row rows[] = {
      {"flat, both entries",
       with(0, [](LegInputs& i) { i.long_enter = i.short_enter = true; }),
       {"set A buy VF(0.5)", "cancel_protective A"}},
      {"long, both entries",
       with(1, [](LegInputs& i) { i.long_enter = i.short_enter = true; }),
       {"set A sell VF(0.5)", "cancel_protective A"}},
      {"short, long entry reverses",
       with(-1, [](LegInputs& i) { i.long_enter = true; }),
       {"set A buy VF(0.5)", "cancel_protective A"}},
      {"long, short entry and long exit: reverse",
       with(1, [](LegInputs& i) { i.short_enter = i.long_exit = true; }),
       {"set A sell VF(0.5)", "cancel_protective A"}},
      {"long, long entry only", with(1, [](LegInputs& i) { i.long_enter = true; }), {}},
      {"long, both exits",
       with(1, [](LegInputs& i) { i.long_exit = i.short_exit = true; }),
       {"close A", "cancel_protective A"}},
      {"flat, long exit", with(0, [](LegInputs& i) { i.long_exit = true; }), {}},
      {"long, rebalance, stop only",
       with(1, [](LegInputs& i) { i.rebalance = true, i.long_stop = 95.0; }),
       {"set A buy VF(0.5)", "set_stop A 95 PF(1)"}},
      {"short, rebalance, both levels",
       with(-1,
            [](LegInputs& i) { i.rebalance = true, i.short_stop = 110.0, i.short_target = 80.0, i.long_stop = 1.0; }),
       {"set A sell VF(0.5)", "set_stop A 110 PF(1)", "set_take_profit A 80 PF(1)"}},
      {"flat, rebalance", with(0, [](LegInputs& i) { i.rebalance = true; }), {}},
      {"short, target only",
       with(-1, [](LegInputs& i) { i.short_target = 90.0, i.long_target = 1.0; }),
       {"set_take_profit A 90 PF(1)"}},
      {"long, legs trail",
       with(1, [](LegInputs& i) { i.long_stop = 95.0, i.long_target = 120.0; }),
       {"set_stop A 95 PF(1)", "set_take_profit A 120 PF(1)"}},
      {"5e-9 units is flat", with(5e-9, [](LegInputs& i) { i.long_exit = true, i.long_stop = 1.0; }), {}},
      {"-2e-8 units is short",
       with(-2e-8, [](LegInputs& i) { i.short_exit = true; }),
       {"close A", "cancel_protective A"}},
      {"levels and sizing pass unchecked",
       with(1, [](LegInputs& i) { i.rebalance = true, i.sizing = -2.0, i.long_stop = -1.0; }),
       {"set A buy VF(-2)", "set_stop A -1 PF(1)"}},
  };
  for (const auto& row : rows) {
    testing::RecordingWallet w;
    trade_leg(row.in, w);
    EXPECT_EQ(w.calls, row.want) << row.what;
  }
}

TEST(TradeLeg, ForcedHoldAndWarmUp) {
  // The slot has three settings: nullopt covers nothing, an empty list covers every symbol, and a
  // filled list covers the symbols it does not name. Arming again replaces the earlier setting.
  HoldList slot;
  EXPECT_FALSE(forced_covers(slot, A));
  arm_rebalance(slot, std::vector<Symbol>{});
  EXPECT_TRUE(forced_covers(slot, A));
  EXPECT_TRUE(forced_covers(slot, B));
  arm_rebalance(slot, std::vector<Symbol>{A});
  EXPECT_FALSE(forced_covers(slot, A));
  EXPECT_TRUE(forced_covers(slot, B));
  arm_rebalance(slot, std::nullopt);
  EXPECT_FALSE(forced_covers(slot, B));

  WarmUpCount w;
  int computed = 0;
  // The comma expression counts the call before it returns the value. The second get must return
  // the stored 3, not 9, and leave computed at 1 until forget() drops the value.
  EXPECT_EQ(w.get([&] { return ++computed, Count{3}; }), 3u);
  EXPECT_EQ(w.get([&] { return ++computed, Count{9}; }), 3u);
  EXPECT_EQ(computed, 1);
  w.forget();
  EXPECT_EQ(w.get([&] { return ++computed, Count{9}; }), 9u);
}

}  // namespace
}  // namespace kavora::strategies
