/*
 * Checks the nodes that raise a fixed base to their source's value, or take that value's logarithm
 * in the base. Bars are built by fixture helpers and fed through a counting source, whose bar
 * count appears in saved state as "seen". A result that is undefined or overflows comes out as an
 * absent value, while an infinite input to the logarithm passes through. Loading restores the
 * source first, then compares the base, then takes the value, so a failed load can leave the
 * source already changed.
 */
#include "runtime/state.hpp"
#include "indicators/operators/exp_log.hpp"

#include <gtest/gtest.h>

#include "stats/fixtures.hpp"
#include "indicators/leaves/bar_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "node_harness.hpp"

namespace kavora::stats_test {
namespace {

using indicators::Exp;
using indicators::kEulerE;
using indicators::Log;

template <class In>
class ExpLogRoots : public ::testing::Test {};
TYPED_TEST_SUITE(ExpLogRoots, RealRoots);

TYPED_TEST(ExpLogRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto plain = walk_bars<In>(40);
  const auto gappy = walk_bars<In>(40, 3);
  // A base below 1 is included because its logarithm falls as the input rises.
  for (double base : {kEulerE, 10.0, 0.5}) {
    testing::check_node([&] { return Log<In>(real_source<In>(), base); }, plain);
    testing::check_node([&] { return Log<In>(real_source<In>(), base); }, gappy, {.check_first_value = false});
  }
  // Exp over small values, so the powers stay finite.
  std::vector<Opt> small;
  // The inputs cycle from -1.5 to 1.5 in steps of 0.5, which keeps powers of e between about 0.22
  // and 4.48.
  for (int i = 0; i < 30; ++i) small.push_back((i % 7) * 0.5 - 1.5);
  const auto xs = real_bars<In>(small);
  for (double base : {kEulerE, 2.0}) testing::check_node([&] { return Exp<In>(real_source<In>(), base); }, xs);
}

TEST(ExpLog, HarnessOverTheFusedLeaves) {
  const auto candles = walk_bars<Candle>(30);
  using Close = indicators::BarField<indicators::BarClose>;
  testing::check_node([] { return Log<Candle>(runtime::erase(Close()), kEulerE); }, candles);
  testing::check_node([] { return Log<double>(runtime::erase(indicators::Identity<double>()), 2.0); },
                      walk_bars<double>(30));
  // The triple holds warm-up, unstable and stable bars; the logarithm adds nothing to the leaf's
  // single bar.
  EXPECT_EQ(accounting_of(Log<Candle>(runtime::erase(Close()))), (Accounting{1, 0, 1}));
}

TEST(ExpLog, Values) {
  // Each row pairs an input sequence with one expected output per bar, kNone marking a bar with no
  // result.
  struct Case {
    bool exp;
    double base;
    Outs in;
    Outs want;
  };
  // Overflow and underflow are treated differently: 10^309 and 0.5^-1100 exceed the double range
  // and yield nothing, while 0.5^1100 rounds to a valid 0.0. The logarithm of zero, a negative or
  // NaN is absent. Log of 1000 in base 10 is 2.9999999999999996 because it is a quotient of
  // natural logarithms, so the expected value must keep that rounding.
  const Case cases[] = {
      {true, kEulerE, {0, 1, -1}, {1.0, 2.718281828459045, 0.36787944117144233}},
      {true, 2.0, {10, -1}, {1024.0, 0.5}},
      {true, 10.0, {309, 308}, {kNone, 1e308}},
      {true, 0.5, {-1100, 1100}, {kNone, 0.0}},
      {true, kEulerE, {710, -1000, kNaN, -0.0}, {kNone, 0.0, kNone, 1.0}},
      {false, kEulerE, {1, 0, -3, kNaN, 2.718281828459045}, {0.0, kNone, kNone, kNone, 1.0}},
      {false, 10.0, {1000}, {2.9999999999999996}},
      {false, 2.0, {8}, {3.0}},
      {false, 0.5, {0.5, kInf}, {1.0, -kInf}},
      {false, kEulerE, {kInf}, {kInf}},
      {false, 10.0, {kInf}, {kInf}},
  };
  for (const auto& c : cases) {
    const auto bars = real_bars<double>(c.in);
    if (c.exp) {
      Exp<double> n(real_source<double>(), c.base);
      EXPECT_TRUE(same_outs(feed(n, bars), c.want)) << "exp base " << c.base;
    } else {
      Log<double> n(real_source<double>(), c.base);
      EXPECT_TRUE(same_outs(feed(n, bars), c.want)) << "log base " << c.base;
    }
  }
  // A source bar without a value: nothing, not ready.
  Exp<Atom> e(real_source<Atom>());
  EXPECT_TRUE(e.update(real_bars<Atom>({1})[0]).has_value());
  EXPECT_FALSE(e.update(real_bars<Atom>({kNone})[0]).has_value());
  EXPECT_FALSE(e.is_ready());
}

TEST(ExpLog, BaseChecks) {
  struct Case {
    double base;
    const char* shown;
  };
  // The message shows the base as given: whole numbers lose their decimals and negative zero keeps
  // its sign.
  const Case bad[] = {{1.0, "1"}, {0.0, "0"}, {-0.0, "-0"}, {-2.0, "-2"}, {-2.5, "-2.5"}, {kInf, "inf"}, {kNaN, "NaN"}};
  for (const auto& c : bad) {
    const std::string tail = std::string(" base must be a finite positive number distinct from 1.0, got ") + c.shown;
    EXPECT_EQ(indicators::exp_check(c.base).error(), "exp" + tail);
    EXPECT_EQ(indicators::log_check(c.base).error(), "log" + tail);
    // The constructor throws Stop with the same text that log_check returns, while create reports
    // a bad base through its result.
    try {
      Log<double> n(real_source<double>(), c.base);
      FAIL() << c.shown;
    } catch (const Stop& s) {
      EXPECT_EQ(s.message(), "log" + tail);
    }
    EXPECT_FALSE(Exp<double>::create(real_source<double>(), c.base).ok());
  }
  // 5e-324 is the smallest positive double; its logarithm is still finite, so it marks the lower
  // edge of the accepted bases.
  for (double good : {5e-324, 0.5, 2.0, kEulerE}) {
    EXPECT_TRUE(indicators::exp_check(good).ok()) << good;
    EXPECT_TRUE(indicators::log_check(good).ok()) << good;
  }
}

TEST(ExpLog, AccountingAndState) {
  EXPECT_EQ(accounting_of(Exp<Atom>(real_source<Atom>(20, 5, 1))), (Accounting{20, 5, 25}));
  // 1 + kCountMax saturates at kCountMax.
  EXPECT_EQ(accounting_of(Log<Atom>(real_source<Atom>(1, kCountMax))), (Accounting{1, kCountMax, kCountMax}));

  Log<Atom> two(real_source<Atom>(), 2.0);
  two.update(real_bars<Atom>({8})[0]);
  const Json saved = two.save_state();
  EXPECT_EQ(json::compact(saved), "{\"base\":2.0,\"source\":{\"seen\":1},\"value\":3.0}");
  Log<Atom> ten(real_source<Atom>(), 10.0);
  Json moved = saved;
  moved["source"]["seen"] = 4;
  // The base is compared after the source has loaded, so the count becomes 4 although the load
  // fails and no value is taken.
  EXPECT_EQ(ten.load_state(moved).error(), param_mismatch("base", "2.0", "10.0"));
  EXPECT_EQ(ten.save_state()["source"]["seen"], 4);
  EXPECT_FALSE(ten.is_ready());
  Json int_base = saved;
  int_base["base"] = 2;
  Log<Atom> two_again(real_source<Atom>(), 2.0);
  // The comparison is on the saved form, so an integer 2 does not match the configured 2.0.
  EXPECT_EQ(two_again.load_state(int_base).error(), param_mismatch("base", "2", "2.0"));
  Json no_base = saved;
  no_base.erase("base");
  // Without a saved base there is nothing to compare, and the stored 3.0 is taken as it stands,
  // not recomputed for base 10.
  ASSERT_TRUE(ten.load_state(no_base).ok());
  EXPECT_EQ(ten.value(), 3.0);
  Json text = saved;
  text["value"] = "3";
  // rfind with position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(two.load_state(text).error().rfind("field `value`: invalid type: string", 0), 0u);
  EXPECT_EQ(two.load_state(js("{\"base\":2.0}")).error(), "field `source` > expected a state object, got null");

  // An infinite output is present but saved as null, so it reloads absent.
  Log<double> inf(real_source<double>());
  EXPECT_EQ(inf.update(kInf), kInf);
  EXPECT_TRUE(::kavora::runtime::state::sealed(inf.save_state())["value"].is_null());
  Log<double> back(real_source<double>());
  ASSERT_TRUE(back.load_state(::kavora::runtime::state::sealed(inf.save_state())).ok());
  EXPECT_FALSE(back.is_ready());
}

TEST(ExpLog, Batches) {
  auto chain = runtime::erase(Log<double>(real_source<double>(), 10.0));
  const std::vector<double> in = {1000, -1, 100, 7, 8};
  // Three output slots limit the batch to three of the five bars, which is why the source has seen
  // 3.
  std::vector<std::optional<double>> out(3);
  chain.update_slice(in, out);
  EXPECT_TRUE(same_outs(out, {2.9999999999999996, kNone, 2.0}));
  EXPECT_EQ(chain.value(), 2.0);
  EXPECT_EQ(chain.save_state()["source"]["seen"], 3);
  // An empty batch must leave the last value in place.
  chain.update_slice(std::span<const double>(), std::span<std::optional<double>>());
  EXPECT_EQ(chain.value(), 2.0);
  std::vector<double> flat(5);
  chain.update_slice_flat(in, flat);
  EXPECT_TRUE(std::isnan(flat[1]));
  // The equality is exact, so the node has to divide the natural logarithms in this same way;
  // std::log10 could differ in the last bit.
  EXPECT_EQ(flat[3], std::log(7.0) / std::log(10.0));
}

}  // namespace
}  // namespace kavora::stats_test
