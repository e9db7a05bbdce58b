// The column batch of the window statistics (standard deviation, z-score,
// skewness, kurtosis), Bollinger bands, MACD and the rolling extremes, over
// sources with and without a column form, and the states a column leaves
// behind (last value, a state seeded in part, a stop inside a chunk).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/state.hpp"
#include "column_fixtures.hpp"
#include "indicators/leaves/bar_field.hpp"
#include "indicators/bands/bollinger.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/averages/ema.hpp"
#include "indicators/operators/extreme.hpp"
#include "indicators/oscillators/macd.hpp"
#include "indicators/stats/moments.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/kernels/window_stats.hpp"
#include "indicators/stats/stddev.hpp"
#include "market/candle.hpp"
#include "node_fixtures.hpp"
#include "runtime/indicator.hpp"
#include "util/stop.hpp"

namespace kavora::testing {
namespace {

using indicators::BarClose;
using indicators::BarField;
using indicators::BarHigh;
using indicators::BarLow;
using indicators::Bollinger;
using indicators::Ema;
using indicators::Extreme;
using indicators::Identity;
using indicators::Kurtosis;
using indicators::Macd;
using indicators::MaxOp;
using indicators::MinOp;
using indicators::RealChain;
using indicators::Skewness;
using indicators::Sma;
using indicators::StdDev;
using indicators::ZScore;
using market::Candle;
using runtime::Chain;
using runtime::erase;
using namespace column;

template <class I>
using Max = Extreme<RealChain<I>, MaxOp>;
template <class I>
using Min = Extreme<RealChain<I>, MinOp>;

TEST(ColumnStats, CentredSumOfSquaresKeepsItsOrder) {
  // Magnitudes far apart, so that any other order of the additions rounds
  // differently; every length up to three blocks and a tail.
  std::vector<double> xs;
  for (int i = 0; i < 15; ++i) xs.push_back((i % 3 == 0 ? 1e8 : 1.0) * (1.0 + 0.37 * i) * (i % 2 == 0 ? 1.0 : -1.0));
  for (std::size_t n = 0; n <= xs.size(); ++n) {
    for (const double mean : {0.0, 3.25, -1e7}) {
      double p[4] = {0.0, 0.0, 0.0, 0.0};
      std::size_t i = 0;
      for (; i + 4 <= n; i += 4)
        for (std::size_t l = 0; l < 4; ++l) p[l] = p[l] + (xs[i + l] - mean) * (xs[i + l] - mean);
      for (; i < n; ++i) p[0] = p[0] + (xs[i] - mean) * (xs[i] - mean);
      const double want = (p[0] + p[1]) + (p[2] + p[3]);
      EXPECT_TRUE(same(want, indicators::centred_sum_sq_run(xs.data(), n, mean))) << "n " << n << " mean " << mean;
    }
  }
  std::vector<double> nan = {1.0, 2.0, kNaN, 4.0, 5.0};
  EXPECT_TRUE(std::isnan(indicators::centred_sum_sq_run(nan.data(), nan.size(), 1.0)));
}

TEST(ColumnStats, WindowStatisticsOverSourcesWithGaps) {
  const auto xs = numbers();
  const auto fs = numbers(false);
  for (Count p : {Count{1}, Count{3}, Count{14}, Count{200}}) {
    SCOPED_TRACE("period " + std::to_string(p));
    check_all([p] { return StdDev<double>(holes<false>(), p); }, fs, xs);
    check_all([p] { return StdDev<double>(holes<true>(), p); }, fs, xs);
    check_all([p] { return StdDev<double>(identity(), p); }, fs, xs);
    check_all([p] { return ZScore<double>(holes<true>(), p); }, fs, xs);
    check_all([p] { return ZScore<double>(identity(), p); }, fs, xs);
    // The statistics without a slot form take the window per row.
    check_all([p] { return Skewness<double>(holes<true>(), p); }, fs, xs);
    check_all([p] { return Kurtosis<double>(holes<false>(), p); }, fs, xs);
  }
}

TEST(ColumnStats, ZScoreOfAFlatWindowIsZero) {
  // Constant stretches give a variance below the threshold (and exactly 0).
  std::vector<double> xs(300, 5.0);
  for (std::size_t i = 150; i < 300; i += 3) xs[i] = 5.0 + 1e-9 * static_cast<double>(i);
  xs[100] = -0.0;
  check_all([] { return ZScore<double>(holes<true>(), 4); }, xs, xs);
}

TEST(ColumnStats, BollingerOverSourcesWithGaps) {
  const auto xs = numbers();
  const auto fs = numbers(false);
  for (Count p : {Count{1}, Count{3}, Count{14}, Count{200}}) {
    SCOPED_TRACE("period " + std::to_string(p));
    check_all([p] { return Bollinger<double>(holes<false>(), p, 2.0); }, fs, xs);
    check_all([p] { return Bollinger<double>(holes<true>(), p, 2.0); }, fs, xs);
    check_all([p] { return Bollinger<double>(identity(), p, -1.5); }, fs, xs);
  }
}

TEST(ColumnStats, MacdOverSourcesWithGaps) {
  const auto xs = numbers();
  const auto fs = numbers(false);
  struct Periods {
    Count fast, slow, signal;
  };
  for (const Periods q : {Periods{1, 1, 1}, Periods{3, 2, 5}, Periods{12, 26, 9}, Periods{14, 200, 3}}) {
    SCOPED_TRACE("periods " + std::to_string(q.fast) + "/" + std::to_string(q.slow) + "/" + std::to_string(q.signal));
    check_all([q] { return Macd<double>(holes<false>(), q.fast, q.slow, q.signal); }, fs, xs);
    check_all([q] { return Macd<double>(holes<true>(), q.fast, q.slow, q.signal); }, fs, xs);
    check_all([q] { return Macd<double>(identity(), q.fast, q.slow, q.signal); }, fs, xs);
  }
}

TEST(ColumnStats, RollingExtremesOverSourcesWithGaps) {
  // NaN and infinity enter the deques here: a NaN entry is never dominated.
  const auto xs = numbers();
  const auto fs = numbers(false);
  for (std::size_t p : {std::size_t{1}, std::size_t{3}, std::size_t{14}, std::size_t{200}}) {
    SCOPED_TRACE("period " + std::to_string(p));
    check_all([p] { return Max<double>(holes<false>(), p); }, fs, xs);
    check_all([p] { return Max<double>(holes<true>(), p); }, fs, xs);
    check_all([p] { return Min<double>(holes<true>(), p); }, fs, xs);
    // The source held by value, as the bare identity leaf builds it.
    check_all([p] { return Extreme<Identity<double>, MaxOp>(Identity<double>(), p); }, fs, xs);
    check_all([p] { return Extreme<Identity<double>, MinOp>(Identity<double>(), p); }, fs, xs);
  }
}

TEST(ColumnStats, RepeatedExtremesKeepTheNewestEntry) {
  // Ties, plateaus and monotone runs: the deque grows to the period and
  // empties to one entry.
  std::vector<double> xs;
  for (int i = 0; i < 300; ++i) xs.push_back(static_cast<double>((i / 17) % 2 == 0 ? i % 5 : 300 - i));
  for (std::size_t i = 60; i < 90; ++i) xs[i] = 7.0;
  for (std::size_t p : {std::size_t{2}, std::size_t{16}, std::size_t{129}}) {
    check_all([p] { return Max<double>(holes<true>(), p); }, xs, xs);
    check_all([p] { return Min<double>(identity(), p); }, xs, xs);
  }
}

TEST(ColumnStats, CandleSources) {
  const auto cs = candles();
  const auto fs = candles(false);
  for (Count p : {Count{1}, Count{14}, Count{200}}) {
    SCOPED_TRACE("period " + std::to_string(p));
    check_all([p] { return Extreme<BarField<BarHigh>, MaxOp>(BarField<BarHigh>(), p); }, fs, cs);
    check_all([p] { return Extreme<BarField<BarLow>, MinOp>(BarField<BarLow>(), p); }, fs, cs);
    check_all([p] { return Bollinger<Candle>(erase(BarField<BarClose>()), p, 2.0); }, fs, cs);
    check_all([p] { return StdDev<Candle>(erase(BarField<BarHigh>()), p); }, fs, cs);
  }
}

TEST(ColumnStats, NestedColumnNodes) {
  const auto xs = numbers();
  const auto fs = numbers(false);
  check_all([] { return StdDev<double>(erase(Max<double>(holes<true>(), 5)), 4); }, fs, xs);
  check_all([] { return Max<double>(erase(StdDev<double>(holes<false>(), 3)), 130); }, fs, xs);
  check_all([] { return Bollinger<double>(erase(Ema<double>(holes<true>(), 5)), 20, 2.0); }, fs, xs);
  check_all([] { return Macd<double>(erase(Sma<double>(erase(Min<double>(identity(), 3)), 4)), 5, 7, 3); }, fs, xs);
  check_all([] { return Extreme<Identity<double>, MaxOp>(Identity<double>(), 20); }, fs, xs);
}

TEST(ColumnStats, RecordLinesOverALineMajorBlock) {
  const auto xs = numbers();
  check_lines([] { return Macd<double>(holes<true>(), 12, 26, 9); }, xs);
  check_lines([] { return Macd<double>(identity(), 3, 2, 5); }, xs);
  check_lines([] { return Bollinger<double>(holes<false>(), 20, 2.0); }, xs);
  check_lines([] { return Bollinger<double>(identity(), 3, 1.0); }, xs);
}

TEST(ColumnStats, MacdRestoredSeededInPart) {
  // A restored state in which only some averages are seeded: the column
  // seeds the others on the next present row, as update does.
  const auto xs = numbers(false);
  Macd<double> warm(holes<true>(), 3, 5, 4);
  for (std::size_t i = 0; i < 20; ++i) warm.update(xs[i]);
  for (const char* unseeded : {"signal_ema", "fast", "slow"}) {
    SCOPED_TRACE(unseeded);
    Json state = warm.save_state();
    state[unseeded]["value"] = Json(nullptr);
    auto make = [&] {
      Macd<double> m(holes<true>(), 3, 5, 4);
      EXPECT_TRUE(m.load_state(state).ok());
      return m;
    };
    check_slices(make, xs);
    check_last_value(make, xs);
  }
}

// A stop inside the second chunk of a record node: nothing of the batch is
// kept, the rows before the stop are written and the rows after it are not.
template <class Make>
void check_record_stop(Make make) {
  using R = typename decltype(make())::Output;
  auto xs = numbers();
  xs[150] = 1e9;
  auto c = erase(make());
  for (std::size_t i = 0; i < 10; ++i) c.update(xs[i]);
  const Json before = c.save_state();
  auto ref = make();
  for (std::size_t i = 0; i < 10; ++i) ref.update(xs[i]);
  std::vector<std::optional<R>> want;
  for (std::size_t i = 0; i < 150; ++i) want.push_back(ref.update(xs[i]));
  const std::optional<R> marker = R{-1.0, -1.0, -1.0};
  std::vector<std::optional<R>> out(xs.size(), marker);
  EXPECT_EQ(stop_message([&] { c.update_slice(std::span<const double>(xs), std::span(out)); }), "Holes: refusing 1e9");
  EXPECT_TRUE(json::strict_equal(c.save_state(), before));
  for (std::size_t i = 0; i < 150; ++i) ASSERT_TRUE(same_out(want[i], out[i])) << "bar " << i;
  for (std::size_t i = 150; i < xs.size(); ++i) ASSERT_TRUE(same_out(marker, out[i])) << "bar " << i;
}

TEST(ColumnStats, StopInsideAChunk) {
  check_stop([] { return StdDev<double>(holes<true>(), 5); });
  check_stop([] { return Skewness<double>(holes<false>(), 5); });
  check_stop([] { return Max<double>(holes<true>(), 5); });
  check_stop([] { return StdDev<double>(erase(Max<double>(holes<false>(), 3)), 4); });
  check_record_stop([] { return Macd<double>(holes<true>(), 3, 5, 4); });
  check_record_stop([] { return Bollinger<double>(holes<false>(), 5, 2.0); });
}

}  // namespace
}  // namespace kavora::testing
