/*
 * Checks the Sar node, a trailing level that follows a trend and switches sides when price touches
 * it. The first candle is just stored, and the second fixes the direction and the starting level.
 * After that the node compares each candle with the level projected by the bar before, outputs
 * that level or, on a reversal, the finished trend's extreme, and projects the next one as level +
 * af * (ep - level), held outside the last two candles. The tests follow this state through its
 * accessors, through gaps and NaN prices, and through saving and loading.
 */
#include "runtime/state.hpp"
#include "indicators/trend/sar.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "node_harness.hpp"

namespace kavora::trend_test {
namespace {

using indicators::Sar;
using Opt = std::optional<double>;
using Outs = std::vector<Opt>;

// The Python instance: over the current bar of the atom it is fed.
Sar<Atom> atom_sar(double step = 0.02, double max = 0.2) {
  return Sar<Atom>(runtime::erase(indicators::CurrentBar<>()), step, max);
}

template <class In>
class SarRoots : public ::testing::Test {};
TYPED_TEST_SUITE(SarRoots, CandleRoots);

TYPED_TEST(SarRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto bars = candle_bars<In>(walk(120));
  testing::check_node([] { return Sar<In>(candle_source<In>(), 0.02, 0.2); }, bars);
  // A step equal to the maximum is the limit case in which the factor stays constant.
  testing::check_node([] { return Sar<In>(candle_source<In>(), 0.1, 0.1); }, bars);
}

TEST(Sar, HarnessOverTheCurrentBar) {
  std::vector<Atom> atoms;
  // The dereference relies on walk() giving a candle for each bar; with_gaps() is what takes some
  // away.
  for (const auto& c : walk(80)) atoms.push_back(Atom::of_candle(*c));
  testing::check_node([] { return atom_sar(); }, atoms);
  EXPECT_EQ(accounting_of(atom_sar()), (Accounting{2, 0, 2}));
  // The current-bar source contributes no state of its own, hence the null.
  EXPECT_EQ(atom_sar().save_state()["source"], js(R"({"source":null})"));
}

TYPED_TEST(SarRoots, TheSecondCandleFixesTheDirection) {
  using In = TypeParam;
  // The up move is the new high minus the old, the down move the old low minus the new. Short
  // needs a down move that is positive and larger than the up move. The inside bar has down -0.25
  // and up -0.5: larger, but not positive, so long. The level starts at the first candle's low for
  // a long and its high for a short, and ep is the second candle's own extreme, even where the
  // first reached further (9.5 against 10).
  struct Case {
    const char* what;
    std::optional<Candle> second;
    bool is_long;
    double out, ep, next;
  };
  // After a first candle (high 10, low 9).
  const Case cases[] = {
      {"equal moves open long", hl(11, 8), true, 9, 11, 9 + 0.02 * (11 - 9)},
      {"a larger positive down move opens short", hl(10, 8), false, 10, 8, 10 + 0.02 * (8 - 10)},
      {"an inside bar opens long", hl(9.5, 9.25), true, 9, 9.5, 9 + 0.02 * (9.5 - 9)},
      {"a larger down move that is not positive opens long", hl(8, 9.5), true, 9, 8, 9 + 0.02 * (8 - 9)},
  };
  for (const auto& c : cases) {
    Sar<In> s(candle_source<In>(), 0.02, 0.2);
    const auto bars = candle_bars<In>({hl(10, 9), c.second});
    EXPECT_EQ(s.update(bars[0]), std::nullopt) << c.what;
    EXPECT_FALSE(s.is_ready());
    // The output is the starting level itself; the projection made on the same candle is for the
    // next bar.
    EXPECT_EQ(s.update(bars[1]), c.out) << c.what;
    EXPECT_EQ(s.is_long(), c.is_long) << c.what;
    EXPECT_EQ(s.ep(), c.ep) << c.what;
    EXPECT_EQ(s.af(), 0.02) << c.what;
    EXPECT_EQ(s.next_sar(), c.next) << c.what;  // the first projection is not clamped
  }
}

TYPED_TEST(SarRoots, ATouchReverses) {
  using In = TypeParam;
  // Long after (10, 9), (11, 9.5): next SAR 9.04.
  Sar<In> s(candle_source<In>(), 0.02, 0.2);
  feed(s, candle_bars<In>({hl(10, 9), hl(11, 9.5)}));
  // The level is read back from the node so that the low below equals it to the last bit, which
  // tests the touch itself and not a crossing.
  const double level = s.next_sar();
  ASSERT_EQ(level, 9 + 0.02 * 2);
  // A low equal to the level reverses: the output is the finished trend's
  // extreme (11, the previous high), the new level is clamped above both highs.
  EXPECT_EQ(s.update(candle_bars<In>({hl(10.5, level)})[0]), 11.0);
  EXPECT_FALSE(s.is_long());
  EXPECT_EQ(s.ep(), level);
  EXPECT_EQ(s.af(), 0.02);
  // The projection is 11 + 0.02 * (9.04 - 11) = 10.9608, below the high 11, so it is raised to 11.
  EXPECT_EQ(s.next_sar(), 11.0);
  // Short: a high equal to the level reverses back; the output is the lowest
  // of the extreme and the two lows.
  EXPECT_EQ(s.update(candle_bars<In>({hl(11, 8.5)})[0]), 8.5);
  EXPECT_TRUE(s.is_long());
  EXPECT_EQ(s.ep(), 11.0);
  EXPECT_EQ(s.next_sar(), 8.5);  // 8.5 + 0.02 (11 - 8.5) = 8.55, lowered to the low 8.5
}

TYPED_TEST(SarRoots, AccelerationGrowsOnlyOnStrictlyNewExtremes) {
  using In = TypeParam;
  std::vector<std::optional<Candle>> up;
  // Highs and lows rise by 1 per candle, so each candle from the third on sets a new high and none
  // touches the level.
  for (int i = 0; i < 14; ++i) up.push_back(hl(10 + i, 9 + i));
  Sar<In> s(candle_source<In>(), 0.02, 0.2);
  std::vector<double> afs;
  for (const auto& b : candle_bars<In>(up)) {
    s.update(b);
    afs.push_back(s.af());
  }
  // The factor is still the step after two candles and then grows by 0.02 per new high. Repeated
  // addition leaves 0.19999999999999998 at the eleventh candle; the twelfth would exceed 0.2 and
  // is cut to it.
  const std::vector<double> want{
      0.02, 0.02, 0.04, 0.06, 0.08, 0.1, 0.12000000000000001, 0.14, 0.16, 0.18, 0.19999999999999998, 0.2, 0.2, 0.2};
  EXPECT_EQ(afs, want);
  EXPECT_TRUE(s.is_long());
  // An equal high is not a new extreme.
  Sar<In> t(candle_source<In>(), 0.02, 0.2);
  feed(t, candle_bars<In>({hl(10, 9), hl(11, 10), hl(12, 11), hl(12, 11.5)}));
  EXPECT_EQ(t.af(), 0.04);
  EXPECT_EQ(t.ep(), 12.0);

  // With max equal to step the factor never rises; with an infinite max it has no cap.
  Sar<In> flat(candle_source<In>(), 0.05, 0.05);
  Sar<In> open(candle_source<In>(), 0.05, kInf);
  for (const auto& b : candle_bars<In>(up)) {
    flat.update(b);
    open.update(b);
    EXPECT_EQ(flat.af(), 0.05);
  }
  // Twelve new highs add twelve steps to the first one: 13 * 0.05 = 0.65.
  EXPECT_GT(open.af(), 0.6);
  // JSON has no infinity, so the sealed state carries null for the cap.
  EXPECT_EQ(::kavora::runtime::state::sealed(open.save_state())["max"], Json(nullptr));
  Sar<In> open2(candle_source<In>(), 0.05, kInf);
  EXPECT_TRUE(open2.load_state(open.save_state()).ok());
}

TYPED_TEST(SarRoots, TheLevelStaysOutsideTheLastTwoCandles) {
  using In = TypeParam;
  const auto candles = walk(400, 5);
  Sar<In> s(candle_source<In>(), 0.02, 0.2);
  const auto bars = candle_bars<In>(candles);
  std::size_t reversals = 0;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    // Direction and extreme are read before the update because a reversal overwrites both.
    const bool was_long = s.is_long();
    const double ep_before = s.ep();
    const auto out = s.update(bars[i]);
    // The projection made on the second candle is not clamped, so the bounds hold from the third
    // on.
    if (i < 2) continue;
    const Candle& c = *candles[i];
    const Candle& p = *candles[i - 1];
    if (s.is_long()) {
      EXPECT_LE(s.next_sar(), c.low) << i;
      EXPECT_LE(s.next_sar(), p.low) << i;
    } else {
      EXPECT_GE(s.next_sar(), c.high) << i;
      EXPECT_GE(s.next_sar(), p.high) << i;
    }
    if (was_long && !s.is_long()) {
      ++reversals;
      EXPECT_GE(*out, ep_before) << i;
      EXPECT_GE(*out, c.high) << i;
      EXPECT_GE(*out, p.high) << i;
    }
  }
  // Shows that the walk reached the reversal checks above several times.
  EXPECT_GT(reversals, 3u);
}

template <class In>
class SarGaps : public ::testing::Test {};
TYPED_TEST_SUITE(SarGaps, GappyRoots);

TYPED_TEST(SarGaps, HarnessWithGaps) {
  using In = TypeParam;
  const auto bars = candle_bars<In>(with_gaps(walk(80)));
  testing::check_node([] { return Sar<In>(candle_source<In>(), 0.02, 0.2); }, bars, gap_options(true));
}

TYPED_TEST(SarGaps, ABarWithoutACandleChangesNothing) {
  using In = TypeParam;
  Sar<In> s(candle_source<In>(), 0.02, 0.2);
  const auto gap = candle_bars<In>({std::nullopt})[0];
  // Gaps are tried before the first candle, between the first and second, and after the first
  // output; none may count as a candle.
  EXPECT_EQ(s.update(gap), std::nullopt);
  feed(s, candle_bars<In>({hl(10, 9)}));
  EXPECT_EQ(s.update(gap), std::nullopt);
  EXPECT_EQ(s.update(candle_bars<In>({hl(11, 8)})[0]), 9.0);  // still the second candle
  Json before = s.save_state();
  EXPECT_EQ(s.update(gap), std::nullopt);
  EXPECT_EQ(s.value(), 9.0);
  EXPECT_TRUE(s.is_ready());
  Json after = s.save_state();
  before.erase("source");  // the probe counts the bar
  after.erase("source");
  EXPECT_EQ(after, before);
}

TEST(Sar, NaNComparisonsTakeTheElseBranch) {
  Sar<Candle> s(candle_source<Candle>(), 0.02, 0.2);
  s.update(*hl(10, 9));
  // up is NaN: down > up is false, so the trend opens long.
  EXPECT_EQ(s.update(*hl(kNaN, 8)), 9.0);
  EXPECT_TRUE(s.is_long());
  EXPECT_TRUE(std::isnan(s.next_sar()));
  // L <= NaN is false: no reversal; the NaN projection is clamped to the lows.
  const auto out = s.update(*hl(12, 10));
  EXPECT_TRUE(out && std::isnan(*out));
  EXPECT_TRUE(s.is_long());
  // The clamp has to let the lows win over a NaN projection. The lower of 8 and 10 is 8, which
  // gives the node a usable level again.
  EXPECT_EQ(s.next_sar(), 8.0);
  EXPECT_EQ(s.update(*hl(13, 11)), 8.0);
}

TEST(Sar, ResetStartsAfresh) {
  Sar<Candle> s(candle_source<Candle>(), 0.02, 0.2);
  feed(s, candle_bars<Candle>(walk(30)));
  s.reset();
  // The state of the source is part of the comparison, so its bar count must return to zero too.
  EXPECT_EQ(s.save_state(), Sar<Candle>(candle_source<Candle>(), 0.02, 0.2).save_state());
  EXPECT_EQ(s.update(*hl(10, 9)), std::nullopt);
  EXPECT_EQ(s.update(*hl(10, 8)), 10.0);
}

TEST(Sar, SaveAndLoad) {
  Sar<Candle> s(candle_source<Candle>(), 0.02, 0.2);
  feed(s, candle_bars<Candle>({hl(10, 9), hl(11, 9.5)}));
  const Json saved = s.save_state();
  // The value 9 is what the second candle output, and sar 9.04 is the level waiting for the third.
  EXPECT_EQ(json::compact(saved),
            R"({"af":0.02,"bars":2,"ep":11.0,"is_long":true,"max":0.2,"prev_high":11.0,"prev_low":9.5,)"
            R"("sar":9.04,"source":{"seen":2},"step":0.02,"value":9.0})");

  const std::string tail = " — resuming continues the same strategy, so the document must not have changed";
  EXPECT_EQ(Sar<Candle>(candle_source<Candle>(), 0.03, 0.2).load_state(saved).error(),
            "field `step`: state was saved with 0.02 but this run is configured with 0.03" + tail);
  EXPECT_EQ(Sar<Candle>(candle_source<Candle>(), 0.02, 0.3).load_state(saved).error(),
            "field `max`: state was saved with 0.2 but this run is configured with 0.3" + tail);
  // The comparison is on the JSON value, so the integer 1 does not match 1.0.
  Json int_max = saved;
  int_max["max"] = 1;
  EXPECT_EQ(Sar<Candle>(candle_source<Candle>(), 0.02, 1.0).load_state(int_max).error(),
            "field `max`: state was saved with 1 but this run is configured with 1.0" + tail);

  // Without step and max the comparison is skipped.
  Json bare = saved;
  bare.erase("step");
  bare["max"] = nullptr;
  Sar<Candle> other(candle_source<Candle>(), 0.05, 0.5);
  ASSERT_TRUE(other.load_state(bare).ok());
  // Loading keeps the node's own step; only the running fields, such as the level 9.04, come from
  // the state.
  EXPECT_EQ(other.step(), 0.05);
  EXPECT_EQ(other.next_sar(), 9.04);

  struct Bad {
    const char* key;
    Json value;
    std::string error;
  };
  // A null count is an error, while a null price field becomes NaN: a count has no NaN to stand
  // for it. Strings, booleans and sequences are not converted.
  const Bad bads[] = {
      {"bars", Json(nullptr), "field `bars`: invalid type: null, expected u64"},
      {"bars", Json(-1), "field `bars`: invalid value: integer `-1`, expected u64"},
      {"is_long", Json("x"), "field `is_long`: invalid type: string \"x\", expected a boolean"},
      {"ep", Json("11"), "field `ep`: invalid type: string \"11\", expected f64"},
      {"prev_low", Json::array(), "field `prev_low`: invalid type: sequence, expected f64"},
      {"value", Json(true), "field `value`: invalid type: boolean `true`, expected f64"},
  };
  for (const auto& b : bads) {
    Json st = saved;
    st[b.key] = b.value;
    EXPECT_EQ(Sar<Candle>(candle_source<Candle>(), 0.02, 0.2).load_state(st).error(), b.error) << b.key;
  }
  Json no_af = saved;
  no_af.erase("af");
  Sar<Candle> partial(candle_source<Candle>(), 0.02, 0.2);
  EXPECT_EQ(partial.load_state(no_af).error(), "field `af`: invalid type: null, expected f64");
  EXPECT_TRUE(partial.is_long());
  // Fields are installed one by one, so a failed load can leave a mix of old and new state.
  EXPECT_EQ(partial.save_state()["bars"], Json(2));  // read before the failure

  // A saved non-finite running field (null) reads back as NaN.
  Json null_ep = saved;
  null_ep["ep"] = nullptr;
  ASSERT_TRUE(partial.load_state(null_ep).ok());
  EXPECT_TRUE(std::isnan(partial.ep()));

  // A count above 2 runs as 2.
  Json many = saved;
  many["bars"] = 9;
  Sar<Candle> nine(candle_source<Candle>(), 0.02, 0.2);
  ASSERT_TRUE(nine.load_state(many).ok());
  // The first node has not been fed since it was saved, so it serves as the reference.
  EXPECT_EQ(nine.update(*hl(12, 10)), s.update(*hl(12, 10)));

  EXPECT_EQ(nine.load_state(js(R"("x")")).error(), "expected a state object, got \"x\"");
  // An absent source is read as null, and the path in the message names the level that failed.
  EXPECT_EQ(atom_sar().load_state(js("{}")).error(), "field `source` > expected a state object, got null");
}

TEST(Sar, Accounting) {
  EXPECT_EQ(accounting_of(Sar<Snapshot>(candle_source<Snapshot>(0, 0), 0.02, 0.2)), (Accounting{2, 0, 2}));
  // Sources reporting 0 and 1 give the same warm-up of two bars, one per candle needed.
  EXPECT_EQ(accounting_of(Sar<Snapshot>(candle_source<Snapshot>(1, 0), 0.02, 0.2)), (Accounting{2, 0, 2}));
  // The first candle comes at bar 3 and the second at bar 4; the source's 5 is passed on.
  EXPECT_EQ(accounting_of(Sar<Snapshot>(candle_source<Snapshot>(3, 5), 0.02, 0.2)), (Accounting{4, 5, 9}));
}

TEST(Sar, ConstructorChecks) {
  struct Case {
    double step, max;
    const char* error;  // nullptr: accepted
  };
  // NaN compares false with everything, so the checks must ask for what is valid and reject the
  // rest. The step is checked first: with step 0 and a NaN maximum the step's message appears. An
  // infinite step passes if the maximum is infinite too.
  const Case cases[] = {
      {0.0, 0.2, "SAR acceleration step must be positive"},
      {-0.02, 0.2, "SAR acceleration step must be positive"},
      {kNaN, 0.2, "SAR acceleration step must be positive"},
      {0.0, kNaN, "SAR acceleration step must be positive"},
      {0.02, 0.01, "SAR maximum must be at least the step"},
      {0.02, kNaN, "SAR maximum must be at least the step"},
      {0.02, 0.02, nullptr},
      {0.02, kInf, nullptr},
      {kInf, kInf, nullptr},
  };
  for (const auto& c : cases) {
    const auto st = indicators::sar_check(c.step, c.max);
    const auto made = Sar<Candle>::create(candle_source<Candle>(), c.step, c.max);
    if (c.error) {
      EXPECT_EQ(st.error(), c.error) << c.step << " " << c.max;
      EXPECT_EQ(made.error(), c.error);
      // The check, create() and the constructor must agree on the message. The first two return it
      // and the constructor throws it, so getting past the construction counts as a failure.
      try {
        Sar<Candle>(candle_source<Candle>(), c.step, c.max);
        ADD_FAILURE() << "no stop";
      } catch (const Stop& s) {
        EXPECT_EQ(s.message(), c.error);
      }
    } else {
      EXPECT_TRUE(st.ok()) << c.step << " " << c.max;
      EXPECT_TRUE(made.ok());
    }
  }
}

}  // namespace
}  // namespace kavora::trend_test
