/*
 * Pins the arithmetic, warm-up counts, gap handling and saved state of the exponential average and
 * of Wilder's average. The two differ in how they start: Ema takes its first value as the seed and
 * has an output at once, while Rma waits for `period` values and seeds with their mean. Typed
 * suites repeat the numeric cases over several input types, and the plain tests use double. In
 * most cases a node is built over real_source, driven bar by bar through feed or update, and
 * compared exactly.
 */
#include <gtest/gtest.h>

#include "runtime/state.hpp"
#include "trend/fixtures.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/averages/ema.hpp"
#include "indicators/averages/rma.hpp"
#include "indicators/node/settling.hpp"
#include "node_harness.hpp"

namespace kavora::trend_test {
namespace {

using indicators::Ema;
using indicators::Rma;
using Opt = std::optional<double>;
using Outs = std::vector<Opt>;

// The expected counts fit the smallest k at which (1 - alpha)^k drops below 0.001. Period 3 has
// alpha 0.5, and 0.5^9 = 1/512 is still too large while 0.5^10 = 1/1024 is enough, hence 10.
// Wilder's alpha is 1/period, so its count at period n equals the exponential one at 2n - 1: 18
// appears both for Wilder 3 and for exponential 5. Period 1 keeps nothing of the past and needs 0.
TEST(Settling, CountsByPeriod) {
  struct Case {
    Count period, k, s;
  };
  const Case cases[] = {{1, 0, 0},      {2, 7, 10},      {3, 10, 18},     {5, 18, 31},   {9, 31, 59},
                        {10, 35, 66},   {12, 42, 80},    {14, 49, 94},    {20, 70, 135}, {26, 90, 177},
                        {50, 173, 342}, {100, 346, 688}, {200, 691, 1379}};
  for (const auto& c : cases) {
    const double alpha = 2.0 / (static_cast<double>(c.period) + 1.0);
    EXPECT_EQ(indicators::ema_settling_bars(alpha), c.k) << c.period;
    EXPECT_EQ(indicators::wilder_settling_bars(c.period), c.s) << c.period;
  }
  // Inputs that have no meaningful decay give 0 bars instead of an error.
  EXPECT_EQ(indicators::wilder_settling_bars(0), 0u);
  EXPECT_EQ(indicators::ema_settling_bars(kNaN), 0u);
}

template <class In>
class SmoothingRoots : public ::testing::Test {};
TYPED_TEST_SUITE(SmoothingRoots, RealRoots);

TYPED_TEST(SmoothingRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto bars = real_bars<In>(closes(walk(60)));
  // Period 1 covers the case without memory; 3 and 14 lie well inside the 60 bars, so Rma is
  // checked both before and after its seed. check_node gets a factory rather than a node, so each
  // node it makes starts without history.
  for (Count period : {1, 3, 14}) {
    testing::check_node([&] { return Ema<In>(real_source<In>(), period); }, bars);
    testing::check_node([&] { return Rma<In>(real_source<In>(), period); }, bars);
  }
}

TYPED_TEST(SmoothingRoots, WorkedExamples) {
  using In = TypeParam;
  Ema<In> e(real_source<In>(), 3);
  // With alpha 0.5 each output is halfway between the last output and the new value: 1, (1 + 2)/2
  // = 1.5, (1.5 + 3)/2 = 2.25, (2.25 + 4)/2 = 3.125. These are all exact in binary, so plain
  // equality is enough.
  EXPECT_EQ(feed(e, real_bars<In>({1, 2, 3, 4})), (Outs{1.0, 1.5, 2.25, 3.125}));
  Ema<In> e2(real_source<In>(), 3);
  EXPECT_EQ(feed(e2, real_bars<In>({10, 20, 30})), (Outs{10.0, 15.0, 22.5}));

  Rma<In> r(real_source<In>(), 3);
  const auto ro = feed(r, real_bars<In>({1, 2, 3, 4, 5}));
  // The third bar seeds with (1 + 2 + 3)/3 = 2, and the fourth gives (2 × 2 + 4)/3 = 8/3.
  EXPECT_EQ((Outs{ro[0], ro[1], ro[2], ro[3]}), (Outs{std::nullopt, std::nullopt, 2.0, 8.0 / 3.0}));
  // ((3 - 1) × 8/3 + 5) / 3, rounded at each step: 31/9 to the last bit or two.
  EXPECT_DOUBLE_EQ(*ro[4], 31.0 / 9.0);
  // The same step without tolerance. The expression fixes the order of operations, so an
  // algebraically equal form such as prev + (x - prev)/3 may round differently and fail here.
  EXPECT_EQ(*ro[4], ((-1.0 + 3.0) * (8.0 / 3.0) + 5.0) / 3.0);
  Rma<In> r2(real_source<In>(), 3);
  const auto o = feed(r2, real_bars<In>({1, 2, 3, 6}));
  // The seed is 2 again, then (2 × 2 + 6)/3 = 10/3.
  EXPECT_EQ(o[3], 3.3333333333333335);

  // Period 1 passes every value through, from the first.
  Ema<In> e1(real_source<In>(), 1);
  Rma<In> r1(real_source<In>(), 1);
  const std::vector<Opt> xs{4.25, -1, 1e9};
  EXPECT_EQ(feed(e1, real_bars<In>(xs)), xs);
  EXPECT_EQ(feed(r1, real_bars<In>(xs)), xs);
}

// A separate suite because its input types must be able to express a bar without a value.
template <class In>
class SmoothingGaps : public ::testing::Test {};
TYPED_TEST_SUITE(SmoothingGaps, GappyRoots);

TYPED_TEST(SmoothingGaps, HarnessWithGaps) {
  using In = TypeParam;
  const auto bars = real_bars<In>(closes(with_gaps(walk(60))));
  testing::check_node([] { return Ema<In>(real_source<In>(), 4); }, bars, gap_options(false));
  testing::check_node([] { return Rma<In>(real_source<In>(), 4); }, bars, gap_options(false));
}

TYPED_TEST(SmoothingGaps, ABarWithoutAValueLeavesTheSmoothingAlone) {
  using In = TypeParam;
  Ema<In> e(real_source<In>(), 3);
  // The gap blanks the output and readiness but keeps the remembered 1, so the next value 3 gives
  // (1 + 3)/2 = 2. An average that restarted at the gap would return 3.
  EXPECT_EQ(feed(e, real_bars<In>({1, std::nullopt})), (Outs{1.0, std::nullopt}));
  EXPECT_FALSE(e.is_ready());
  EXPECT_EQ(e.update(real_bars<In>({3})[0]), 2.0);

  // The gap does not count toward the Wilder seed, before or after seeding.
  Rma<In> r(real_source<In>(), 3);
  // The fourth bar carries only the third value, so that is where the seed (1 + 2 + 3)/3 = 2
  // appears.
  EXPECT_EQ(feed(r, real_bars<In>({1, std::nullopt, 2, 3})), (Outs{std::nullopt, std::nullopt, std::nullopt, 2.0}));
  EXPECT_EQ(r.update(real_bars<In>({std::nullopt})[0]), std::nullopt);
  EXPECT_FALSE(r.is_ready());
  // (2 × 2 + 6)/3, the result the average would give had the gap not occurred.
  EXPECT_EQ(r.update(real_bars<In>({6})[0]), 3.3333333333333335);
}

// w and u are the two counts given to the source, and `want` holds the node's own two counts
// followed by their sum.
TEST(EmaRma, Accounting) {
  struct Case {
    Count w, u, period;
    Accounting want;
  };
  // Ema keeps the first count, raised to at least 1, and adds its settling bars to the second:
  // {14, 94} at period 10 becomes 14 and 94 + 35 = 129, in total 143. The last row shows that
  // additions stop at kCountMax instead of wrapping round.
  const Case ema_cases[] = {
      {1, 0, 10, {1, 35, 36}}, {1, 0, 14, {1, 49, 50}},      {20, 0, 10, {20, 35, 55}},
      {0, 0, 1, {1, 0, 1}},    {14, 94, 10, {14, 129, 143}}, {0, kCountMax, 2, {1, kCountMax, kCountMax}},
  };
  for (const auto& c : ema_cases)
    EXPECT_EQ(accounting_of(Ema<double>(real_source<double>(c.w, c.u), c.period)), c.want) << c.period;
  // Rma also adds period - 1 to the first count for its seed: {3, 7} at period 5 becomes 3 + 4 = 7
  // and 7 + 31 = 38, in total 45. A first count of 0 is treated as 1 here too.
  const Case rma_cases[] = {
      {1, 0, 14, {14, 94, 108}}, {1, 0, 2, {2, 10, 12}}, {0, 0, 14, {14, 94, 108}},
      {5, 0, 14, {18, 94, 112}}, {1, 0, 1, {1, 0, 1}},   {3, 7, 5, {7, 38, 45}},
  };
  for (const auto& c : rma_cases)
    EXPECT_EQ(accounting_of(Rma<double>(real_source<double>(c.w, c.u), c.period)), c.want) << c.period;
  // Over the bare value stream.
  EXPECT_EQ(accounting_of(Ema<double>(runtime::erase(indicators::Identity<double>()), 10)), (Accounting{1, 35, 36}));
  EXPECT_EQ(accounting_of(Rma<double>(runtime::erase(indicators::Identity<double>()), 14)), (Accounting{14, 94, 108}));
}

TEST(EmaRma, NaNStaysUntilReset) {
  for (Count period : {1, 3}) {
    Ema<double> e(real_source<double>(), period);
    Rma<double> r(real_source<double>(), period);
    const auto bars = real_bars<double>({1, kNaN, 2, 3, 4, 5});
    const auto eo = feed(e, bars);
    const auto ro = feed(r, bars);
    for (std::size_t i = 1; i < bars.size(); ++i) {
      // The output must be present and NaN, which differs from the absent output of a gap. Each
      // step mixes in the previous output, so later finite values cannot remove it.
      EXPECT_TRUE(eo[i] && std::isnan(*eo[i])) << i;
      // At period 3 the Wilder average has nothing to report until its seed is complete, and the
      // NaN is part of that seed.
      if (i >= period) {
        EXPECT_TRUE(ro[i] && std::isnan(*ro[i])) << i;
      }
    }
    e.reset();
    r.reset();
    EXPECT_EQ(e.update(9.0), 9.0);
    // After a reset Rma collects a whole new seed, so at period 3 a single value yields nothing,
    // while period 1 is seeded by it.
    EXPECT_EQ(r.update(9.0), period == 1 ? Opt(9.0) : std::nullopt);
  }
}

TEST(EmaRma, SavedStatesContinue) {
  // A Wilder average saved mid-seed continues the seed.
  Rma<double> r(real_source<double>(), 3);
  r.update(1.0);
  r.update(2.0);
  const Json saved = r.save_state();
  // The exact text matters because saved states are read back by these keys. Mid-seed the state
  // carries the count and the sum 1 + 2 = 3.0, enough to finish with (3 + 3)/3 = 2 in the node
  // that loads it.
  EXPECT_EQ(json::compact(saved),
            R"({"source":{"seen":2},"state":{"period":3,"seen":2,"sum":3.0,"value":null},"value":null})");
  Rma<double> r2(real_source<double>(), 3);
  ASSERT_TRUE(r2.load_state(saved).ok());
  EXPECT_EQ(r2.update(3.0), 2.0);

  // A smoothed NaN is saved as null: the load leaves the average unseeded.
  Ema<double> e(real_source<double>(), 3);
  e.update(kNaN);
  const Json nan_state = ::kavora::runtime::state::sealed(e.save_state());
  EXPECT_EQ(nan_state["state"]["value"], Json(nullptr));
  EXPECT_EQ(nan_state["value"], Json(nullptr));
  Ema<double> e2(real_source<double>(), 3);
  ASSERT_TRUE(e2.load_state(nan_state).ok());
  // An unseeded average returns its first value as it is; a NaN carried over would have made this
  // NaN.
  EXPECT_EQ(e2.update(5.0), 5.0);

  // An alpha without a value restores an unseeded average.
  Ema<double> e3(real_source<double>(), 3);
  // The alpha must still match the configured one, 2/(3 + 1) = 0.5. The outer `value` is missing
  // as well and is accepted.
  ASSERT_TRUE(e3.load_state(js(R"({"source":{"seen":0},"state":{"alpha":0.5}})")).ok());
  EXPECT_EQ(e3.update(8.0), 8.0);
}

TEST(EmaRma, LoadFailures) {
  Rma<double> r3(real_source<double>(), 3);
  r3.update(1.0);
  Rma<double> r5(real_source<double>(), 5);
  auto st = r5.load_state(r3.save_state());
  EXPECT_EQ(st.error(), "field `state`: " + period_mismatch(3, 5));
  // The source is loaded before the state is checked, so a failed load can leave the node partly
  // changed.
  EXPECT_EQ(r5.save_state()["source"], js(R"({"seen":1})"));

  Ema<double> e3(real_source<double>(), 3);
  Ema<double> e4(real_source<double>(), 4);
  // Alpha is compared, not the period: 2/(3 + 1) = 0.5 against 2/(4 + 1) = 0.4.
  EXPECT_EQ(e4.load_state(e3.save_state()).error(),
            "field `state`: state was saved with a smoothing factor of 0.5 but this run is configured with 0.4 — "
            "resuming continues the same strategy, so the document must not have changed");
  Ema<double> e10(real_source<double>(), 10);
  Ema<double> e12(real_source<double>(), 12);
  EXPECT_EQ(e12.load_state(e10.save_state()).error(),
            "field `state`: state was saved with a smoothing factor of 0.18181818181818182 but this run is "
            "configured with 0.15384615384615385 — resuming continues the same strategy, so the document must "
            "not have changed");

  Ema<double> e(real_source<double>(), 3);
  e.update(2.0);
  const Json before = e.save_state();
  // A document that is not an object is refused before any field is read, so here the node stays
  // exactly as it was.
  EXPECT_EQ(e.load_state(js("[1]")).error(), "expected a state object, got [1]");
  EXPECT_EQ(e.save_state(), before);
  Json bad = before;
  bad["value"] = true;
  EXPECT_EQ(e.load_state(bad).error(), "field `value`: invalid type: boolean `true`, expected f64");
  Json no_state = before;
  no_state.erase("state");
  // A missing key is read as null, so the error speaks of null and not of an absent field.
  EXPECT_TRUE(e.load_state(no_state).error().starts_with("field `state`: invalid type: null"));
}

TEST(EmaRma, FlatBatchOfAWilderAverage) {
  auto chain = runtime::erase(Rma<double>(real_source<double>(), 2));
  const std::vector<double> rows{1, 3, 5};
  std::vector<double> out(3);
  // A flat batch writes plain doubles, so NaN stands for a bar without an output. The seed is (1 +
  // 3)/2 = 2, then (2 + 5)/2 = 3.5, and value() afterwards agrees with the last row.
  chain.update_slice_flat(rows, out);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_EQ(out[1], 2.0);
  EXPECT_EQ(out[2], 3.5);
  EXPECT_EQ(chain.value(), 3.5);
}

TEST(EmaRma, ValidatingConstructors) {
  EXPECT_EQ(indicators::ema_check(0).error(), "alpha must be in (0, 1]");
  EXPECT_TRUE(indicators::ema_check(1).ok());
  // A period of 0 would make alpha 2/(0 + 1) = 2, outside the range, which fits a message about
  // alpha. create returns the refusal as a result, while the constructor throws Stop.
  EXPECT_EQ(Ema<double>::create(real_source<double>(), 0).error(), "alpha must be in (0, 1]");
  EXPECT_THROW(Ema<double>(real_source<double>(), 0), Stop);
  EXPECT_EQ(indicators::wilder_check(0).error(), "Wilder period must be greater than zero");
  EXPECT_EQ(Rma<double>::create(real_source<double>(), 0).error(), "Wilder period must be greater than zero");
  try {
    Rma<double>(real_source<double>(), 0);
    // Without this line a constructor that accepted 0 would let the test pass unnoticed.
    FAIL() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.message(), "Wilder period must be greater than zero");
  }
  // The Python path builds the state through EmaState(period).
  Ema<double> e(real_source<double>(), indicators::EmaState(3));
  EXPECT_EQ(e.alpha(), 0.5);
}

}  // namespace
}  // namespace kavora::trend_test
