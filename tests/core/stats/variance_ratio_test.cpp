#include "indicators/stats/variance_ratio.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "node_harness.hpp"

namespace kavora::stats_test {
namespace {

using indicators::VarianceRatio;

template <class In>
class VarianceRatioRoots : public ::testing::Test {};
TYPED_TEST_SUITE(VarianceRatioRoots, RealRoots);

TYPED_TEST(VarianceRatioRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto plain = walk_bars<In>(60);
  const auto gappy = walk_bars<In>(60, 6);
  for (auto [period, lag] : {std::pair<Count, Count>{4, 2}, {10, 3}, {20, 2}}) {
    testing::check_node([&] { return VarianceRatio<In>(real_source<In>(), period, lag); }, plain);
    testing::check_node([&] { return VarianceRatio<In>(real_source<In>(), period, lag); }, gappy,
                        {.check_first_value = false});
  }
}

TEST(VarianceRatio, WorkedExamples) {
  struct Case {
    Count period, lag;
    Outs in;
    Opt last;
  };
  const Case cases[] = {
      {4, 2, {0, 1, 3, 4}, 0.7500000000000007},
      {6, 2, {0, 1, 0, 1, 0, 1}, 0.1388888888888889},
      {6, 2, {0, 1, 3, 6, 10, 15}, 2.0833333333333335},
      // No dispersion of the one-step differences: exactly 1.
      {5, 2, {10, 11, 12, 13, 14}, 1.0},
      {4, 2, {7, 7, 7, 7}, 1.0},
  };
  for (const auto& c : cases) {
    VarianceRatio<double> vr(real_source<double>(), c.period, c.lag);
    const auto out = feed(vr, real_bars<double>(c.in));
    for (std::size_t i = 0; i + 1 < out.size(); ++i) EXPECT_FALSE(out[i].has_value()) << i;
    EXPECT_TRUE(same(out.back(), c.last)) << show(out.back());
  }
}

TEST(VarianceRatio, GapsAndNonFiniteValues) {
  VarianceRatio<Atom> vr(real_source<Atom>(), 4, 2);
  const auto out = feed(vr, real_bars<Atom>({0, 1, kNone, 3, 4, kNone}));
  EXPECT_TRUE(same_outs(out, {kNone, kNone, kNone, kNone, 0.7500000000000007, kNone}));
  EXPECT_FALSE(vr.is_ready());

  // A NaN or an infinity gives NaN for exactly the `period` bars it is in
  // the window, finite values once it has left.
  for (double bad : {kNaN, kInf}) {
    VarianceRatio<double> v(real_source<double>(), 4, 2);
    const auto o = feed(v, real_bars<double>({0, 1, 3, 4, bad, 5, 7, 8, 9, 11, 12}));
    for (std::size_t i = 4; i < 8; ++i) EXPECT_TRUE(is_nan(o[i])) << i;
    for (std::size_t i = 8; i < o.size(); ++i) EXPECT_TRUE(o[i] && std::isfinite(*o[i])) << i;
  }
}

TEST(VarianceRatio, ConstructionChecksAndAccounting) {
  const std::string too_short = "variance_ratio period must be at least lag + 2 (need >1 overlapping block)";
  EXPECT_EQ(indicators::variance_ratio_check(3, 2).error(), too_short);
  EXPECT_EQ(indicators::variance_ratio_check(0, kCountMax).error(), too_short);
  EXPECT_TRUE(indicators::variance_ratio_check(4, 2).ok());
  EXPECT_TRUE(indicators::variance_ratio_check(2, 0).ok());  // the node itself admits lag 0 and 1
  try {
    VarianceRatio<double> v(real_source<double>(), 4, 3);
    FAIL();
  } catch (const Stop& s) {
    EXPECT_EQ(s.message(), too_short);
  }
  EXPECT_EQ(accounting_of(VarianceRatio<Atom>(real_source<Atom>(0), 20, 2)), (Accounting{20, 0, 20}));
  EXPECT_EQ(accounting_of(VarianceRatio<Atom>(real_source<Atom>(14, 3, 1), 20, 2)), (Accounting{33, 3, 36}));
  EXPECT_EQ(accounting_of(VarianceRatio<Atom>(real_source<Atom>(1, kCountMax), 20, 2)),
            (Accounting{20, kCountMax, kCountMax}));
}

TEST(VarianceRatio, StateLoading) {
  VarianceRatio<Atom> vr(real_source<Atom>(), 4, 2);
  feed(vr, real_bars<Atom>({0, 1, 3}));
  const Json saved = vr.save_state();
  EXPECT_EQ(json::compact(saved),
            "{\"lag\":2,\"period\":4,\"source\":{\"seen\":3},\"value\":null,\"window\":[0.0,1.0,3.0]}");

  // Another lag: refused after the source and the window were restored.
  VarianceRatio<Atom> other(real_source<Atom>(), 4, 3 - 1);
  Json lag3 = saved;
  lag3["lag"] = 3;
  lag3["source"]["seen"] = 9;
  EXPECT_EQ(other.load_state(lag3).error(), param_mismatch("lag", "3", "2"));
  EXPECT_EQ(other.save_state()["source"]["seen"], 9);
  EXPECT_EQ(json::compact(other.save_state()["window"]), "[0.0,1.0,3.0]");
  // A period saved as a float never equals the configured integer.
  Json period_f = saved;
  period_f["period"] = 4.0;
  EXPECT_EQ(other.load_state(period_f).error(), param_mismatch("period", "4.0", "4"));
  // Without "period" and "lag" (or with them null) the state loads.
  Json bare = saved;
  bare.erase("period");
  bare["lag"] = nullptr;
  ASSERT_TRUE(other.load_state(bare).ok());
  EXPECT_EQ(other.update(real_bars<Atom>({4})[0]), 0.7500000000000007);

  Json no_window = saved;
  no_window.erase("window");
  EXPECT_EQ(other.load_state(no_window).error().rfind("field `window`: invalid type: null", 0), 0u)
      << other.load_state(no_window).error();
  Json text = saved;
  text["window"] = js("[1, \"x\"]");
  EXPECT_EQ(other.load_state(text).error().rfind("field `window`: invalid type: string", 0), 0u);
  // A window longer than the period is refused; saved at a longer period it
  // is reported as that mismatch.
  Json long_window = saved;
  long_window["window"] = js("[1,2,3,4,5]");
  EXPECT_EQ(other.load_state(long_window).error(), "field `window`: window holds 5 samples, more than its period of 4");
  long_window["period"] = 5;
  EXPECT_EQ(other.load_state(long_window).error(), param_mismatch("period", "5", "4"));
  // A NaN saved as null comes back as NaN.
  Json with_null = saved;
  with_null["window"] = js("[0, null, 3]");
  ASSERT_TRUE(other.load_state(with_null).ok());
  EXPECT_TRUE(is_nan(other.update(real_bars<Atom>({4})[0])));
}

}  // namespace
}  // namespace kavora::stats_test
