// The strategy engine: relabelling, fills at a later step, the bar return
// rule and its state.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "strategies/single_asset.hpp"

namespace kavora::trailing {
namespace {

using testing::at;
using testing::held;

struct Seen {
  std::vector<double> equity, returns;
};
Seen run(Engine& e, std::initializer_list<double> prices, const char* symbol = "") {
  Seen s;
  for (double p : prices) {
    const EngineStep st = e.step(at(p, symbol));
    s.equity.push_back(st.equity);
    s.returns.push_back(st.bar_return);
  }
  return s;
}

TEST(StrategyEngine, FillsAtALaterStepAndMarksTheCurve) {
  // Unnamed entries reach the strategy under its own symbol; the market
  // order of the first step fills at the second bar's open.
  auto e = make_engine(held("A"), Symbol("A"));
  const Seen s = run(*e, {10.0, 10.0, 12.0, 9.0, 11.0});
  EXPECT_EQ(s.equity, (std::vector<double>{1000.0, 1000.0, 1200.0, 900.0, 1100.0}));
  EXPECT_EQ(s.returns, (std::vector<double>{0.0, 0.0, 0.2, -0.25, (1100.0 - 900.0) / 900.0}));

  // An entry naming another symbol keeps it: the strategy sees no bar of its own.
  auto other = make_engine(held("A"), Symbol("A"));
  EXPECT_EQ(run(*other, {10.0, 12.0}, "B").equity, (std::vector<double>{1000.0, 1000.0}));

  // Entries without candles advance nothing; the equity is re-marked.
  EXPECT_EQ(e->step(kavora::testing::bar_of({{"", std::nullopt}})).equity, 1100.0);
  e->reset();
  EXPECT_EQ(run(*e, {20.0, 20.0, 30.0}).equity, (std::vector<double>{1000.0, 1000.0, 1500.0}));
}

TEST(StrategyEngine, NeverReadyNeverTrades) {
  auto board = kavora::testing::board<double>();
  auto waits = strategies::SingleAssetStrategy::with_initial_equity(Symbol("A"), kEngineEquity)
                   .long_on(strategies::constant_bool(true), strategies::constant_bool(false))
                   .position_sizing(kavora::testing::dial(board, Symbol("A"), 1000000));
  auto e = make_engine(std::move(waits), Symbol("A"));
  const Seen s = run(*e, {10.0, 11.0, 12.0});
  EXPECT_EQ(s.equity, (std::vector<double>{1000.0, 1000.0, 1000.0}));
  EXPECT_EQ(s.returns, (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(StrategyEngine, BarReturnFloorAndRestore) {
  auto e = make_engine(held("A"), Symbol("A"));
  // A previous equity at or near zero, or NaN (also written as null), measures nothing.
  for (const Json& prev : {Json(0.0), Json(1e-17), Json(nullptr)}) {
    ASSERT_TRUE(e->restore_state(Json{{"prev_equity", prev}}));
    EXPECT_EQ(e->step(at(10.0)).bar_return, 0.0) << prev.dump();
  }
  ASSERT_TRUE(e->restore_state(Json::object()));
  ASSERT_TRUE(e->restore_state(Json{{"prev_equity", 250}}));
  EXPECT_EQ(e->step(at(10.0)).bar_return, 3.0);

  struct Bad {
    Json state;
    const char* message;
  };
  for (const Bad& b : std::initializer_list<Bad>{
           {Json(3), "engine: expected a state object, got 3"},
           {Json{{"prev_equity", "x"}}, "prev_equity: invalid type: string \"x\", expected f64"},
           {Json{{"prev_equity", true}}, "prev_equity: invalid type: boolean `true`, expected f64"},
           {Json{{"wallet", 1}}, nullptr},
       }) {
    auto st = e->restore_state(b.state);
    ASSERT_FALSE(st) << b.state.dump();
    if (b.message)
      EXPECT_EQ(st.error(), b.message);
    else
      EXPECT_EQ(st.error().rfind("wallet > ", 0), 0u) << st.error();
  }
}

TEST(StrategyEngine, StatesResumeTheRun) {
  // The Python-built strategy has no state document; the document-built one has.
  auto plain = make_engine(held("A"), Symbol("A"));
  EXPECT_TRUE(plain->save_state()["strategy"].is_null());
  EXPECT_TRUE(plain->restore_state(Json{{"strategy", "anything"}}));

  auto whole = make_engine(strategies::DynSingleStrategy(held("A")), Symbol("A"));
  auto first = make_engine(strategies::DynSingleStrategy(held("A")), Symbol("A"));
  run(*whole, {10.0, 10.0, 12.0});
  run(*first, {10.0, 10.0, 12.0});
  EXPECT_TRUE(whole->save_state()["strategy"].is_object());
  auto second = make_engine(strategies::DynSingleStrategy(held("A")), Symbol("A"));
  ASSERT_TRUE(second->restore_state(first->save_state()));
  const Seen a = run(*whole, {9.0, 11.0, 13.0});
  const Seen b = run(*second, {9.0, 11.0, 13.0});
  EXPECT_EQ(a.equity, b.equity);
  EXPECT_EQ(a.returns, b.returns);
  EXPECT_EQ(whole->save_state(), second->save_state());
}

}  // namespace
}  // namespace kavora::trailing
