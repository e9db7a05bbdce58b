// The pair spread and the breakout comparisons over shared channels.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "indicators/shapes/spread_breakout.hpp"
#include "node_harness.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::shapes;
using testing::same_output;

// Reads the advance count through the cell's `with`, which lets the tests tell how often the
// shared channel moved. The overloads below find the cell behind a comparison.
template <class R>
Count advances(const std::shared_ptr<SharedCell<R>>& cell) {
  return cell->with([](SharedInner<R>& s) { return s.count; }, kSharedPoisoned);
}
// A Donchian comparison has a one-bar lag on its right side, and the lag's source is the reader of
// the channel, hence the extra source() step. Keltner uses the same bar's line and has the reader
// there directly.
template <class Op>
Count advances(const DonchianBreakout<Op>& n) {
  return advances(n.rhs().source().cell());
}
template <class Op>
Count advances(const KeltnerBreakout<Op>& n) {
  return advances(n.rhs().cell());
}

// Calls f with comparison k of a preset's rules (long entry, long exit,
// short entry, short exit).
template <class Rules, class F>
decltype(auto) with_rule(Rules& r, int k, F&& f) {
  // With decltype(auto) the four returns must agree on one type, whatever the type of the rule
  // passed to f. A k outside 0 to 2 lands on short_exit, so callers keep k within 0 to 3.
  switch (k) {
    case 0: return f(r.long_entry);
    case 1: return f(r.long_exit);
    case 2: return f(r.short_entry);
    default: return f(r.short_exit);
  }
}

using Order = std::array<int, 4>;
// A different update order on each bar, the reverse one included.
inline Order order_for(std::size_t bar) {
  // Bar 5 gives 5 % 4 = 1, the reverse order. Each row must be a permutation of 0 to 3: a repeated
  // index would update one comparison twice in a bar, which advances the shared channel twice, and
  // would leave another behind.
  static const Order orders[] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}, {1, 3, 0, 2}};
  return orders[bar % 4];
}

// Feeds one bar to the four comparisons in the given order but files the results under the rule's
// index, not its turn. With order {2, 0, 3, 1} out[2] is written first, yet out still reads long
// entry, long exit, short entry, short exit, so runs in different orders can be compared.
template <class Rules>
std::array<OptB, 4> step(Rules& r, const Snapshot& b, const Order& order) {
  std::array<OptB, 4> out;
  for (int k : order) out[k] = with_rule(r, k, [&](auto& n) { return n.update(b); });
  return out;
}

DonchianBreakoutRules donchian(Count period = 3) { return donchian_breakout_rules(period); }
KeltnerBreakoutRules keltner(Count atr_period = 3) { return keltner_breakout_rules(4, atr_period, 1.5); }

// ------------------------------------------------------------- pair spread

TEST(PairSpread, LeftMinusRight) {
  PairSpread n = pair_spread(market::Symbol("AAA"), market::Symbol("BBB"));
  EXPECT_EQ(n.update(symbols({{"AAA", 101}, {"BBB", 100}})), OptD(1.0));
  EXPECT_EQ(n.update(symbols({{"BBB", 100}, {"AAA", 90.5}})), OptD(-9.5));
  // No left entry: nothing, and the right close still read the bar.
  const Snapshot right_only = symbols({{"BBB", 100}});
  EXPECT_EQ(n.update(right_only), std::nullopt);
  // An empty left side must not cut the update short, otherwise the right node would miss a bar
  // and its own value would go stale.
  EXPECT_EQ(n.rhs().value(), OptD(100.0));
  EXPECT_FALSE(n.lhs().is_ready());
  EXPECT_EQ(n.update(symbols({{"AAA", 100}})), std::nullopt);
  EXPECT_EQ(n.update(symbols({{"AAA", 100}, {"CCC", 100}})), std::nullopt);
  EXPECT_EQ(n.warm_up_bars(), 1u);
  EXPECT_EQ(n.unstable_bars(), 0u);
  EXPECT_EQ(n.stable_bars(), 1u);
  EXPECT_EQ(json::compact(n.save_state()), R"({"lhs":{"source":null},"rhs":{"source":null}})");
  EXPECT_EQ(error_of(n.load_state(Json{{"lhs", Json::object()}, {"rhs", 1}})),
            "field `rhs` > expected a state object, got 1");
}

// ------------------------------------------------------ Donchian breakouts

TEST(DonchianBreakout, BreaksThePreviousBarsChannel) {
  // 12 + 6e-9: above the line at 12, but by half of 12 * 1e-9. The comparison has a tolerance, so
  // such a close counts as equal and must not be reported as a breakout.
  const double band_edge = 12 + 1e-9 * 12 / 2;
  struct Case {
    double close4;
    OptB want;
  };
  for (const Case& c : {Case{12.5, T}, Case{band_edge, F}, Case{12.0, F}}) {
    SharedDonchian channel = donchian_breakout_channel(3);
    DonchianAbove n = donchian_breakout_above(channel);
    // The fourth bar is judged against the channel of bars 1 to 3, whose highs 10, 11 and 12 put
    // the upper line at 12. Three bars fill the window and the lag takes one more, so the first
    // answer falls on bar 4.
    const std::vector<Snapshot> bars = {hlc(10, 8, 9), hlc(11, 8, 10), hlc(12, 8, 11), hlc(12, 8, c.close4)};
    std::vector<OptB> got;
    for (const auto& b : bars) got.push_back(n.update(b));
    EXPECT_EQ(got, (std::vector<OptB>{A, A, A, c.want})) << c.close4;
  }
  // Below the previous lower line.
  SharedDonchian channel = donchian_breakout_channel(2);
  DonchianBelow below = donchian_breakout_below(channel);
  std::vector<OptB> got;
  // With period 2 the first answer falls on bar 3: 9 against the lower of 8 and 7 is no break. On
  // bar 4 the close 6.5 is under the lower of 7 and 8, again 7.
  for (const auto& b : {hlc(10, 8, 9), hlc(10, 7, 9), hlc(10, 8, 9), hlc(10, 8, 6.5)}) got.push_back(below.update(b));
  EXPECT_EQ(got, (std::vector<OptB>{A, A, F, T}));
}

TEST(DonchianBreakout, ABarWithoutACandleBlanksThatBarAndTheNext) {
  DonchianAbove n = donchian_breakout_above(donchian_breakout_channel(2));
  std::vector<OptB> got;
  for (const auto& b :
       {hlc(10, 8, 9), hlc(11, 8, 10), hlc(11, 8, 10), no_candle(), hlc(11, 8, 12), hlc(11, 8, 12), hlc(11, 8, 12)})
    got.push_back(n.update(b));
  // The windows count values, not bars: after the gap the channel yields
  // again at once, the lag one bar later.
  EXPECT_EQ(got, (std::vector<OptB>{A, A, F, A, A, T, T}));
}

// ------------------------------------------------------- Keltner breakouts

TEST(KeltnerBreakout, ComparesWithThisBarsLine) {
  SharedKeltner channel = keltner_breakout_channel(5, 3, 2.0);
  KeltnerAbove above = keltner_breakout_above(channel);
  KeltnerBelow below = keltner_breakout_below(channel);
  Keltner<Snapshot> ref(close(), runtime::erase(CurrentBar<Pick>(Pick())), 5, 3, 2.0);
  const auto bars = walk(12);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const auto a = above.update(bars[i]);
    const auto b = below.update(bars[i]);
    const auto r = ref.update(bars[i]);
    // ATR period 3 sets the warm-up, so the first two bars are blank although the EMA period is 5.
    // There is no lag here: the close is checked against the line that includes its own bar.
    if (i < 2) {
      EXPECT_EQ(a, std::nullopt) << i;
      EXPECT_EQ(b, std::nullopt) << i;
      continue;
    }
    ASSERT_TRUE(r && a && b) << i;
    const double x = bars[i].entries().front().atom.candle->close;
    EXPECT_EQ(*a, gt_within(x, r->upper, Tolerance::defaults())) << i;
    EXPECT_EQ(*b, lt_within(x, r->lower, Tolerance::defaults())) << i;
  }
  // Two comparisons took 12 bars, yet the count is 12 and not 24, since the second reader of a bar
  // picks up what the first one computed.
  EXPECT_EQ(advances(above), bars.size());
}

TEST(KeltnerBreakout, ANanMultiplierMakesEveryComparisonFalse) {
  // A NaN multiplier makes both lines NaN, and ordered comparisons with NaN are false. The result
  // is a definite false rather than a blank from the second bar on, where the ATR of period 2 has
  // its first value.
  KeltnerBreakoutRules r = keltner_breakout_rules(3, 2, kNaN);
  const auto bars = walk(6);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const auto out = step(r, bars[i], order_for(i));
    for (const auto& y : out) EXPECT_EQ(y, i < 1 ? A : F) << i;
  }
}

// ------------------------------------------------- the four shared readers

// Each preset comparison alone over its own channel: the reference.
template <class Rules, class Make>
std::vector<std::array<OptB, 4>> private_reference(Make make, const std::vector<Snapshot>& bars) {
  // Four whole presets are built and only rule k of preset k is updated, so no channel here has a
  // second active reader and the results cannot depend on sharing or on order.
  std::array<Rules, 4> own = {make(), make(), make(), make()};
  std::vector<std::array<OptB, 4>> out(bars.size());
  for (std::size_t i = 0; i < bars.size(); ++i)
    for (int k = 0; k < 4; ++k) out[i][k] = with_rule(own[k], k, [&](auto& n) { return n.update(bars[i]); });
  return out;
}

TEST(BreakoutPresets, FourReadersAdvanceTheChannelOncePerBarInAnyOrder) {
  const auto bars = walk(40, 11);
  {
    const auto ref = private_reference<DonchianBreakoutRules>([] { return donchian(4); }, bars);
    DonchianBreakoutRules r = donchian(4);
    for (std::size_t i = 0; i < bars.size(); ++i) {
      const auto got = step(r, bars[i], order_for(i));
      for (int k = 0; k < 4; ++k) ASSERT_TRUE(same_output(got[k], ref[i][k])) << "bar " << i << " rule " << k;
      ASSERT_EQ(advances(r.long_entry), i + 1);
      ASSERT_EQ(advances(r.short_exit), i + 1);
    }
    EXPECT_EQ(r.long_entry.rhs().source().cell(), r.short_entry.rhs().source().cell());
  }
  {
    const auto ref = private_reference<KeltnerBreakoutRules>([] { return keltner(); }, bars);
    KeltnerBreakoutRules r = keltner();
    for (std::size_t i = 0; i < bars.size(); ++i) {
      const auto got = step(r, bars[i], order_for(i));
      for (int k = 0; k < 4; ++k) ASSERT_TRUE(same_output(got[k], ref[i][k])) << "bar " << i << " rule " << k;
      ASSERT_EQ(advances(r.long_exit), i + 1);
    }
  }
}

// Advancing is driven by the readers: one that is level with the channel moves it on, one that is
// behind does not. A caller must therefore give each comparison exactly one update per bar; a
// second one would be taken as the next bar.
TEST(BreakoutPresets, TheSameReaderTwiceAdvancesTwice) {
  KeltnerBreakoutRules r = keltner();
  const auto bars = walk(3);
  r.long_entry.update(bars[0]);
  r.long_entry.update(bars[1]);
  EXPECT_EQ(advances(r.long_entry), 2u);
  // The others catch up without advancing.
  r.long_exit.update(bars[1]);
  r.short_exit.update(bars[1]);
  EXPECT_EQ(advances(r.long_entry), 2u);
}

TEST(BreakoutPresets, ResettingOneComparisonRestartsTheChannelForAll) {
  const auto bars = walk(30);
  const std::size_t at = 12;
  DonchianBreakoutRules r = donchian(3);
  for (std::size_t i = 0; i < at; ++i) step(r, bars[i], order_for(i));
  // The reset goes through one reader to the shared channel, so the other three are affected too,
  // but they notice on their next update.
  r.short_entry.reset();
  EXPECT_FALSE(r.short_entry.is_ready());
  EXPECT_TRUE(r.long_entry.is_ready());   // the others keep theirs until they update
  EXPECT_EQ(advances(r.long_entry), at);  // the count goes on
  DonchianBreakoutRules fresh = donchian(3);
  // Bar 12 uses the order 0, 1, 2, 3, so long_entry, which was not reset and still holds a value,
  // updates first. It must come out blank, as in a preset that begins at bar 12, so no old lag
  // value may leak through.
  for (std::size_t i = at; i < bars.size(); ++i) {
    const auto got = step(r, bars[i], order_for(i));
    const auto want = step(fresh, bars[i], order_for(i));
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(same_output(got[k], want[k])) << "bar " << i << " rule " << k;
  }
  // Resetting all four restarts it as once.
  DonchianBreakoutRules all = donchian(3), once = donchian(3);
  for (std::size_t i = 0; i < at; ++i) {
    step(all, bars[i], order_for(i));
    step(once, bars[i], order_for(i));
  }
  for (int k = 0; k < 4; ++k) with_rule(all, k, [](auto& n) { n.reset(); });
  once.long_exit.reset();
  for (std::size_t i = at; i < bars.size(); ++i) {
    const auto a = step(all, bars[i], order_for(i));
    const auto b = step(once, bars[i], order_for(i));
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(same_output(a[k], b[k]));
  }
}

// A preset saved after `cut` bars and loaded into a fresh one continues as
// the uninterrupted preset.
template <class Rules, class Make>
void check_preset_resumes(Make make, const std::vector<Snapshot>& bars) {
  Rules whole = make();
  std::vector<std::array<OptB, 4>> ref;
  for (std::size_t i = 0; i < bars.size(); ++i) ref.push_back(step(whole, bars[i], order_for(i)));
  // The cuts cover a preset that has seen no bar, the warm-up, and the last bar. Each must be
  // below bars.size(), because the first loop reads bars up to the cut and the last one needs a
  // bar left to compare.
  for (std::size_t cut : {0, 1, 3, 4, 9, 17, 25, 29}) {
    Rules first = make();
    for (std::size_t i = 0; i < cut; ++i) step(first, bars[i], order_for(i));
    std::array<Json, 4> saved;
    // Each comparison saves on its own, channel included, so the four states overlap. Loaded into
    // one preset they must settle into one shared channel, whichever reader is loaded last.
    for (int k = 0; k < 4; ++k) saved[k] = reparse(with_rule(first, k, [](auto& n) { return n.save_state(); }));
    Rules second = make();
    // Loaded in another order than saved.
    for (int k : {2, 0, 3, 1}) {
      const Status st = with_rule(second, k, [&](auto& n) { return n.load_state(saved[k]); });
      ASSERT_TRUE(st.ok()) << st.error();
    }
    for (std::size_t i = cut; i < bars.size(); ++i) {
      const auto got = step(second, bars[i], order_for(i));
      for (int k = 0; k < 4; ++k)
        ASSERT_TRUE(same_output(got[k], ref[i][k])) << "cut " << cut << " bar " << i << " rule " << k;
    }
  }
}

TEST(BreakoutPresets, ResumeExactly) {
  const auto bars = walk(30, 8);
  check_preset_resumes<DonchianBreakoutRules>([] { return donchian(4); }, bars);
  check_preset_resumes<KeltnerBreakoutRules>([] { return keltner(); }, bars);
}

TEST(BreakoutPresets, ResumeExactlyFromTheMiddleOfABar) {
  // Saved after two of the four comparisons took bar 6.
  const auto bars = walk(14);
  KeltnerBreakoutRules whole = keltner(), first = keltner(), second = keltner();
  const Order order = {0, 1, 2, 3};
  for (std::size_t i = 0; i < 6; ++i) {
    step(whole, bars[i], order);
    step(first, bars[i], order);
  }
  // After these two updates the channel has counted 7 bars while the short rules have taken 6.
  // Their saved states must record that they are one behind; otherwise their first update after
  // loading would advance the channel past bar 6.
  first.long_entry.update(bars[6]);
  first.long_exit.update(bars[6]);
  std::array<Json, 4> saved;
  for (int k = 0; k < 4; ++k) saved[k] = reparse(with_rule(first, k, [](auto& n) { return n.save_state(); }));
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(with_rule(second, k, [&](auto& n) { return n.load_state(saved[k]); }).ok());
  const auto r6 = step(whole, bars[6], order);
  EXPECT_EQ(second.short_entry.update(bars[6]), r6[2]);
  EXPECT_EQ(second.short_exit.update(bars[6]), r6[3]);
  for (std::size_t i = 7; i < bars.size(); ++i) {
    const auto want = step(whole, bars[i], order);
    const auto got = step(second, bars[i], order_for(i));
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(same_output(got[k], want[k])) << i;
  }
}

TEST(BreakoutPresets, AReaderStateOfNullStartsFresh) {
  // The form that carries nothing of the channel: the comparisons go on
  // from a cold channel, as a freshly built preset.
  const auto bars = walk(24);
  KeltnerBreakoutRules r = keltner(), fresh = keltner();
  for (std::size_t i = 0; i < 10; ++i) step(r, bars[i], order_for(i));
  KeltnerBreakoutRules loaded = keltner();
  for (int k = 0; k < 4; ++k) {
    const Status st = with_rule(loaded, k, [](auto& n) {
      return n.load_state(Json{{"lhs", {{"source", nullptr}}}, {"rhs", nullptr}});
    });
    ASSERT_TRUE(st.ok()) << st.error();
  }
  for (std::size_t i = 10; i < bars.size(); ++i) {
    const auto got = step(loaded, bars[i], order_for(i));
    const auto want = step(fresh, bars[i], order_for(i));
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(same_output(got[k], want[k])) << i;
  }
  DonchianBreakoutRules d = donchian(3), dfresh = donchian(3);
  // In a Donchian comparison the null sits one level deeper, as the source of the lag. The lag has
  // fields of its own: period 1, which has to match the configured one, with an empty buffer and
  // no value.
  const Json empty_lag = {{"source", nullptr}, {"period", 1}, {"buffer", Json::array()}, {"value", nullptr}};
  for (int k = 0; k < 4; ++k)
    ASSERT_TRUE(with_rule(d, k, [&](auto& n) {
                  return n.load_state(Json{{"lhs", {{"source", nullptr}}}, {"rhs", empty_lag}});
                }).ok());
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const auto got = step(d, bars[i], order_for(i));
    const auto want = step(dfresh, bars[i], order_for(i));
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(same_output(got[k], want[k])) << i;
  }
}

TEST(BreakoutPresets, ACopyDrivesItsOwnChannel) {
  DonchianBreakoutRules r = donchian(3);
  const auto bars = walk(8);
  step(r, bars[0], order_for(0));
  DonchianAbove copy = r.long_entry;
  EXPECT_NE(copy.rhs().source().cell(), r.long_entry.rhs().source().cell());
  // The copy starts from the state after bar 0, count included, so seven more bars bring it to 8
  // while the original stays at 1.
  for (std::size_t i = 1; i < bars.size(); ++i) copy.update(bars[i]);
  EXPECT_EQ(advances(r.long_entry), 1u);
  EXPECT_EQ(advances(copy), bars.size());
  // It computes what the original would have.
  for (std::size_t i = 1; i < bars.size(); ++i) step(r, bars[i], order_for(i));
  EXPECT_EQ(copy.value(), r.long_entry.value());
}

// A high source that stops on its n-th update.
class StopsOn {
 public:
  using Input = Snapshot;
  using Output = double;
  explicit StopsOn(Count n) : n_(n) {}
  std::optional<double> update(const Snapshot&) {
    // The stop comes ahead of the assignment, so the failing update stores nothing and value()
    // keeps what the one before left. reset() restarts the count but leaves the limit n_ as it is.
    if (++bars_ == n_) stop("high source stopped");
    value_ = 10.0;
    return value_;
  }
  std::optional<double> value() const { return value_; }
  bool is_ready() const { return value_.has_value(); }
  Count warm_up_bars() const { return 1; }
  Count unstable_bars() const { return 0; }
  void reset() {
    bars_ = 0;
    value_.reset();
  }

 private:
  Count n_;
  Count bars_ = 0;
  std::optional<double> value_;
};

TEST(BreakoutPresets, AStopInsideTheChannelPoisonsItsLock) {
  // The source fails on its third update, and two readers advance the channel once per bar, so
  // that is the bar at index 2.
  SharedDonchian channel(Donchian<Snapshot>(runtime::erase(StopsOn(3)), close(), 2));
  DonchianAbove a = donchian_breakout_above(channel);
  DonchianBelow b = donchian_breakout_below(channel);
  const auto bars = walk(4);
  a.update(bars[0]);
  b.update(bars[0]);
  a.update(bars[1]);
  b.update(bars[1]);
  // The reader that drives the channel into the stop sees the original message. Afterwards the
  // cell reports the poisoned text: to an update by the other reader, to a reset, and to the
  // taking of a new reader.
  EXPECT_EQ(stop_of([&] { b.update(bars[2]); }), "high source stopped");
  EXPECT_EQ(stop_of([&] { a.update(bars[3]); }), kSharedPoisoned);
  EXPECT_EQ(stop_of([&] { b.reset(); }), kSharedPoisoned);
  EXPECT_EQ(stop_of([&] { (void)donchian_breakout_above(channel); }), kSharedPoisoned);
  // Period 2 plus one bar of lag; the count stays available after the poisoning.
  EXPECT_EQ(a.warm_up_bars(), 3u);
}

// ------------------------------------------------------ accounting, errors

TEST(BreakoutPresets, Accounting) {
  struct Case {
    const char* name;
    Count warm, unstable, stable, want_warm, want_unstable, want_stable;
  };
  const auto counts = [](const auto& n, const char* name, Count w, Count u, Count s) {
    return Case{name, n.warm_up_bars(), n.unstable_bars(), n.stable_bars(), w, u, s};
  };
  const DonchianBreakoutRules d = donchian(20);
  const KeltnerBreakoutRules k = keltner_breakout_rules(20, 10, 2.0);
  const KeltnerBreakoutRules k1 = keltner_breakout_rules(1, 1, 2.0);
  // Donchian 20 needs 20 bars and one for the lag. Keltner 20 / 10 warms up with the ATR period,
  // 10, and its stable count is 10 + 66 = 76, the sum of the other two.
  const Case cases[] = {
      counts(d.long_entry, "donchian above", 21, 0, 21),
      counts(d.long_exit, "donchian below", 21, 0, 21),
      counts(donchian(1).short_exit, "donchian period 1", 2, 0, 2),
      counts(k.long_entry, "keltner above", 10, 66, 76),
      counts(k.short_entry, "keltner below", 10, 66, 76),
      counts(k1.long_entry, "keltner 1 / 1", 1, 0, 1),
      counts(pair_spread(market::Symbol("A"), market::Symbol("B")), "pair spread", 1, 0, 1),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.warm, c.want_warm) << c.name;
    EXPECT_EQ(c.unstable, c.want_unstable) << c.name;
    EXPECT_EQ(c.stable, c.want_stable) << c.name;
  }
}

TEST(BreakoutPresets, BuildErrors) {
  struct Case {
    Count ema, atr;
    const char* message;
  };
  // With both periods zero the EMA message wins. The check and the builder must give the same
  // text, one as an error value and the other as a stop.
  for (const Case& c :
       {Case{0, 0, "EMA period must be greater than zero"}, Case{0, 10, "EMA period must be greater than zero"},
        Case{20, 0, "period must be greater than zero"}}) {
    EXPECT_EQ(error_of(keltner_breakout_check(c.ema, c.atr)), c.message);
    EXPECT_EQ(stop_of([&] { (void)keltner_breakout_rules(c.ema, c.atr, 2.0); }), c.message);
  }
  EXPECT_TRUE(keltner_breakout_check(1, 1).ok());
  EXPECT_EQ(error_of(donchian_breakout_check(0)), "window period must be greater than zero");
  EXPECT_EQ(stop_of([] { (void)donchian_breakout_rules(0); }), "window period must be greater than zero");
  // An impossible window is refused before anything is allocated.
  EXPECT_FALSE(donchian_breakout_check(~Count(0)).ok());
  EXPECT_NE(stop_of([] { (void)donchian_breakout_rules(~Count(0)); }), "<no stop>");
}

TEST(BreakoutPresets, StateFormsAndLoadErrors) {
  KeltnerBreakoutRules k = keltner();
  DonchianBreakoutRules d = donchian(3);
  const auto bars = walk(5);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    step(k, bars[i], order_for(i));
    step(d, bars[i], order_for(i));
  }
  // The comparisons carry their reader's state beside the close's.
  const Json ks = k.long_entry.save_state();
  EXPECT_EQ(json::compact(ks["lhs"]), R"({"source":null})");
  EXPECT_TRUE(ks["rhs"]["cell"].is_object());
  // Zero because the five bars were given to all four rules, leaving no reader behind.
  EXPECT_EQ(ks["rhs"]["behind"], Json(0));
  const Json ds = d.long_exit.save_state();
  EXPECT_EQ(ds["rhs"]["period"], Json(1));
  EXPECT_EQ(ds["rhs"]["buffer"].size(), 1u);
  EXPECT_TRUE(ds["rhs"]["source"]["cell"]["inner"].contains("high"));

  const std::string not_null = "expected a state object, got null";
  EXPECT_EQ(error_of(k.long_entry.load_state(Json{{"rhs", nullptr}})), "field `lhs` > " + not_null);
  EXPECT_EQ(error_of(d.long_entry.load_state(Json{{"rhs", nullptr}})), "field `lhs` > " + not_null);
  EXPECT_EQ(error_of(k.long_entry.load_state(Json::array())), "expected a state object, got []");
  EXPECT_TRUE(k.long_entry.load_state(Json{{"lhs", Json::object()}, {"rhs", nullptr}}).ok());
  // A reader state must be an object or null.
  EXPECT_EQ(error_of(k.long_entry.load_state(Json{{"lhs", Json::object()}, {"rhs", 42}})),
            "field `rhs` > expected a state object, got 42");

  // Each case damages one field of a good state and starts again from `ds`, so an error can be
  // traced to that field. The expected prefix grows with the depth of the field.
  Json bad = ds;
  bad["rhs"]["period"] = 2;
  EXPECT_EQ(error_of(d.long_exit.load_state(bad)),
            "field `rhs` > field `period`: state was saved with 2 but this run is configured with 1" + kResumeTail);
  bad = ds;
  bad["rhs"]["buffer"] = Json::array({1.0, 2.0});
  EXPECT_EQ(error_of(d.long_exit.load_state(bad)),
            "field `rhs` > field `buffer`: window holds 2 samples, more than its capacity of 1");
  bad = ds;
  bad["rhs"]["value"] = "x";
  EXPECT_EQ(error_of(d.long_exit.load_state(bad)).rfind("field `rhs` > field `value`: ", 0), 0u);
  bad = ds;
  bad["rhs"]["source"]["cell"] = 3;
  EXPECT_EQ(error_of(d.long_exit.load_state(bad)),
            "field `rhs` > field `source` > field `cell` > expected a state object, got 3");
}

// ------------------------------------------------------------ node harness

TEST(SpreadBreakoutHarness, EveryShape) {
  std::vector<Snapshot> pairs;
  for (int i = 0; i < 30; ++i) {
    const double l = 100 + i % 7, r = 99 + i % 5;
    // Bars 8, 17 and 26 lack the left symbol, so the harness also sees blanks amid values; C is
    // there to be ignored.
    pairs.push_back(i % 9 == 8 ? symbols({{"B", r}}) : symbols({{"A", l}, {"B", r}, {"C", 1}}));
  }
  testing::check_node([] { return pair_spread(market::Symbol("A"), market::Symbol("B")); }, pairs);
  const auto bars = walk(50);
  const auto gappy = walk(50, 7);
  // Missing candles can push the first value later than the warm-up count says, so that check is
  // off for the gappy walks.
  const testing::HarnessOptions gaps{.check_first_value = false};
  // The factories hand out one comparison by value from a temporary preset, so it must remain
  // usable after its three siblings are gone.
  testing::check_node([] { return donchian(5).long_entry; }, bars);
  testing::check_node([] { return donchian(5).long_exit; }, bars);
  testing::check_node([] { return donchian(3).short_entry; }, gappy, gaps);
  testing::check_node([] { return keltner(4).long_entry; }, bars);
  testing::check_node([] { return keltner(4).short_entry; }, gappy, gaps);
}

}  // namespace
}  // namespace kavora::indicators
