// The basket strategy: discovery, the side balancing and the orders of a
// rebalance, forced rebalances, universes, and the state document.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>

#include "fixtures.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/pick.hpp"
#include "node_fixtures.hpp"
#include "recording_wallet.hpp"
#include "strategies/basket.hpp"

namespace kavora::strategies {
namespace {

using testing::bar_of;
using testing::fill;
using testing::px;
using wallet::Side;
using Calls = std::vector<std::string>;

// A basket whose scores and sizes come from boards, with call counts per
// symbol of its score factory.
struct DialledBasket {
  testing::Board<double> score = testing::board<double>(), size = testing::board<double>();
  std::shared_ptr<std::map<std::string, int>> made = std::make_shared<std::map<std::string, int>>();

  BasketStrategy basket(DynSelection rule, bool levels = false) const {
    auto b = BasketStrategy::with_initial_equity(100.0)
                 .scored_by([s = score, made = made](const Symbol& sym) {
                   ++(*made)[sym.text()];
                   return testing::dial(s, sym);
                 })
                 .sized_by([z = size](const Symbol& sym) { return testing::dial(z, sym); });
    if (levels) {
      // Levels at fixed offsets from 100, so the calls show which side sent them.
      const auto at = [](double x) { return [x](const Symbol&, const shadow::Position&) { return constant_real(x); }; };
      b = std::move(b).long_stop_loss(at(90)).long_take_profit(at(120)).short_stop_loss(at(110)).short_take_profit(
          at(80));
    }
    b.set_selection(std::move(rule));
    return b;
  }
};

Snapshot abc_bar() { return bar_of({{"A", px(10)}, {"B", px(10)}, {"C", px(10)}}); }

double vf_of_call(const std::string& call) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(call, m, std::regex("VF\\(([^)]*)\\)"))) << call;
  return std::stod(m[1]);
}

TEST(Basket, DefaultsSendNothing) {
  auto b = BasketStrategy::with_initial_equity(100.0);
  EXPECT_TRUE(b.is_ready());
  testing::RecordingWallet w;
  for (int i = 0; i < 3; ++i) {
    b.update(abc_bar());
    EXPECT_TRUE(b.is_ready());
    b.trade(w);
  }
  EXPECT_TRUE(w.calls.empty());
  EXPECT_EQ(b.known_symbols().size(), 3u);
  EXPECT_EQ(b.scores().size(), 3u);  // scored 0.0, but the default rule picks nothing
  EXPECT_TRUE(b.save_state().is_null());
  EXPECT_TRUE(b.load_state(Json(5)).ok());
  for (double bad : {0.0, -1.0, testing::kNaN})
    EXPECT_EQ(testing::stop_message([&] { BasketStrategy::with_initial_equity(bad); }),
              "initial_equity must be strictly positive");
}

TEST(Basket, SidesBalanceToTheSmallerGross) {
  DialledBasket d;
  *d.score = {{"A", 3.0}, {"B", 2.0}, {"C", 1.0}};
  *d.size = {{"A", 0.4}, {"B", 0.2}, {"C", 0.3}};
  struct Case {
    const char* what;
    DynSelection rule;
    bool balance;
    Calls calls;  // symbol and side of each set, in order
    std::vector<double> weights;
  };
  const std::vector<Case> cases = {
      {"balanced", TopBottom(Everything(), 2, 1), true, {"set A buy", "set B buy", "set C sell"}, {0.2, 0.1, 0.3}},
      {"unbalanced", TopBottom(Everything(), 2, 1), false, {"set A buy", "set B buy", "set C sell"}, {0.4, 0.2, 0.3}},
      {"longs only", TopBottom(Everything(), 2, 0), true, {"set A buy", "set B buy"}, {0.4, 0.2}},
      {"short side larger",
       TopBottom(Everything(), 1, 2),
       true,
       {"set A buy", "set B sell", "set C sell"},
       {0.4, 0.16, 0.24}},
  };
  for (const Case& c : cases) {
    auto b = d.basket(c.rule);
    b.set_balance_sides(c.balance);
    b.update(abc_bar());
    testing::RecordingWallet w;
    b.trade(w);
    ASSERT_EQ(w.calls.size(), 2 * c.calls.size()) << c.what;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(w.calls[2 * i].substr(0, c.calls[i].size()), c.calls[i]) << c.what;
      EXPECT_NEAR(vf_of_call(w.calls[2 * i]), c.weights[i], 1e-15) << c.what << ": " << w.calls[2 * i];
      EXPECT_EQ(w.calls[2 * i + 1], "cancel_protective " + c.calls[i].substr(4, 1)) << c.what;
    }
  }
  // A non-positive side is not scaled.
  *d.size = {{"A", 0.4}, {"B", 0.2}, {"C", -0.3}};
  auto b = d.basket(TopBottom(Everything(), 2, 1));
  b.update(abc_bar());
  testing::RecordingWallet w;
  b.trade(w);
  EXPECT_EQ(w.calls, (Calls{"set A buy VF(0.4)", "cancel_protective A", "set B buy VF(0.2)", "cancel_protective B",
                            "set C sell VF(-0.3)", "cancel_protective C"}));
}

TEST(Basket, OrdersFollowHeldPositions) {
  DialledBasket d;
  *d.score = {{"A", 3.0}, {"B", 2.0}, {"C", 1.0}, {"D", 0.0}};
  *d.size = {{"A", 0.1}, {"B", 0.1}, {"C", 0.1}};  // D has a score but no size
  // The picks the test plans: long names, then short names.
  auto plan = std::make_shared<std::pair<std::vector<std::string>, std::vector<std::string>>>();
  auto b = d.basket(DynSelection::from_function([plan](const ScoreMap&) {
                      Sides out;
                      for (const auto& n : plan->first) out.longs.insert(Symbol(n));
                      for (const auto& n : plan->second) out.shorts.insert(Symbol(n));
                      return out;
                    }),
                    /*levels=*/true);
  b.set_balance_sides(false);
  b.on_fill(fill("A", Side::Buy, 1.0, 10.0));  // unknown yet: only the book sees it
  b.update(bar_of({{"A", px(10)}, {"B", px(10)}, {"C", px(10)}, {"D", px(10)}, {"E", px(10)}}));
  ASSERT_TRUE(b.position(Symbol("A")));
  EXPECT_EQ(b.position(Symbol("A"))->size(), 0.0);
  b.on_fill(fill("A", Side::Buy, 1.0, 10.0));   // A long, picked long: levels only
  b.on_fill(fill("B", Side::Sell, 1.0, 10.0));  // B short, not picked: closed
  b.on_fill(fill("C", Side::Buy, 1.0, 10.0));   // C long, picked short: flipped
  b.on_fill(fill("D", Side::Buy, 1.0, 10.0));   // D long, picked short without a size: left alone
  b.on_fill(fill("E", Side::Buy, 1e-9, 10.0));  // E within 1e-8 of flat, not picked: nothing
  *plan = {{"A"}, {"C", "D"}};
  b.update(bar_of({{"A", px(10)}}));
  testing::RecordingWallet w;
  b.trade(w);
  EXPECT_EQ(w.calls,
            (Calls{"set_stop A 90 PF(1)", "set_take_profit A 120 PF(1)", "close B", "cancel_protective B",
                   "set C sell VF(0.1)", "cancel_protective C", "set_stop C 110 PF(1)", "set_take_profit C 80 PF(1)"}));
  // A symbol on both sides is long; a pick the strategy does not know is passed over.
  *plan = {{"B", "Z"}, {"B"}};
  w.calls.clear();
  b.trade(w);
  EXPECT_EQ(w.calls,
            (Calls{"close A", "cancel_protective A", "set B buy VF(0.1)", "cancel_protective B", "set_stop B 90 PF(1)",
                   "set_take_profit B 120 PF(1)", "close C", "cancel_protective C", "close D", "cancel_protective D"}));
}

TEST(Basket, ForcedRebalanceHoldList) {
  DialledBasket d;
  *d.score = {{"A", 3.0}, {"B", 2.0}};
  *d.size = {{"A", 0.1}, {"B", 0.1}};
  for (const bool gate : {false, true}) {
    auto b = d.basket(TopBottom(Everything(), 2, 0)).rebalance_on(constant_bool(gate));
    b.update(bar_of({{"A", px(10)}, {"B", px(10)}}));
    testing::RecordingWallet w;
    b.trade(w);
    EXPECT_EQ(w.calls.size(), gate ? 4u : 0u);  // closed and unarmed: no call at all
    w.calls.clear();
    b.force_rebalance(std::vector<Symbol>{Symbol("A")});
    b.trade(w);
    if (gate) {
      EXPECT_EQ(w.calls.size(), 4u);  // the gate fired: A trades too
    } else {
      EXPECT_EQ(w.calls, (Calls{"set B buy VF(0.1)", "cancel_protective B"}));
    }
    w.calls.clear();
    b.force_rebalance(std::vector<Symbol>{});
    b.trade(w);
    EXPECT_EQ(w.calls.size(), 4u);
    w.calls.clear();
    b.force_rebalance(std::nullopt);
    b.trade(w);
    EXPECT_EQ(w.calls.size(), gate ? 4u : 0u);
  }
}

TEST(Basket, UniversesAndDiscovery) {
  DialledBasket d;
  *d.score = {{"A", 1.0}, {"B", 2.0}};
  *d.size = {{"A", 0.1}, {"B", 0.1}};
  auto strict = d.basket(Everything()).all_of({"A", "B"});
  EXPECT_FALSE(strict.is_ready());
  (*d.size).erase("B");
  strict.update(bar_of({{"A", px(10)}, {"B", px(10)}, {"C", px(10)}}));
  EXPECT_FALSE(strict.is_ready());  // B has a score but no size
  (*d.size)["B"] = 0.1;
  strict.update(bar_of({{"A", px(10)}, {"B", px(10)}}));
  EXPECT_TRUE(strict.is_ready());
  EXPECT_EQ(strict.known_symbols(), (std::vector<Symbol>{Symbol("A"), Symbol("B")}));
  // C is outside the universe: no chains, but its candle reached the book.
  EXPECT_TRUE(strict.book().state().legs.contains(Symbol("C")));
  EXPECT_EQ(testing::stop_message([&] {
              strict.update(bar_of({{"A", px(10)}}));
            }),
            "BasketStrategy: the installed strict universe requires every listed symbol to be present in every "
            "snapshot, but bar 2 carries no \"B\". Either fix the data feed or install a lax universe "
            "(`any_of` / `Floating`) if silent skipping is what you want.");
  EXPECT_NE(testing::stop_message([&] { strict.update(Snapshot()); }), "");

  auto lax = d.basket(Everything()).any_of({"A", "B"});
  lax.update(bar_of({{"A", px(10)}, {"B", px(10)}}));
  (*d.score)["B"] = std::nullopt;  // B's chain is fed on the bar without B and decides its score
  lax.update(bar_of({{"A", px(10)}, {"C", px(10)}}));
  EXPECT_TRUE(lax.is_ready());
  EXPECT_FALSE(lax.scores().contains(Symbol("B")));
  EXPECT_TRUE(lax.sizes().contains(Symbol("B")));
  EXPECT_FALSE(lax.position(Symbol("C")));

  // Discovered once per symbol, even when named twice or without a candle;
  // a bar without candles leaves the positions and the book alone.
  d.made->clear();
  auto f = d.basket(Everything());
  f.on_fill(fill("A", Side::Buy, 1.0, 10.0));
  f.update(bar_of({{"A", std::nullopt}, {"A", std::nullopt}, {"B", std::nullopt}}));
  f.on_fill(fill("A", Side::Buy, 1.0, 10.0));
  const shadow::BookState before = f.book().state();
  f.update(bar_of({{"A", std::nullopt}, {"", px(5)}}));
  EXPECT_EQ(f.book().state(), before);
  EXPECT_EQ(f.position(Symbol("A"))->state().peak, std::nullopt);
  f.update(bar_of({{"B", px(10)}, {"A", px(12)}, {"A", px(11)}}));
  EXPECT_EQ(*d.made, (std::map<std::string, int>{{"A", 1}, {"B", 1}}));
  EXPECT_EQ(f.position(Symbol("A"))->state().peak, 12.0);  // both candles reached the position
  f.reset();
  EXPECT_TRUE(f.known_symbols().empty());
  f.update(bar_of({{"A", px(10)}}));
  EXPECT_EQ((*d.made)["A"], 2);

  // A failing factory stops with its own message.
  auto bad = BasketStrategy::with_initial_equity(100.0).scored_by(
      [](const Symbol& s) -> RealChain { stop("score factory failed for " + s.text()); });
  EXPECT_EQ(testing::stop_message([&] { bad.update(bar_of({{"Z", px(1)}})); }), "score factory failed for Z");
}

RealChain sma2_basket(const Symbol& s) {
  return runtime::erase(indicators::Sma<Snapshot>(indicators::field_chain(indicators::CandleFieldId::Close,
                                                                          runtime::erase(indicators::Pick::matching(
                                                                              Selector::by_symbol(s)))),
                                                  2));
}

DynBasketStrategy sma_basket() {
  auto b = BasketStrategy::with_initial_equity(100.0)
               .scored_by(sma2_basket)
               .sized_by([](const Symbol&) { return constant_real(0.25); })
               .long_stop_loss([](const Symbol& s, const shadow::Position&) { return sma2_basket(s); })
               .any_of({"A", "B", "A\"\x01"});
  b.set_selection(TopBottom(Everything(), 1, 1));
  return DynBasketStrategy(std::move(b));
}

TEST(Basket, TheOrderOfABarsEntriesLeavesNoTrace) {
  // 40 symbols (enough for the bar's symbol index), some missing from a
  // bar: fed in one fixed order and in a new order every bar, two baskets
  // keep the same scores, sizes, book and state and send the same orders.
  BasketStrategy tidy = std::move(sma_basket().inner()), shuffled = std::move(sma_basket().inner());
  for (auto* b : {&tidy, &shuffled}) {
    b->set_universe(floating_universe());
    b->set_selection(TopBottom(Everything(), 4, 4));
  }
  std::mt19937 g(5);
  for (int bar = 0; bar < 30; ++bar) {
    std::vector<std::pair<Symbol, Candle>> entries;
    for (int k = 0; k < 40; ++k)
      if ((k * 7 + bar) % 11 != 0)
        entries.emplace_back(Symbol("S" + std::to_string(k)), px(50.0 + (k * 31 + bar * 17) % 23));
    Snapshot in_order, reordered;
    for (const auto& [sym, c] : entries) in_order.push(sym, std::nullopt, Atom::of_candle(c));
    std::shuffle(entries.begin(), entries.end(), g);
    for (const auto& [sym, c] : entries) reordered.push(sym, std::nullopt, Atom::of_candle(c));
    tidy.update(in_order);
    shuffled.update(reordered);
    testing::RecordingWallet w1, w2;
    tidy.trade(w1);
    shuffled.trade(w2);
    ASSERT_EQ(w1.calls, w2.calls) << bar;
    if (bar % 5 == 2) {
      const std::string name = "S" + std::to_string(bar);
      for (auto* b : {&tidy, &shuffled}) b->on_fill(fill(name.c_str(), Side::Buy, 1.0, 50.0));
    }
  }
  EXPECT_EQ(tidy.scores(), shuffled.scores());
  EXPECT_EQ(tidy.sizes(), shuffled.sizes());
  EXPECT_EQ(tidy.book().state(), shuffled.book().state());
  EXPECT_EQ(json::compact(tidy.state_document()), json::compact(shuffled.state_document()));
}

TEST(Basket, StateDocument) {
  auto s = sma_basket();
  const Symbol odd("A\"\x01");
  s.update(bar_of({{"A", px(10)}, {"B", px(20)}, {odd.text(), px(30)}, {"Q", px(1)}}));
  s.update(bar_of({{"A", px(12)}, {"B", px(18)}, {odd.text(), px(30)}}));
  s.on_fill(fill("A", Side::Buy, 2.0, 12.0));
  const Json saved = s.save_state();
  ASSERT_TRUE(saved.is_object());
  std::vector<std::string> keys, sym_keys;
  for (const auto& [k, v] : saved.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"book", "rebalance", "symbols"}));
  for (const auto& [k, v] : saved["symbols"]["A"].items()) sym_keys.push_back(k);
  EXPECT_EQ(sym_keys, (std::vector<std::string>{"long_stop", "position", "score", "size"}));
  EXPECT_EQ(saved["symbols"].size(), 3u);

  auto fresh = sma_basket();
  ASSERT_TRUE(fresh.load_state(saved).ok());
  EXPECT_EQ(json::compact(fresh.save_state()), json::compact(saved));
  EXPECT_EQ(fresh.inner().scores(), s.inner().scores());
  EXPECT_EQ(fresh.inner().sizes(), s.inner().sizes());
  const Snapshot next = bar_of({{"A", px(14)}, {"B", px(17)}, {odd.text(), px(29)}});
  s.update(next);
  fresh.update(next);
  testing::RecordingWallet w1, w2;
  s.trade(w1);
  fresh.trade(w2);
  EXPECT_EQ(w1.calls, w2.calls);
  EXPECT_FALSE(w1.calls.empty());
  EXPECT_TRUE(fresh.load_state(Json::object()).ok());

  // A member for a symbol outside the universe is skipped, not discovered.
  auto skip = sma_basket();
  ASSERT_TRUE(skip.load_state(testing::js(R"({"symbols": {"Q": 3}})")).ok());
  EXPECT_TRUE(skip.inner().known_symbols().empty());

  struct Case {
    const char* doc;
    std::string message;
  };
  const std::string sma_refusal = [] {
    auto r = sma2_basket(Symbol("A")).load_state(Json(7));
    return r.ok() ? std::string() : r.error();
  }();
  const std::vector<Case> cases = {
      {"5", "basket: expected a state object, got 5"},
      {"[]", "basket: expected a state object, got []"},
      {R"({"symbols": 3})", "symbols: invalid type: integer `3`, expected a map"},
      {R"({"symbols": {"A": 3}})", "symbols[\"A\"]: expected an object, got 3"},
      {R"({"symbols": {"A\"\u0001": [1]}})", "symbols[\"A\\\"\\u0001\"]: expected an object, got [1]"},
      {R"({"symbols": {"B": {"score": 7}}})", "symbols[\"B\"] > score > " + sma_refusal},
      {R"({"symbols": {"B": {"long_stop": 7}}})", "symbols[\"B\"] > long_stop > " + sma_refusal},
      {R"({"symbols": {"B": {"position": 7}}})", ""},
      {R"({"book": 7})", ""},
  };
  for (const Case& c : cases) {
    auto t = sma_basket();
    auto r = t.load_state(testing::js(c.doc));
    ASSERT_FALSE(r.ok()) << c.doc;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error(), c.message) << c.doc;
    } else {
      EXPECT_TRUE(r.error().starts_with("symbols[\"B\"] > position > ") || r.error().starts_with("book > "))
          << r.error();
    }
  }
  // The name is known after its entry was refused (it was discovered first).
  auto t = sma_basket();
  (void)t.load_state(testing::js(R"({"symbols": {"A": 3}})"));
  EXPECT_EQ(t.inner().known_symbols(), (std::vector<Symbol>{Symbol("A")}));
}

}  // namespace
}  // namespace kavora::strategies
