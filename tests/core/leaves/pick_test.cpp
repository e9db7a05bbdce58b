#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/pick.hpp"
#include "node_harness.hpp"

namespace kavora::testing {
namespace {

using indicators::Pick;
using indicators::PickAny;

// The picked atom is the entry's atom: same candle, same time, the same
// shared overlay row.
bool same_atom(const std::optional<market::Atom>& got, const market::Atom* want) {
  if (!want) return !got.has_value();
  if (!got) return false;
  if (got->candle != want->candle || got->time != want->time) return false;
  if (got->overlays.has_value() != want->overlays.has_value()) return false;
  return !got->overlays || &got->overlays->values() == &want->overlays->values();
}

const market::Atom* entry(const snapshot::Snapshot& s, std::size_t i) { return &s.entries()[i].atom; }

std::string stop_message(Pick& p, const snapshot::Snapshot& s) {
  try {
    p.update(s);
  } catch (const Stop& e) {
    return e.message();
  }
  return "no stop";
}

TEST(Pick, TwoPriceableSeries) {
  const auto s = bar({{{"BTC", "1h"}, atom(candle(1, 2, 0, 1), 10)}, {{"ETH", "1h"}, atom(candle(5, 6, 4, 5), 10)}});
  auto btc = Pick::matching(sel("BTC"));
  EXPECT_TRUE(same_atom(btc.update(s), entry(s, 0)));
  auto eth4h = Pick::matching(sel("ETH", "4h"));
  EXPECT_FALSE(eth4h.update(s).has_value());
  Pick unrooted;
  EXPECT_EQ(stop_message(unrooted, s), snapshot::sole_atom_panic_message(2));
  PickAny any;
  EXPECT_TRUE(same_atom(any.update(s), entry(s, 0)));
  // The implied fallback never stops: with two priceable series it gives nothing.
  auto implied = Pick::from_root(sel("SOL"));
  EXPECT_FALSE(implied.update(s).has_value());
}

TEST(Pick, ImpliedFallbackCases) {
  struct Row {
    const char* what;
    snapshot::Snapshot bar;
    // Expected entry index per pick; -1 for nothing.
    int unrooted, matching_btc, implied_btc, any;
  };
  const std::vector<Row> rows = {
      {"one keyless entry with a candle", snapshot::Snapshot::of_atom(atom(candle(1, 2, 0, 1))), 0, -1, 0, 0},
      {"one keyless entry without a candle", snapshot::Snapshot::of_atom(time_atom(5)), -1, -1, -1, 0},
      {"another asset only", bar({{{"ETH", "1h"}, atom(candle(1, 2, 0, 1))}}), 0, -1, 0, 0},
      {"the asset alone", bar({{{"BTC", "1h"}, atom(candle(1, 2, 0, 1))}}), 0, 0, 0, 0},
      {"the asset alone as an overlay-only row", bar({{{"BTC", "funding"}, time_atom(1)}}), -1, 0, 0, 0},
      {"another asset alone as an overlay-only row", bar({{{"ETH", "funding"}, time_atom(1)}}), -1, -1, -1, 0},
      {"two other assets", bar({{{"ETH", "1h"}, atom(candle(1, 2, 0, 1))}, {{"SOL", "1h"}, atom(candle(1, 2, 0, 1))}}),
       -2, -1, -1, 0},
      {"the asset as an overlay-only row",
       bar({{{"BTC", "funding"}, time_atom(1)}, {{"ETH", "1h"}, atom(flat_candle(3))}}), 1, 0, 0, 0},
      {"another asset with an overlay-only row",
       bar({{{"SOL", "funding"}, time_atom(1)}, {{"ETH", "1h"}, atom(flat_candle(3))}}), 1, -1, 1, 0},
      {"empty bar", snapshot::Snapshot(), -1, -1, -1, -1},
  };
  for (const auto& r : rows) {
    auto at = [&](int i) { return i < 0 ? nullptr : entry(r.bar, static_cast<std::size_t>(i)); };
    Pick unrooted;
    if (r.unrooted == -2) {
      EXPECT_NE(stop_message(unrooted, r.bar), "no stop") << r.what;
    } else {
      EXPECT_TRUE(same_atom(unrooted.update(r.bar), at(r.unrooted))) << r.what;
    }
    auto matching = Pick::matching(sel("BTC"));
    EXPECT_TRUE(same_atom(matching.update(r.bar), at(r.matching_btc))) << r.what;
    auto implied = Pick::from_root(sel("BTC"));
    EXPECT_TRUE(same_atom(implied.update(r.bar), at(r.implied_btc))) << r.what;
    EXPECT_TRUE(implied.implied());
    EXPECT_FALSE(matching.implied());
    PickAny any;
    EXPECT_TRUE(same_atom(any.update(r.bar), at(r.any))) << r.what;
  }
}

TEST(Pick, AFundingRowIsPickedButHasNoClose) {
  const auto s = bar({{{"BTC", "funding"}, time_atom(1)}, {{"ETH", "1h"}, atom(flat_candle(3))}});
  indicators::Field<indicators::CloseField, Pick> close(Pick::matching(sel("BTC")));
  EXPECT_FALSE(close.update(s).has_value());
  // The pick finds the funding row: an atom without a candle.
  const market::Atom* found = close.source().peek(s);
  ASSERT_NE(found, nullptr);
  EXPECT_FALSE(found->candle.has_value());
  EXPECT_TRUE(Pick::matching(sel("BTC")).update(s).has_value());
}

TEST(Pick, ValueFollowsEveryBar) {
  auto p = Pick::matching(sel("BTC"));
  const auto hit = bar({{{"BTC", "1h"}, atom(flat_candle(1))}});
  const auto miss = bar({{{"ETH", "1h"}, atom(flat_candle(1))}});
  p.update(hit);
  EXPECT_TRUE(p.is_ready());
  EXPECT_TRUE(p.last()->shares_with(hit));  // the bar is kept, not copied
  p.update(miss);
  EXPECT_FALSE(p.value().has_value());
  EXPECT_FALSE(p.is_ready());
  EXPECT_TRUE(p.last()->shares_with(miss));

  p.update(hit);
  p.reset();
  EXPECT_FALSE(p.value().has_value());
  EXPECT_FALSE(p.last().has_value());
  EXPECT_EQ(p.selector(), sel("BTC"));
  EXPECT_TRUE(p.save_state().is_null());
  EXPECT_EQ(p.warm_up_bars(), 1u);
  EXPECT_EQ(p.unstable_bars(), 0u);
  EXPECT_EQ(p.stable_bars(), 1u);
  for (const char* doc : {"3", "null", "{}", "[1]", "\"x\""}) EXPECT_TRUE(p.load_state(parse_json(doc)).ok());

  PickAny any;
  any.update(hit);
  EXPECT_TRUE(any.is_ready());
  EXPECT_FALSE(any.update(snapshot::Snapshot()).has_value());  // an empty bar clears it
  EXPECT_FALSE(any.is_ready());
  any.update(hit);
  any.reset();
  EXPECT_FALSE(any.value().has_value());
  EXPECT_FALSE(any.last().has_value());
  EXPECT_TRUE(any.load_state(parse_json("2.5")).ok());
}

TEST(Pick, WideBarsUseTheIndexAndAgreeWithAScan) {
  snapshot::Snapshot s;
  for (int i = 0; i < 40; ++i)
    s.push(market::Symbol("S" + std::to_string(i % 20)), market::StreamId(i < 20 ? "1h" : "4h"), atom(flat_candle(i)));
  for (int i = 0; i < 20; ++i) {
    auto one_h = Pick::matching(sel("S" + std::to_string(i)));
    EXPECT_TRUE(same_atom(one_h.update(s), entry(s, static_cast<std::size_t>(i))));
    auto four_h = Pick::matching(sel("S" + std::to_string(i), "4h"));
    EXPECT_TRUE(same_atom(four_h.update(s), entry(s, static_cast<std::size_t>(i + 20))));
  }
  auto absent = Pick::from_root(sel("S99"));
  EXPECT_FALSE(absent.update(s).has_value());  // 40 priceable series: no fallback
}

TEST(Pick, Harness) {
  std::vector<snapshot::Snapshot> bars;
  for (int i = 0; i < 10; ++i) {
    if (i == 3) {
      bars.push_back(bar({{{"ETH", "1h"}, atom(flat_candle(i))}}));
    } else {
      bars.push_back(bar({{{"BTC", "1h"}, atom(flat_candle(i), i)}, {{"ETH", "1h"}, time_atom(i)}}));
    }
  }
  HarnessOptions gaps;
  gaps.check_first_value = false;
  check_node([] { return Pick::matching(sel("BTC")); }, bars, gaps);
  check_node([] { return Pick::from_root(sel("BTC")); }, bars);
  check_node([] { return Pick(); }, bars);
  check_node([] { return PickAny(); }, bars);

  // Batch and single updates give the same atoms and leave the same last bar.
  auto chain = runtime::erase(Pick::matching(sel("BTC")));
  std::vector<std::optional<market::Atom>> out(bars.size());
  chain.update_slice(bars, out);
  auto single = Pick::matching(sel("BTC"));
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const auto one = single.update(bars[i]);
    EXPECT_TRUE(same_atom(out[i], one ? entry(bars[i], 0) : nullptr)) << i;
  }
  EXPECT_TRUE(same_atom(chain.value(), entry(bars.back(), 0)));
}

}  // namespace
}  // namespace kavora::testing
