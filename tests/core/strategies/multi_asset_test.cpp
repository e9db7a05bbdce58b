// The multi-asset strategy: per-symbol states and warm-ups, discovery,
// candles, readiness, forced rebalances and the state document.
#include <gtest/gtest.h>

#include <map>

#include "fixtures.hpp"
#include "indicators/leaves/every.hpp"
#include "node_fixtures.hpp"
#include "recording_wallet.hpp"
#include "strategies/multi_asset.hpp"

namespace kavora::strategies {
namespace {

using testing::bar_of;
using testing::fill;
using testing::px;
using wallet::Side;
using Calls = std::vector<std::string>;

// Enter-long and sizing values from boards; the sizing chain reports
// `warm` stable bars; builds are counted per symbol.
struct DialledMulti {
  // The factories capture these handles, not the values behind them. A test can therefore change a
  // board after building the strategy, and the chains report the new value on the next update.
  testing::Board<bool> enter = testing::board<bool>(), exit = testing::board<bool>();
  testing::Board<double> sizing = testing::board<double>();
  // The map is shared so that builds made inside the strategy can be read from the test.
  std::shared_ptr<std::map<std::string, int>> made = std::make_shared<std::map<std::string, int>>();
  Count warm = 0;

  // `warm` is copied into the sizing factory here, so it must be set before this call; a later
  // change has no effect on the strategy returned.
  MultiAssetStrategy strategy() const {
    return MultiAssetStrategy::with_initial_equity(100.0)
        .long_on(
            [e = enter, made = made](const Symbol& s) {
              ++(*made)[s.text()];
              return testing::dial(e, s);
            },
            [x = exit](const Symbol& s) { return testing::dial(x, s); })
        .position_sizing([z = sizing, w = warm](const Symbol& s) { return testing::dial(z, s, w); });
  }
};

TEST(MultiAsset, DefaultsAndOneLegPerSymbol) {
  auto m = MultiAssetStrategy::with_initial_equity(100.0);
  EXPECT_TRUE(m.is_ready());  // Floating: ready before any symbol is known
  testing::RecordingWallet w;
  m.update(bar_of({{"A", px(10)}, {"B", px(10)}}));
  m.trade(w);
  EXPECT_TRUE(w.calls.empty());
  EXPECT_EQ(m.states().size(), 2u);
  // The plain strategy saves null and accepts any document, here a bare 5. The real state document
  // is tested through DynMultiAssetStrategy below.
  EXPECT_TRUE(m.save_state().is_null());
  EXPECT_TRUE(m.load_state(Json(5)).ok());
  // NaN compares false with every number, so a plain `<= 0` check would let it through; it has to
  // be refused as well.
  EXPECT_EQ(testing::stop_message([] { MultiAssetStrategy::with_initial_equity(testing::kNaN); }),
            "initial_equity must be strictly positive");

  DialledMulti d;
  *d.enter = {{"A", true}, {"B", false}};
  *d.exit = {{"B", true}};
  *d.sizing = {{"A", 0.25}, {"B", 0.5}};
  auto s = d.strategy();
  s.update(bar_of({{"A", px(10)}, {"B", px(10)}}));
  // The fill makes B long in the strategy's own books before it trades. So B's exit closes a
  // position, while A, still flat, opens one.
  s.on_fill(fill("B", Side::Buy, 1.0, 10.0));
  s.trade(w);
  EXPECT_EQ(w.calls, (Calls{"set A buy VF(0.25)", "cancel_protective A", "close B", "cancel_protective B"}));
  // Without a sizing value nothing is done for B, exit or not.
  (*d.sizing)["B"] = std::nullopt;
  s.update(bar_of({{"A", px(10)}, {"B", px(10)}}));
  w.calls.clear();
  s.trade(w);
  // A is bought a second time because the recording wallet sends no fill back: for the strategy A
  // is still flat and its entry still fires.
  EXPECT_EQ(w.calls, (Calls{"set A buy VF(0.25)", "cancel_protective A"}));
}

TEST(MultiAsset, WarmUpPerSymbol) {
  DialledMulti d;
  d.warm = 20;
  *d.enter = {{"A", true}, {"B", true}};
  *d.sizing = {{"A", 0.1}, {"B", 0.1}};
  auto s = d.strategy();
  testing::RecordingWallet w;
  for (int bar = 1; bar <= 25; ++bar) {
    // B shows up on bar 4, so it warms up three bars after A.
    if (bar < 4) {
      s.update(bar_of({{"A", px(10)}}));
    } else {
      s.update(bar_of({{"A", px(10)}, {"B", px(10)}}));
    }
    w.calls.clear();
    s.trade(w);
    Calls want;
    // A is present from bar 1 and has its 20 bars on bar 20. B starts on bar 4 and has them on bar
    // 23, since 23 - 4 + 1 = 20. One symbol warming up does not hold back the other.
    if (bar >= 20) want.insert(want.end(), {"set A buy VF(0.1)", "cancel_protective A"});
    if (bar >= 23) want.insert(want.end(), {"set B buy VF(0.1)", "cancel_protective B"});
    ASSERT_EQ(w.calls, want) << "bar " << bar;
  }
  EXPECT_EQ(s.states().at(Symbol("A")).warm_up, 20u);
  // Bars 4 to 25 make 22. The count goes on after the warm-up is reached.
  EXPECT_EQ(s.states().at(Symbol("B")).bars_seen, 22u);
  EXPECT_EQ(s.chain_bars(Bars::Stable), 20u);
}

TEST(MultiAsset, DiscoveryAndCandles) {
  DialledMulti d;
  auto s = d.strategy();
  // Named twice on its first bar: built once per entry, the later build kept.
  s.update(bar_of({{"A", std::nullopt}, {"A", px(10)}, {"B", std::nullopt}}));
  EXPECT_EQ(*d.made, (std::map<std::string, int>{{"A", 2}, {"B", 1}}));
  s.update(bar_of({{"A", px(10)}, {"A", px(10)}}));
  // A is already known, so naming it twice builds nothing more. The count below rises by one for
  // the bar, not by one for each entry.
  EXPECT_EQ((*d.made)["A"], 2);
  EXPECT_EQ(s.states().at(Symbol("A")).bars_seen, 2u);

  // The later candle of a symbol updates its position and marks the book.
  s.on_fill(fill("A", Side::Buy, 1.0, 10.0));
  s.update(bar_of({{"A", Candle{10, 20, 5, 19, 1}}, {"B", px(3)}, {"A", Candle{10, 15, 8, 11, 1}}}));
  // The first candle of A has a high of 20 and a low of 5. A peak of 15 and a trough of 8 show
  // that it was replaced, not merged with the later one.
  EXPECT_EQ(s.states().at(Symbol("A")).position.state().peak_running, 15.0);
  EXPECT_EQ(s.states().at(Symbol("A")).position.state().trough_running, 8.0);
  EXPECT_EQ(s.book().state().legs.at(Symbol("A")).prev_close, 11.0);
  // Buying 1 unit at 10 leaves 90 in cash, and the later close of 11 marks the unit: 90 + 11 =
  // 101.
  EXPECT_EQ(s.book().state().equity, 101.0);
  // A bar without candles feeds the chains but marks nothing.
  const shadow::BookState before = s.book().state();
  // The entry with the empty name does have a candle, yet it must leave the book unchanged too.
  s.update(bar_of({{"A", std::nullopt}, {"", px(50)}}));
  EXPECT_EQ(s.book().state(), before);
  EXPECT_EQ(s.states().at(Symbol("A")).bars_seen, 4u);

  s.reset();
  EXPECT_TRUE(s.states().empty());
  s.update(bar_of({{"A", px(10)}}));
  // reset() forgets the symbols, so the next bar runs the factories for A again and the build
  // count goes from 2 to 3.
  EXPECT_EQ((*d.made)["A"], 3);

  // A failing factory stops with its own message.
  auto bad = MultiAssetStrategy::with_initial_equity(100.0).position_sizing(
      [](const Symbol& s) -> RealChain { stop("sizing failed for " + s.text()); });
  EXPECT_EQ(testing::stop_message([&] { bad.update(bar_of({{"Z", px(1)}})); }), "sizing failed for Z");
}

TEST(MultiAsset, UniversesAndForcedRebalance) {
  DialledMulti d;
  d.warm = 2;
  *d.sizing = {{"A", 0.1}, {"B", 0.2}, {"C", 0.3}};
  auto strict = d.strategy();
  strict.set_universe(std::make_shared<const AllOf>(std::vector<Symbol>{Symbol("A"), Symbol("B")}));
  // Under a strict universe the strategy is ready only once each listed symbol is known and warm,
  // which takes two bars here. The floating default is ready at once.
  EXPECT_FALSE(strict.is_ready());
  strict.update(bar_of({{"A", px(10)}, {"B", px(10)}, {"C", px(10)}}));
  EXPECT_FALSE(strict.is_ready());  // known, not warm
  EXPECT_FALSE(strict.states().contains(Symbol("C")));
  EXPECT_TRUE(strict.book().state().legs.contains(Symbol("C")));  // its candle still marks the book
  strict.update(bar_of({{"A", px(10)}, {"B", px(10)}}));
  EXPECT_TRUE(strict.is_ready());
  // Bars are counted from 0, so this third update is reported as bar 2.
  EXPECT_EQ(testing::stop_message([&] {
              strict.update(bar_of({{"A", px(10)}}));
            }),
            "MultiAssetStrategy: the installed strict universe requires every listed symbol to be present in every "
            "snapshot, but bar 2 carries no \"B\". Either fix the data feed or install a lax universe "
            "(`any_of` / `Floating`) if silent skipping is what you want.");

  auto lax = d.strategy();
  lax.set_universe(std::make_shared<const AnyOf>(std::vector<Symbol>{Symbol("A"), Symbol("B")}));
  lax.update(bar_of({{"A", px(10)}, {"B", px(10)}}));
  lax.update(bar_of({{"A", px(10)}}));
  EXPECT_EQ(lax.states().at(Symbol("B")).bars_seen, 2u);  // fed on the bar that lacks it

  // Held long everywhere; the gate is closed, so only an armed rebalance resizes.
  for (const char* s : {"A", "B"}) lax.on_fill(fill(s, Side::Buy, 1.0, 10.0));
  testing::RecordingWallet w;
  lax.trade(w);
  EXPECT_TRUE(w.calls.empty());
  // The list names the symbols to leave alone, not those to resize: [A] resizes B only, an empty
  // list resizes both, and nullopt disarms the rebalance.
  lax.force_rebalance(std::vector<Symbol>{Symbol("A")});
  lax.trade(w);
  EXPECT_EQ(w.calls, (Calls{"set B buy VF(0.2)"}));
  w.calls.clear();
  lax.force_rebalance(std::vector<Symbol>{});
  lax.trade(w);
  EXPECT_EQ(w.calls, (Calls{"set A buy VF(0.1)", "set B buy VF(0.2)"}));
  w.calls.clear();
  lax.force_rebalance(std::nullopt);
  lax.trade(w);
  EXPECT_TRUE(w.calls.empty());
}

// The third symbol contains a quote and a newline to exercise escaping in keys and error paths.
// The entry chain counts bars, so it has state of its own to save and restore.
MultiAssetStrategy every_long_multi() {
  auto m = MultiAssetStrategy::with_initial_equity(100.0).long_on(
      [](const Symbol&) { return runtime::erase(indicators::Every<Snapshot>(2)); }, never_firing_exit());
  m.set_universe(std::make_shared<const AnyOf>(std::vector<Symbol>{Symbol("A"), Symbol("B"), Symbol("A\"\n")}));
  m.set_long_stop_factory([](const Symbol&, const shadow::Position& p) { return runtime::erase(p.entry()); });
  return m;
}

TEST(MultiAsset, StateDocument) {
  DynMultiAssetStrategy s(every_long_multi());
  // Q lies outside the universe and gets no state, which is why the document below has three
  // symbols and not four.
  s.update(bar_of({{"A", px(10)}, {"B", px(10)}, {"A\"\n", px(10)}, {"Q", px(10)}}));
  s.on_fill(fill("A", Side::Buy, 1.0, 10.0));
  s.update(bar_of({{"A", px(11)}}));
  const Json saved = s.save_state();
  std::vector<std::string> keys;
  for (const auto& [k, v] : saved["symbols"]["A"].items()) keys.push_back(k);
  // Of the four protective levels only long_stop has a key, as it is the only one with a factory.
  EXPECT_EQ(keys, (std::vector<std::string>{"bars_seen", "close_long", "close_short", "long", "long_stop", "position",
                                            "short", "sizing"}));
  EXPECT_EQ(saved["symbols"].size(), 3u);
  EXPECT_EQ(s.stable_bars(), 0u);

  DynMultiAssetStrategy fresh(every_long_multi());
  // `fresh` has seen no bar, so the load itself must create the states of the symbols named in the
  // document.
  ASSERT_TRUE(fresh.load_state(saved).ok());
  EXPECT_EQ(json::compact(fresh.save_state()), json::compact(saved));
  const Snapshot next = bar_of({{"A", px(12)}, {"B", px(9)}});
  s.update(next);
  fresh.update(next);
  testing::RecordingWallet w1, w2;
  s.trade(w1);
  fresh.trade(w2);
  EXPECT_EQ(w1.calls, w2.calls);
  // Two empty lists would also be equal, so the run must place at least one order for the
  // comparison to mean something.
  EXPECT_FALSE(w1.calls.empty());

  struct Case {
    std::string doc;
    std::string message;
  };
  // The reason is taken from the chain itself, so the case below pins only the path put in front
  // of it. An entry without "long" is refused as if it held null.
  const std::string null_refused = [] {
    auto r = runtime::erase(indicators::Every<Snapshot>(2)).load_state(Json(nullptr));
    return r.ok() ? std::string() : r.error();
  }();
  // A valid "long" state gets the load past that chain, so the cases built on it fail at bars_seen
  // and nowhere earlier.
  const std::string seen = R"("long": {"period": 2, "seen": 1, "last": false})";
  const std::vector<Case> cases = {
      {"5", "multi: expected a state object, got 5"},
      {R"({"symbols": []})", "symbols: invalid type: sequence, expected a map"},
      {R"({"symbols": {"A": 3}})", "symbols[\"A\"]: expected an object, got 3"},
      {R"({"symbols": {"A\"\n": true}})", "symbols[\"A\\\"\\n\"]: expected an object, got true"},
      {R"({"symbols": {"A": {}}})", "symbols[\"A\"] > long > " + null_refused},
      {R"({"symbols": {"A": {)" + seen + R"(, "bars_seen": 7.0}}})",
       "symbols[\"A\"] > bars_seen: " + json::to_u64(Json(7.0)).error()},
      {R"({"symbols": {"A": {)" + seen + R"(, "bars_seen": -1}}})",
       "symbols[\"A\"] > bars_seen: " + json::to_u64(Json(-1)).error()},
      {R"({"symbols": {"A": {)" + seen + R"(, "bars_seen": "7"}}})",
       "symbols[\"A\"] > bars_seen: " + json::to_u64(Json("7")).error()},
      {R"({"rebalance": 1, "symbols": {}})", ""},
  };
  for (const Case& c : cases) {
    // Each case loads into a new strategy, because even a refused document can leave symbols
    // behind.
    DynMultiAssetStrategy t(every_long_multi());
    auto r = t.load_state(testing::js(c.doc.c_str()));
    // An empty message marks a document that must load.
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.doc;  // the constant gate takes anything
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error(), c.message) << c.doc;
  }
  // A refused entry still leaves its symbol known; one outside the universe is skipped.
  DynMultiAssetStrategy t(every_long_multi());
  (void)t.load_state(testing::js(R"({"symbols": {"A": 3}})"));
  EXPECT_TRUE(t.inner().states().contains(Symbol("A")));
  ASSERT_TRUE(t.load_state(testing::js(R"({"symbols": {"Q": 3}})")).ok());
  EXPECT_FALSE(t.inner().states().contains(Symbol("Q")));
  // A missing bars_seen leaves the count as it is.
  ASSERT_TRUE(t.load_state(testing::js((R"({"symbols": {"B": {)" + seen + "}}}").c_str())).ok());
  EXPECT_EQ(t.inner().states().at(Symbol("B")).bars_seen, 0u);
  // Loading into a symbol that is already known overwrites its count, here from 0 to 9.
  ASSERT_TRUE(t.load_state(testing::js((R"({"symbols": {"B": {)" + seen + R"(, "bars_seen": 9}}})").c_str())).ok());
  EXPECT_EQ(t.inner().states().at(Symbol("B")).bars_seen, 9u);
}

}  // namespace
}  // namespace kavora::strategies
