/*
 * Feeds samples one at a time to three running averages and compares the results with values
 * worked out by hand or by direct weighting. The weighted and Wilder averages return nothing until
 * their period is filled, while the exponential one answers from its first sample. All three carry
 * state from update to update, so a NaN or a seed has effects that last until reset().
 */
#include <cmath>
#include <optional>
#include <vector>

#include "indicators/kernels/ema_state.hpp"
#include "indicators/kernels/wilder_state.hpp"
#include "indicators/kernels/wma_state.hpp"
#include "fixtures.hpp"

namespace ki = kavora::indicators;
using namespace kavora::kernel_test;

TEST(WmaState, WeightsRiseTowardsTheNewest) {
  ki::WmaState w(3);
  EXPECT_EQ(w.update(1), std::nullopt);
  EXPECT_EQ(w.update(2), std::nullopt);
  EXPECT_EQ(w.update(3), std::optional<double>(14.0 / 6.0));
  // weighted = 3·4 + (14 − 6) = 20, sum = 4 + (6 − 1) = 9.
  EXPECT_EQ(w.update(4), std::optional<double>(20.0 / 6.0));
  EXPECT_EQ(w.weighted(), 20.0);
  EXPECT_EQ(w.sum(), 9.0);
  EXPECT_EQ(w.current(), std::optional<double>(20.0 / 6.0));

  ki::WmaState one(1);
  for (double x : {3.5, -2.0, 8.0}) EXPECT_EQ(one.update(x), std::optional<double>(x));
}

TEST(WmaState, MatchesDirectWeightingOnSmallIntegers) {
  // Integer samples keep every intermediate exact, so the recurrence must
  // agree with Σ wᵢ·xᵢ / (n (n + 1) / 2) exactly.
  const std::size_t n = 6;
  ki::WmaState w(n);
  std::vector<double> xs;
  // 7919 leaves 7 modulo 23, so the samples run -11, -4, 3, 10, -6 and so on, whole numbers from
  // -11 to 11.
  for (int i = 0; i < 40; ++i) xs.push_back(static_cast<double>((i * 7919) % 23) - 11.0);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const auto v = w.update(xs[i]);
    ASSERT_EQ(v.has_value(), i + 1 >= n);
    if (!v) continue;
    double acc = 0.0;
    // Weight 1 goes to the oldest sample in the window and weight 6 to xs[i]; the weights add up
    // to 6 · 7 / 2 = 21.
    for (std::size_t k = 0; k < n; ++k) acc += static_cast<double>(k + 1) * xs[i + 1 - n + k];
    ASSERT_EQ(*v, acc / 21.0) << i;
  }
}

TEST(WmaState, NaNPersistsUntilReset) {
  ki::WmaState w(2);
  w.update(std::nan(""));
  w.update(1);
  // Pushes the NaN out of the window of two, yet the result stays NaN because each sum is derived
  // from the one before.
  w.update(2);
  EXPECT_TRUE(std::isnan(*w.current()));
  w.reset();
  EXPECT_EQ(w.len(), 0u);
  EXPECT_EQ(w.sum(), 0.0);
  EXPECT_EQ(w.weighted(), 0.0);
  w.update(1);
  EXPECT_EQ(w.update(4), std::optional<double>(9.0 / 3.0));
}

TEST(EmaState, SeedsThenSmooths) {
  ki::EmaState e(9);
  EXPECT_EQ(e.alpha(), 0.2);
  EXPECT_EQ(e.value(), std::nullopt);
  EXPECT_EQ(e.update(10), 10.0);
  // With alpha 2 / (9 + 1) = 0.2, the seed 10 moves to 12 here and to 13.6 on the next line.
  EXPECT_EQ(e.update(20), 20.0 * 0.2 + 0.8 * 10.0);
  EXPECT_EQ(e.update(20), (20.0 * 0.2) + ((1.0 - 0.2) * (20.0 * 0.2 + 0.8 * 10.0)));

  ki::EmaState one(1);
  EXPECT_EQ(one.alpha(), 1.0);
  for (double x : {1.0, -7.0, 3.25}) EXPECT_EQ(one.update(x), x);

  e.reset();
  EXPECT_EQ(e.value(), std::nullopt);
  EXPECT_EQ(e.update(5), 5.0);
  EXPECT_EQ(e.alpha(), 0.2);
}

TEST(EmaState, FactorChecks) {
  EXPECT_EQ(stop_message([] { ki::EmaState e(0); }), "EMA period must be greater than zero");
  // NaN compares false with everything, so a check written as a <= 0 || a > 1 would let it
  // through.
  for (double a : {0.0, -0.5, 1.5, std::nan(""), double(INFINITY)})
    EXPECT_EQ(stop_message([&] { ki::EmaState::with_alpha(a); }), "alpha must be in (0, 1]") << a;
  EXPECT_EQ(ki::EmaState::with_alpha(1.0).alpha(), 1.0);
  EXPECT_EQ(ki::EmaState::with_alpha(0.25).alpha(), 0.25);
}

TEST(WilderState, SeedsWithTheMeanThenSmooths) {
  ki::WilderState w(3);
  EXPECT_EQ(w.update(1), std::nullopt);
  EXPECT_EQ(w.update(2), std::nullopt);
  EXPECT_EQ(w.update(3), std::optional<double>(2.0));
  // The old average weighs period - 1: (2 · 2 + 6) / 3.
  EXPECT_EQ(w.update(6), std::optional<double>(10.0 / 3.0));
  // Count and sum serve the seed only: 1 + 2 + 3 = 6 is unchanged by the fourth sample.
  EXPECT_EQ(w.seen(), 3u);
  EXPECT_EQ(w.sum(), 6.0);

  ki::WilderState one(1);
  EXPECT_EQ(one.update(4), std::optional<double>(4.0));
  EXPECT_EQ(one.update(-9), std::optional<double>(-9.0));

  w.update(std::nan(""));
  EXPECT_TRUE(std::isnan(*w.update(1)));
  w.reset();
  EXPECT_EQ(w.value(), std::nullopt);
  EXPECT_EQ(w.seen(), 0u);
  EXPECT_EQ(w.sum(), 0.0);
  EXPECT_EQ(stop_message([] { ki::WilderState s(0); }), "Wilder period must be greater than zero");
}

TEST(WmaState, ZeroPeriodStops) {
  EXPECT_EQ(stop_message([] { ki::WmaState w(0); }), "WMA period must be greater than zero");
}
