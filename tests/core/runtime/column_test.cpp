// The column batch of the leaves, Sma, Ema, Rsi, TrueRange and Atr (see
// column_fixtures.hpp), and a stop inside a chunk leaving the node as it was
// with the rows before it written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "indicators/leaves/bar_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/averages/ema.hpp"
#include "indicators/oscillators/rsi.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/bar/mfi.hpp"
#include "indicators/bar/obv.hpp"
#include "indicators/oscillators/cci.hpp"
#include "indicators/bar/true_range.hpp"
#include "indicators/oscillators/williams_r.hpp"
#include "indicators/stats/pairwise.hpp"
#include "market/candle.hpp"
#include "column_fixtures.hpp"
#include "node_fixtures.hpp"
#include "runtime/indicator.hpp"
#include "util/stop.hpp"

namespace kavora::testing {
namespace {

using indicators::Atr;
using indicators::BarClose;
using indicators::BarField;
using indicators::BarHigh;
using indicators::BarLow;
using indicators::BarMedian;
using indicators::BarTypical;
using indicators::Cci;
using indicators::Correlation;
using indicators::Ema;
using indicators::Identity;
using indicators::Mfi;
using indicators::Obv;
using indicators::Rsi;
using indicators::Sma;
using indicators::TrueRange;
using indicators::WilliamsR;
using market::Candle;
using runtime::Chain;
using runtime::erase;
using namespace column;

// Each check gets a maker, not a node, so fresh nodes without history can be built for separate
// runs and compared. Sma, Ema and Rsi run over both forms of the gapped source and over a plain
// pass-through.
TEST(Column, NumberNodesOverSourcesWithGaps) {
  const auto xs = numbers();
  // The finite series is passed first and the one with NaN and infinity second. Both have the same
  // type, so swapping them would still compile. An infinity does not survive a saved state: it is
  // written as null and read back as NaN.
  const auto fs = numbers(false);
  // Period 1 is the smallest window. Period 200 is longer than a chunk (row 150 already lies in
  // the second one), so its warm-up has to carry over from one chunk to the next.
  for (Count p : {Count{1}, Count{3}, Count{14}, Count{200}}) {
    SCOPED_TRACE("period " + std::to_string(p));
    check_column([p] { return Sma<double>(holes<false>(), p); }, fs, xs);
    check_column([p] { return Sma<double>(holes<true>(), p); }, fs, xs);
    check_column([p] { return Ema<double>(holes<false>(), p); }, fs, xs);
    check_column([p] { return Ema<double>(holes<true>(), p); }, fs, xs);
    check_column([p] { return Rsi<double>(holes<false>(), p); }, fs, xs);
    check_column([p] { return Rsi<double>(holes<true>(), p); }, fs, xs);
    check_column([p] { return Sma<double>(identity(), p); }, fs, xs);
    check_column([p] { return Ema<double>(identity(), p); }, fs, xs);
    check_column([p] { return Rsi<double>(identity(), p); }, fs, xs);
  }
}

TEST(Column, NestedColumnNodes) {
  const auto xs = numbers();
  const auto fs = numbers(false);
  // A row on which the inner node has no value reaches the outer node as a gap, on top of the gaps
  // of the source itself.
  check_column([] { return Sma<double>(erase(Ema<double>(holes<true>(), 5)), 4); }, fs, xs);
  check_column([] { return Rsi<double>(erase(Sma<double>(holes<false>(), 3)), 6); }, fs, xs);
  check_column([] { return Ema<double>(erase(Rsi<double>(identity(), 4)), 3); }, fs, xs);
  // An owned chain held as a node forwards its batch.
  check_column([] { return Sma<double>(erase(erase(Ema<double>(holes<true>(), 2))), 3); }, fs, xs);
  // A pass-through as the outermost node, first in the form the nodes above take as their source,
  // then as the bare leaf type.
  check_column([] { return identity(); }, fs, xs);
  check_column([] { return Identity<double>(); }, fs, xs);
}

// The same comparison with candles as input. The full series holds a NaN high at bar 100, which
// stays in a Wilder average once it has entered.
TEST(Column, CandleNodesOverSourcesWithGaps) {
  const auto cs = candles();
  const auto fs = candles(false);
  for (Count p : {Count{1}, Count{14}}) {
    SCOPED_TRACE("period " + std::to_string(p));
    check_column([] { return TrueRange<Candle>(candle_holes()); }, fs, cs);
    check_column([p] { return Atr<Candle>(candle_holes(), p); }, fs, cs);
    check_column([p] { return Atr<Candle>(candle_identity(), p); }, fs, cs);
    // The input type is Candle, but the average runs over numbers: the erased leaf turns each
    // candle into its close first.
    check_column([p] { return Sma<Candle>(erase(BarField<BarClose>()), p); }, fs, cs);
    check_column([p] { return Rsi<Candle>(erase(TrueRange<Candle>(candle_holes())), p); }, fs, cs);
  }
  check_column([] { return BarField<BarClose>(); }, fs, cs);
  // The output here is a whole candle, so the rows compared are records and not single numbers.
  check_column([] { return Identity<Candle>(); }, fs, cs);
}

// The fields of its candles a chain says it reads: those its leaves and
// candle nodes read, every field where a node does not say (or its source
// is not the candle itself).
TEST(Column, CandleChainsSayWhichFieldsTheyRead) {
  using namespace runtime;
  // The true range needs a bar's high and low and the close of the bar before, so these three
  // flags go together.
  constexpr CandleFields hlc = kHighField | kLowField | kCloseField;
  const struct {
    const char* what;
    // Erasure gives every row the same type, although the node types behind them differ.
    Chain<Candle, double> chain;
    CandleFields fields;
  } cases[] = {
      {"close", erase(BarField<BarClose>()), kCloseField},
      {"median", erase(BarField<BarMedian>()), kHighField | kLowField},
      {"atr", erase(Atr<Candle>(candle_identity(), 14)), hlc},
      {"atr over another source", erase(Atr<Candle>(candle_holes(), 14)), kAllCandleFields},
      {"williams %r", erase(WilliamsR<Candle>(candle_identity(), 14)), hlc},
      {"mfi", erase(Mfi<Candle>(candle_identity(), 14)), hlc | kVolumeField},
      {"obv", erase(Obv<Candle>(candle_identity())), kCloseField | kVolumeField},
      {"cci of the typical price", erase(Cci<Candle>(erase(BarField<BarTypical>()), 20)), hlc},
      {"correlation of fields", erase(Correlation<Candle>(erase(BarField<BarHigh>()), erase(BarField<BarLow>()), 20)),
       kHighField | kLowField},
      {"correlation with a leg that does not say",
       erase(Correlation<Candle>(erase(BarField<BarHigh>()), erase(Sma<Candle>(erase(BarField<BarLow>()), 3)), 20)),
       kAllCandleFields},
      {"sma", erase(Sma<Candle>(erase(BarField<BarClose>()), 3)), kAllCandleFields},
  };
  // No candle is fed before the question, so the answer must come from how the chain was built.
  // The test is for equality: a chain naming too many fields fails as well as one naming too few.
  // Two legs reading high and low must give exactly the union of both flags.
  for (const auto& c : cases) EXPECT_EQ(int(c.chain.candle_fields()), int(c.fields)) << c.what;
}

// If a stopped batch left the state advanced, feeding the same rows again would count them twice.
TEST(Column, StopInsideAChunkLeavesTheNodeUnchanged) {
  check_stop([] { return Sma<double>(holes<false>(), 5); });
  check_stop([] { return Sma<double>(holes<true>(), 5); });
  // The stop comes from the source beneath two nodes, so the inner Sma as well as the outer Ema
  // must keep its earlier state.
  check_stop([] { return Ema<double>(erase(Sma<double>(holes<true>(), 3)), 4); });
  check_stop([] { return Rsi<double>(holes<true>(), 6); });
}

}  // namespace
}  // namespace kavora::testing
