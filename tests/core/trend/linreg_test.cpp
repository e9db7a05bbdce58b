/*
 * Checks the LinReg node, which fits a least-squares line through the last `period` values of its
 * source. A bar counter supplies x, and the pairs go into a window with running sums, from which
 * slope, intercept, value at the newest bar and r2 are derived. The counter advances even when a
 * value is missing, so gaps show up as distances on the x axis. The tests pin worked fits,
 * rounding limits, reset, and the order in which a state is restored: source, window, counter,
 * then the lines. A last group checks the line order of the multi-output records.
 */
#include "indicators/trend/linreg.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "indicators/trend/aroon.hpp"
#include "indicators/trend/dmi_adx.hpp"
#include "node_harness.hpp"

namespace kavora::trend_test {
namespace {

using indicators::LinReg;
using indicators::LinRegValue;
using Fit = std::optional<LinRegValue>;

template <class In>
class LinRegRoots : public ::testing::Test {};
TYPED_TEST_SUITE(LinRegRoots, RealRoots);

TYPED_TEST(LinRegRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto bars = real_bars<In>(closes(walk(60)));
  for (Count period : {2, 3, 20}) testing::check_node([&] { return LinReg<In>(real_source<In>(), period); }, bars);
}

TYPED_TEST(LinRegRoots, WorkedExamples) {
  using In = TypeParam;
  // The expected record reads slope, intercept, value, r2. The intercept is the line's height at
  // the oldest pair in the window, not at bar 0: for 1, 3, 5, 7 with period 3 the window is 3, 5,
  // 7, so it is 3. Equal values give slope 0 and r2 0, although the line fits them exactly.
  struct Case {
    Count period;
    std::vector<std::optional<double>> xs;
    LinRegValue last;
  };
  const Case cases[] = {
      {3, {1, 3, 5}, {2, 1, 5, 1}}, {3, {1, 3, 5, 7}, {2, 3, 7, 1}}, {3, {5, 5, 5}, {0, 5, 5, 0}},
      {3, {1, 2, 3}, {1, 1, 3, 1}}, {2, {2, 4}, {2, 2, 4, 1}},       {2, {4, 4}, {0, 4, 4, 0}},
  };
  for (const auto& c : cases) {
    LinReg<In> lr(real_source<In>(), c.period);
    const auto out = feed(lr, real_bars<In>(c.xs));
    // Writing the bound as i + 1 < period avoids subtracting from the count.
    for (std::size_t i = 0; i + 1 < c.period; ++i) EXPECT_EQ(out[i], std::nullopt);
    ASSERT_TRUE(out.back().has_value());
    EXPECT_EQ(*out.back(), c.last) << c.xs.size() << " values, period " << c.period;
    EXPECT_EQ(lr.value(), out.back());
  }
  // r2 = 27/28 up to the last bits, which depend on the order of the
  // second pass over the window.
  LinReg<In> curved(real_source<In>(), 3);
  // Around the means 1 and 7/3 the products sum to 3 and the squares of x to 2, so the slope is
  // 1.5 and the intercept 7/3 - 1.5. With 14/3 as the sum of squares of y, r2 is 9 / (2 * 14/3) =
  // 27/28.
  const auto c = feed(curved, real_bars<In>({1, 2, 4})).back();
  EXPECT_EQ(c->slope, 1.5);
  EXPECT_EQ(c->intercept, 0.8333333333333335);
  EXPECT_EQ(c->value, 3.8333333333333335);
  EXPECT_NEAR(c->r2, 0.9642857142857143, 4e-16);

  // A perfect falling line: slope -2 and r2 1 within rounding, never above 1.
  LinReg<In> down(real_source<In>(), 5);
  const auto fit = feed(down, real_bars<In>({10, 8, 6, 4, 2, 0, -2})).back();
  EXPECT_DOUBLE_EQ(fit->slope, -2.0);
  EXPECT_LE(fit->r2, 1.0);
  EXPECT_NEAR(fit->r2, 1.0, 1e-12);
}

template <class In>
class LinRegGaps : public ::testing::Test {};
TYPED_TEST_SUITE(LinRegGaps, GappyRoots);

TYPED_TEST(LinRegGaps, HarnessWithGaps) {
  using In = TypeParam;
  const auto bars = real_bars<In>(closes(with_gaps(walk(60))));
  // Unlike the candle nodes, this one drops its value on a bar without one, so value() is expected
  // to equal the last output.
  testing::check_node([] { return LinReg<In>(real_source<In>(), 5); }, bars, gap_options(false));
}

TYPED_TEST(LinRegGaps, AMissingValueKeepsItsPlaceOnTheXAxis) {
  using In = TypeParam;
  LinReg<In> lr(real_source<In>(), 3);
  // The third bar brings just the second pair, so the fit waits for the fourth. Had the gap not
  // counted, x would run 0, 1, 2 and the slope would be 3.
  const auto out = feed(lr, real_bars<In>({1, std::nullopt, 5, 7}));
  EXPECT_EQ(out[0], std::nullopt);
  EXPECT_EQ(out[1], std::nullopt);
  EXPECT_EQ(out[2], std::nullopt);
  ASSERT_TRUE(out[3]);
  // Pairs (0, 1), (2, 5), (3, 7): on the line y = 2x + 1.
  EXPECT_DOUBLE_EQ(out[3]->slope, 2.0);
  EXPECT_DOUBLE_EQ(out[3]->value, 7.0);
  EXPECT_NEAR(out[3]->intercept, 1.0, 1e-12);
  EXPECT_EQ(lr.save_state()["cov"]["window"], js("[[0.0,1.0],[2.0,5.0],[3.0,7.0]]"));
  // A missing value after the fit clears the lines.
  EXPECT_EQ(lr.update(real_bars<In>({std::nullopt})[0]), std::nullopt);
  EXPECT_FALSE(lr.is_ready());
  // Five bars have passed, two of them without a value, and the counter includes both.
  EXPECT_EQ(lr.bar(), 5.0);
}

TEST(LinReg, WhereTheIndexStartsDoesNotMatter) {
  auto xs = closes(walk(1020, 3));
  LinReg<double> late(real_source<double>(), 20), fresh(real_source<double>(), 20);
  const auto lo = feed(late, real_bars<double>(xs)).back();
  // The late node fits x from 1000 to 1019 and the fresh one 0 to 19, over the same twenty values.
  // The tolerances allow for rounding in sums over large x.
  xs.erase(xs.begin(), xs.end() - 20);
  const auto fo = feed(fresh, real_bars<double>(xs)).back();
  EXPECT_NEAR(lo->slope, fo->slope, 1e-9);
  EXPECT_NEAR(lo->r2, fo->r2, 1e-9);
  EXPECT_NEAR(lo->value, fo->value, 1e-7);
  EXPECT_GE(lo->r2, 0.0);
  EXPECT_LE(lo->r2, 1.0);
}

TEST(LinReg, AccountingAndReset) {
  EXPECT_EQ(accounting_of(LinReg<double>(real_source<double>(), 20)), (Accounting{20, 0, 20}));
  EXPECT_EQ(accounting_of(LinReg<double>(real_source<double>(0, 0), 20)), (Accounting{20, 0, 20}));
  // The third value of a source that is ready at bar 4 comes at bar 4 + 3 - 1 = 6; the source's 9
  // is passed on.
  EXPECT_EQ(accounting_of(LinReg<double>(real_source<double>(4, 9), 3)), (Accounting{6, 9, 15}));

  LinReg<double> lr(real_source<double>(), 2);
  feed(lr, real_bars<double>({5, 1, 8, 2}));
  lr.reset();
  EXPECT_EQ(lr.bar(), 0.0);
  feed(lr, real_bars<double>({2, 4}));
  // The first x after a reset is 0 again, and none of the earlier pairs remain.
  EXPECT_EQ(lr.save_state()["cov"]["window"], js("[[0.0,2.0],[1.0,4.0]]"));
}

TEST(LinReg, NonFiniteSourceValuesKeepTheFitNonFinite) {
  LinReg<double> lr(real_source<double>(), 2);
  // NaN is a value, not a gap, so records keep coming. The NaN pair leaves the window at index 3,
  // but subtracting it from a running sum leaves NaN, so later fits stay NaN.
  const auto out = feed(lr, real_bars<double>({1, kNaN, 2, 3, 4}));
  for (std::size_t i = 1; i < out.size(); ++i) {
    ASSERT_TRUE(out[i]);
    EXPECT_TRUE(std::isnan(out[i]->value)) << i;
  }
}

TEST(LinReg, SaveAndLoad) {
  LinReg<double> lr(real_source<double>(), 3);
  feed(lr, real_bars<double>({1, 2}));
  const Json saved = lr.save_state();
  // The saved bar is the x that the next value will get, here 2 after pairs at 0 and 1.
  EXPECT_EQ(json::compact(saved),
            R"({"bar":2.0,"cov":{"period":3,"sum_x":1.0,"sum_y":3.0,"window":[[0.0,1.0],[1.0,2.0]]},)"
            R"("intercept":null,"r2":null,"slope":null,"source":{"seen":2},"value":null})");

  LinReg<double> five(real_source<double>(), 5);
  EXPECT_EQ(five.load_state(saved).error(), "field `cov`: " + period_mismatch(3, 5));

  Json no_bar = saved;
  // An absent counter is an error, unlike one that is present but null, which is accepted further
  // down.
  no_bar.erase("bar");
  LinReg<double> other(real_source<double>(), 3);
  feed(other, real_bars<double>({9}));
  EXPECT_EQ(other.load_state(no_bar).error(), "field `bar`: invalid type: null, expected f64");
  // The source and the window were installed before the failure; the counter was not.
  EXPECT_EQ(other.save_state()["cov"], saved["cov"]);
  EXPECT_EQ(other.save_state()["source"], saved["source"]);
  // It is still 1 from the single value fed above, although the window now holds the two saved
  // pairs.
  EXPECT_EQ(other.bar(), 1.0);

  Json bad_line = saved;
  bad_line["r2"] = "high";
  EXPECT_EQ(other.load_state(bad_line).error(), "field `r2`: invalid type: string \"high\", expected f64");
  EXPECT_EQ(other.load_state(Json(true)).error(), "expected a state object, got true");

  // A saved non-finite counter (null) reads back as NaN rather than failing.
  Json null_bar = saved;
  null_bar["bar"] = nullptr;
  ASSERT_TRUE(other.load_state(null_bar).ok());
  EXPECT_TRUE(std::isnan(other.bar()));
}

TEST(MultiOutputRecords, LinesInRecordOrder) {
  using A = std::array<double, 4>;
  // Both lines() and kLines are indexed by position, so a reordered field would put a number under
  // the wrong name.
  EXPECT_EQ((LinRegValue{1, 2, 3, 4}.lines()), (A{1, 2, 3, 4}));
  EXPECT_EQ(LinRegValue::kLines[3], "r2");
  EXPECT_EQ((indicators::AdxValue{1, 2, 3}.lines()), (std::array<double, 3>{1, 2, 3}));
  EXPECT_EQ(indicators::AdxValue::kLines[2], "adx");
  EXPECT_EQ(indicators::DmiValue::kLines[1], "minus_di");
  EXPECT_EQ((indicators::AroonValue{5, 6, -1}.lines()), (std::array<double, 3>{5, 6, -1}));
  EXPECT_EQ(indicators::AroonValue::kLines[2], "oscillator");
}

TEST(LinReg, ValidatingConstructor) {
  EXPECT_EQ(indicators::linreg_check(0).error(), "window period must be greater than zero");
  EXPECT_EQ(LinReg<double>::create(real_source<double>(), 0).error(), "window period must be greater than zero");
  EXPECT_THROW(LinReg<double>(real_source<double>(), 0), Stop);
  // Period 1: a single point, so a flat fit.
  LinReg<double> one(real_source<double>(), 1);
  // One point has no spread in x, so slope and r2 are 0 and the line passes through the value.
  EXPECT_EQ(*one.update(4.0), (LinRegValue{0, 4, 4, 0}));
}

}  // namespace
}  // namespace kavora::trend_test
