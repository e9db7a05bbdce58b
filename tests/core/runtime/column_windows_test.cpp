// The column batch of the window nodes read off a sorted or paired window:
// linear regression (its four lines), percentile and percentile rank, the
// variance ratio and the pairwise statistics, over sources with and without
// a column form, resumed from a saved state, into a line-major block, and
// with a stop inside a chunk.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "column_fixtures.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/bands/bollinger.hpp"
#include "indicators/control/shared_component.hpp"
#include "indicators/leaves/bar_field.hpp"
#include "indicators/stats/pairwise.hpp"
#include "indicators/stats/percentile.hpp"
#include "indicators/stats/variance_ratio.hpp"
#include "indicators/trend/linreg.hpp"
#include "market/candle.hpp"
#include "node_fixtures.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/stop.hpp"

namespace kavora::testing {
namespace {

using indicators::BarClose;
using indicators::BarField;
using indicators::BarHigh;
using indicators::BarLow;
using indicators::BarOpen;
using indicators::BarTypical;
using indicators::BarVolume;
using indicators::Beta;
using indicators::Bollinger;
using indicators::Correlation;
using indicators::Covariance;
using indicators::LinReg;
using indicators::LinRegValue;
using indicators::Percentile;
using indicators::PercentileRank;
using indicators::Shared;
using indicators::Sma;
using indicators::VarianceRatio;
using market::Candle;
using runtime::erase;
using namespace column;

template <class Make, class In>
void windows_check_resumed(Make make, const std::vector<In>& in) {
  check_resumed_column(make, in, 37, false);
}

template <class Make, class In>
void windows_check(Make make, const std::vector<In>& finite, const std::vector<In>& in) {
  check_all(make, finite, in);
  windows_check_resumed(make, finite);
}

TEST(ColumnWindows, LinearRegressionOverSourcesWithGaps) {
  // A gap leaves a hole on the x axis: the pairs of a window are not evenly
  // spaced after one.
  const auto xs = numbers();
  const auto fs = numbers(false);
  for (Count p : {Count{1}, Count{2}, Count{14}, Count{200}}) {
    SCOPED_TRACE("period " + std::to_string(p));
    windows_check([p] { return LinReg<double>(holes<false>(), p); }, fs, xs);
    windows_check([p] { return LinReg<double>(holes<true>(), p); }, fs, xs);
    windows_check([p] { return LinReg<double>(identity(), p); }, fs, xs);
    check_lines([p] { return LinReg<double>(holes<true>(), p); }, xs);
  }
  const auto cs = candles();
  const auto cf = candles(false);
  windows_check([] { return LinReg<Candle>(erase(BarField<BarClose>()), 20); }, cf, cs);
  check_lines([] { return LinReg<Candle>(erase(BarField<BarClose>()), 20); }, cs);
}

TEST(ColumnWindows, LinearRegressionOfAFlatSource) {
  // A flat window: slope 0 and r² 0, then a line again.
  std::vector<double> xs(300, 5.0);
  for (std::size_t i = 150; i < 300; ++i) xs[i] = 5.0 + 0.25 * static_cast<double>(i);
  windows_check([] { return LinReg<double>(identity(), 8); }, xs, xs);
}

TEST(ColumnWindows, LinearRegressionStopInsideAChunk) {
  // Nothing of the batch is kept, the rows before the stop are written and
  // the rows after it are not.
  auto xs = numbers();
  xs[150] = 1e9;
  auto make = [] { return LinReg<double>(holes<true>(), 5); };
  auto c = erase(make());
  auto ref = make();
  for (std::size_t i = 0; i < 10; ++i) {
    c.update(xs[i]);
    ref.update(xs[i]);
  }
  const Json before = c.save_state();
  std::vector<std::optional<LinRegValue>> want;
  for (std::size_t i = 0; i < 150; ++i) want.push_back(ref.update(xs[i]));
  const std::optional<LinRegValue> marker = LinRegValue{-1.0, -1.0, -1.0, -1.0};
  std::vector<std::optional<LinRegValue>> out(xs.size(), marker);
  EXPECT_EQ(stop_message([&] { c.update_slice(std::span<const double>(xs), std::span(out)); }), "Holes: refusing 1e9");
  EXPECT_TRUE(json::strict_equal(c.save_state(), before));
  for (std::size_t i = 0; i < 150; ++i) ASSERT_TRUE(same_out(want[i], out[i])) << "bar " << i;
  for (std::size_t i = 150; i < xs.size(); ++i) ASSERT_TRUE(same_out(marker, out[i])) << "bar " << i;
}

TEST(ColumnWindows, OrderStatisticsOverSourcesWithGaps) {
  // NaN samples stand first in the sorted copy and leave it again.
  const auto xs = numbers();
  const auto fs = numbers(false);
  for (Count p : {Count{1}, Count{3}, Count{14}, Count{200}}) {
    SCOPED_TRACE("period " + std::to_string(p));
    for (const double pct : {0.0, 0.3, 1.0}) {
      windows_check([p, pct] { return Percentile<double>(holes<true>(), p, pct); }, fs, xs);
      windows_check([p, pct] { return Percentile<double>(identity(), p, pct); }, fs, xs);
    }
    windows_check([p] { return PercentileRank<double>(holes<false>(), p); }, fs, xs);
    windows_check([p] { return PercentileRank<double>(identity(), p); }, fs, xs);
  }
  const auto cs = candles();
  const auto cf = candles(false);
  windows_check([] { return Percentile<Candle>(erase(BarField<BarClose>()), 20, 0.5); }, cf, cs);
  windows_check([] { return PercentileRank<Candle>(erase(BarField<BarClose>()), 20); }, cf, cs);
}

TEST(ColumnWindows, VarianceRatioOverSourcesWithGaps) {
  const auto xs = numbers();
  const auto fs = numbers(false);
  struct Shape {
    Count period, lag;
  };
  for (const Shape q : {Shape{4, 2}, Shape{20, 5}, Shape{200, 2}}) {
    SCOPED_TRACE("period " + std::to_string(q.period) + " lag " + std::to_string(q.lag));
    windows_check([q] { return VarianceRatio<double>(holes<true>(), q.period, q.lag); }, fs, xs);
    windows_check([q] { return VarianceRatio<double>(holes<false>(), q.period, q.lag); }, fs, xs);
    windows_check([q] { return VarianceRatio<double>(identity(), q.period, q.lag); }, fs, xs);
  }
  // A flat stretch: one-step differences that do not vary give 1.
  std::vector<double> flat(300, 2.0);
  for (std::size_t i = 200; i < 300; ++i) flat[i] = static_cast<double>(i % 7);
  windows_check([] { return VarianceRatio<double>(identity(), 6, 2); }, flat, flat);
}

TEST(ColumnWindows, PairStatisticsOverLegsWithGaps) {
  // Each leg runs its own column (or is read straight off the inputs); a
  // pair enters the window only where both legs yield.
  const auto xs = numbers();
  const auto fs = numbers(false);
  const auto scaled = [] { return erase(Sma<double>(holes<false>(), 3)); };
  for (Count p : {Count{1}, Count{5}, Count{200}}) {
    SCOPED_TRACE("period " + std::to_string(p));
    windows_check([p] { return Correlation<double>(holes<true>(), holes<false>(), p); }, fs, xs);
    windows_check([p, scaled] { return Correlation<double>(identity(), scaled(), p); }, fs, xs);
    windows_check([p] { return Covariance<double>(holes<false>(), identity(), p); }, fs, xs);
    windows_check([p, scaled] { return Beta<double>(scaled(), holes<true>(), p); }, fs, xs);
    windows_check([p] { return Beta<double>(identity(), identity(), p); }, fs, xs);
  }
  const auto cs = candles();
  const auto cf = candles(false);
  windows_check([] { return Correlation<Candle>(erase(BarField<BarHigh>()), erase(BarField<BarLow>()), 20); }, cf, cs);
  // Over candle columns: a field leg reads its column, other legs run over
  // candles staged with the fields they read.
  windows_check(
      [] {
        return Covariance<Candle>(erase(BarField<BarVolume>()), erase(Sma<Candle>(erase(BarField<BarOpen>()), 3)), 7);
      },
      cf, cs);
  windows_check([] { return Beta<Candle>(erase(BarField<BarTypical>()), erase(BarField<BarClose>()), 5); }, cf, cs);
}

// Two lines of one shared band: the cell advances on whichever reader comes
// first in a bar, so the legs must advance row by row, lhs first.
Chain<double, double> shared_band_line(const Shared<Bollinger<double>>& band, bool upper) {
  return erase(upper ? band.upper() : band.lower());
}

TEST(ColumnWindows, PairStatisticsOverOneSharedCell) {
  const auto xs = numbers();
  const auto fs = numbers(false);
  auto both = [] {
    Shared<Bollinger<double>> band(Bollinger<double>(holes<true>(), 4, 2.0));
    return Covariance<double>(shared_band_line(band, true), shared_band_line(band, false), 6);
  };
  // The reader is found below other nodes too.
  auto nested = [] {
    Shared<Bollinger<double>> band(Bollinger<double>(identity(), 4, 2.0));
    return Correlation<double>(erase(Sma<double>(shared_band_line(band, true), 2)), shared_band_line(band, false), 6);
  };
  windows_check(both, fs, xs);
  windows_check(nested, fs, xs);
  // What holds a reader reads the cell, also as a copy: beside another
  // reader of that cell it must advance in step too.
  const auto chain = erase(nested());
  EXPECT_TRUE(chain.reads_shared_cell());
  const Chain<double, double> copy(chain);
  EXPECT_TRUE(copy.reads_shared_cell());
  const auto plain = erase(Correlation<double>(identity(), erase(Sma<double>(identity(), 4)), 6));
  EXPECT_FALSE(plain.reads_shared_cell());
}

TEST(ColumnWindows, StopInsideAChunk) {
  check_stop([] { return Percentile<double>(holes<true>(), 5, 0.5); });
  check_stop([] { return PercentileRank<double>(holes<false>(), 5); });
  check_stop([] { return VarianceRatio<double>(holes<true>(), 6, 2); });
  check_stop([] { return Correlation<double>(identity(), holes<true>(), 5); });
  check_stop([] { return Covariance<double>(holes<false>(), identity(), 5); });
}

}  // namespace
}  // namespace kavora::testing
