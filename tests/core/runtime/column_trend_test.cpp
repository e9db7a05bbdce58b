// The column batch of the weighted and Wilder averages and the nodes built on
// them (Wma, Rma, Rsi, TrueRange, Atr, Dmi, Adx): over sources with and
// without a column form, into optionals, floats and record line blocks,
// resumed from saved states (seeded, seeded in part, and states whose lines
// disagree with their averages), and with a stop inside a chunk.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "column_fixtures.hpp"
#include "indicators/leaves/bar_field.hpp"
#include "indicators/trend/dmi_adx.hpp"
#include "indicators/averages/rma.hpp"
#include "indicators/oscillators/rsi.hpp"
#include "indicators/bar/true_range.hpp"
#include "indicators/averages/wma.hpp"
#include "market/candle.hpp"
#include "node_fixtures.hpp"
#include "runtime/indicator.hpp"
#include "util/stop.hpp"

namespace kavora::testing {
namespace {

using indicators::Adx;
using indicators::AdxValue;
using indicators::Atr;
using indicators::BarClose;
using indicators::BarField;
using indicators::Dmi;
using indicators::DmiValue;
using indicators::Rma;
using indicators::Rsi;
using indicators::TrueRange;
using indicators::Wma;
using market::Candle;
using runtime::Chain;
using runtime::erase;
using namespace column;

// A candle source with a column form that stops on a candle of volume 1e9
// (checking its whole chunk first, as a column node must).
class CandleStops {
 public:
  using Input = Candle;
  using Output = Candle;
  std::optional<Candle> update(const Candle& c) {
    if (c.volume == 1e9) stop("CandleStops: refusing 1e9");
    last_ = c;
    return last_;
  }
  void update_column(std::span<const Candle> in, std::span<std::optional<Candle>> out) {
    for (std::size_t i = 0; i < in.size() && i < out.size(); ++i)
      if (in[i].volume == 1e9) stop("CandleStops: refusing 1e9");
    for (std::size_t i = 0; i < in.size() && i < out.size(); ++i) out[i] = update(in[i]);
  }
  std::optional<Candle> value() const { return last_; }
  bool is_ready() const { return last_.has_value(); }
  Count warm_up_bars() const { return 1; }
  Count unstable_bars() const { return 0; }
  void reset() { last_.reset(); }

 private:
  std::optional<Candle> last_;
};

template <class Make, class In>
void check_resumed(Make make, const std::vector<In>& in) {
  check_resumed_column(make, in, 23, true);
}

// (Resumed over finite inputs only: an infinity is saved as null and read
// back as NaN.)
template <class Make, class In>
void check_with_resume(Make make, const std::vector<In>& finite, const std::vector<In>& in) {
  check_column(make, finite, in);
  check_resumed(make, finite);
}

// A node restored from `state` (which it must accept), as a maker.
template <class Node>
auto restored(Node node, const Json& state) {
  return [node, state] {
    Node n = node;
    EXPECT_TRUE(n.load_state(state).ok());
    return n;
  };
}

// A stop inside the second chunk of a candle node: the node keeps its state,
// the rows before the stop are written and the rows after it are not.
template <class Make>
void check_candle_stop(Make make) {
  using O = typename decltype(make())::Output;
  auto cs = candles(false);
  for (auto& c : cs) c.volume = 1.0;
  cs[150].volume = 1e9;
  auto chain = erase(make());
  const std::vector<Candle> head(cs.begin(), cs.begin() + 40);
  std::vector<std::optional<O>> head_out(head.size());
  chain.update_slice(std::span<const Candle>(head), std::span(head_out));
  const Json before = chain.save_state();

  auto ref = make();
  std::vector<std::optional<O>> want;
  for (const auto& c : head) ref.update(c);
  for (std::size_t i = 0; i < 150; ++i) want.push_back(ref.update(cs[i]));

  const std::optional<O> marker = O{};
  std::vector<std::optional<O>> out(cs.size(), marker);
  EXPECT_EQ(stop_message([&] { chain.update_slice(std::span<const Candle>(cs), std::span(out)); }),
            "CandleStops: refusing 1e9");
  EXPECT_TRUE(json::strict_equal(chain.save_state(), before));
  for (std::size_t i = 0; i < 150; ++i) ASSERT_TRUE(same_out(want[i], out[i])) << "bar " << i;
  for (std::size_t i = 150; i < cs.size(); ++i) ASSERT_TRUE(same_out(marker, out[i])) << "bar " << i;
}

TEST(ColumnTrend, NumberNodesOverSourcesWithGaps) {
  const auto xs = numbers();
  const auto fs = numbers(false);
  for (Count p : {Count{1}, Count{3}, Count{14}, Count{200}}) {
    SCOPED_TRACE("period " + std::to_string(p));
    check_with_resume([p] { return Wma<double>(holes<false>(), p); }, fs, xs);
    check_with_resume([p] { return Wma<double>(holes<true>(), p); }, fs, xs);
    check_with_resume([p] { return Wma<double>(identity(), p); }, fs, xs);
    check_with_resume([p] { return Rma<double>(holes<false>(), p); }, fs, xs);
    check_with_resume([p] { return Rma<double>(holes<true>(), p); }, fs, xs);
    check_with_resume([p] { return Rma<double>(identity(), p); }, fs, xs);
    check_with_resume([p] { return Rsi<double>(holes<true>(), p); }, fs, xs);
    check_with_resume([p] { return Rsi<double>(identity(), p); }, fs, xs);
  }
}

TEST(ColumnTrend, CandleNodesOverSourcesWithGaps) {
  // The NaN high at bar 100 stays in every Wilder average from then on.
  const auto cs = candles();
  const auto fs = candles(false);
  check_with_resume([] { return TrueRange<Candle>(candle_holes()); }, fs, cs);
  check_with_resume([] { return TrueRange<Candle>(candle_identity()); }, fs, cs);
  for (Count p : {Count{1}, Count{3}, Count{14}, Count{200}}) {
    SCOPED_TRACE("period " + std::to_string(p));
    check_with_resume([p] { return Atr<Candle>(candle_holes(), p); }, fs, cs);
    check_with_resume([p] { return Atr<Candle>(candle_identity(), p); }, fs, cs);
    check_with_resume([p] { return Dmi<Candle>(candle_holes(), p); }, fs, cs);
    check_with_resume([p] { return Dmi<Candle>(candle_identity(), p); }, fs, cs);
    check_with_resume([p] { return Adx<Candle>(candle_holes(), p); }, fs, cs);
    check_with_resume([p] { return Adx<Candle>(candle_identity(), p); }, fs, cs);
  }
  // Different periods for the directional movement and the ADX average.
  check_with_resume([] { return Adx<Candle>(candle_holes(), 14, 5); }, fs, cs);
  check_with_resume([] { return Adx<Candle>(candle_identity(), 2, 130); }, fs, cs);
}

TEST(ColumnTrend, RecordLinesIntoFloatBlocks) {
  const auto cs = candles();
  for (Count p : {Count{1}, Count{14}}) {
    check_lines([p] { return Dmi<Candle>(candle_identity(), p); }, cs);
    check_lines([p] { return Dmi<Candle>(candle_holes(), p); }, cs);
    check_lines([p] { return Adx<Candle>(candle_identity(), p); }, cs);
    check_lines([p] { return Adx<Candle>(candle_holes(), p, 3); }, cs);
  }
}

TEST(ColumnTrend, FlatCandlesGiveZeroRanges) {
  // A true range of 0 (every line 0) and a total of 0 (ADX's dx 0), then
  // moves again.
  std::vector<Candle> cs;
  for (std::size_t i = 0; i < 300; ++i) {
    const double x = i < 140 ? 10.0 : 10.0 + static_cast<double>(i % 9) - static_cast<double>(i % 4);
    cs.push_back(i % 11 == 5 ? Candle{0.0, 0.0, 0.0, 0.0, -1.0} : hlc(x + 0.5 * (i >= 140), x, x));
  }
  for (Count p : {Count{3}, Count{14}}) {
    check_with_resume([p] { return Dmi<Candle>(candle_holes(), p); }, cs, cs);
    check_with_resume([p] { return Adx<Candle>(candle_holes(), p); }, cs, cs);
    check_with_resume([p] { return Atr<Candle>(candle_holes(), p); }, cs, cs);
  }
}

TEST(ColumnTrend, NestedColumnNodes) {
  const auto xs = numbers();
  const auto fs = numbers(false);
  check_with_resume([] { return Wma<double>(erase(Rsi<double>(holes<true>(), 5)), 4); }, fs, xs);
  check_with_resume([] { return Rsi<double>(erase(Wma<double>(holes<false>(), 3)), 6); }, fs, xs);
  check_with_resume([] { return Rma<double>(erase(Rma<double>(identity(), 3)), 130); }, fs, xs);
  const auto cs = candles();
  const auto cf = candles(false);
  check_with_resume([] { return Rma<Candle>(erase(Atr<Candle>(candle_holes(), 5)), 4); }, cf, cs);
  check_with_resume([] { return Wma<Candle>(erase(TrueRange<Candle>(candle_identity())), 7); }, cf, cs);
  check_with_resume([] { return Rsi<Candle>(erase(BarField<BarClose>()), 14); }, cf, cs);
  check_with_resume([] { return Atr<Candle>(erase(CandleStops()), 14); }, cf, cf);
  check_with_resume([] { return Adx<Candle>(erase(CandleStops()), 14); }, cf, cf);
}

TEST(ColumnTrend, RestoredSeededInPart) {
  // Averages restored unseeded while others run: the column seeds them on
  // the next rows as update does, and moves to its steady loop after that.
  const auto xs = numbers(false);
  {
    Rsi<double> warm(holes<true>(), 4);
    for (std::size_t i = 0; i < 30; ++i) warm.update(xs[i]);
    Json state = warm.save_state();
    state["loss"]["value"] = Json(nullptr);
    state["loss"]["seen"] = Json(std::uint64_t{1});
    check_resumed(restored(Rsi<double>(holes<true>(), 4), state), xs);
    check_slices(restored(Rsi<double>(holes<true>(), 4), state), xs);
  }
  const auto cs = candles(false);
  Adx<Candle> warm(candle_holes(), 5, 3);
  for (std::size_t i = 0; i < 60; ++i) warm.update(cs[i]);
  for (const char* kernel : {"plus_dm", "minus_dm", "true_range"}) {
    SCOPED_TRACE(kernel);
    Json state = warm.save_state();
    state["dmi"][kernel]["value"] = Json(nullptr);
    state["dmi"][kernel]["seen"] = Json(std::uint64_t{2});
    check_resumed(restored(Adx<Candle>(candle_holes(), 5, 3), state), cs);
    check_slices(restored(Adx<Candle>(candle_holes(), 5, 3), state), cs);
    check_slices(restored(Dmi<Candle>(candle_holes(), 5), state["dmi"]), cs);
  }
  Json state = warm.save_state();
  state["dx"]["value"] = Json(nullptr);
  state["dx"]["seen"] = Json(std::uint64_t{0});
  state["adx"] = Json(nullptr);
  check_slices(restored(Adx<Candle>(candle_holes(), 5, 3), state), cs);
}

TEST(ColumnTrend, RestoredLinesThatDisagreeWithTheirAverages) {
  // A state whose lines are not what its averages last gave (or are
  // missing): the record repeated on a bar without a candle is the stored
  // one, as update has it, until the next candle sets all of them.
  const auto cs = candles(false);
  Adx<Candle> warm(candle_holes(), 4);
  for (std::size_t i = 0; i < 50; ++i) warm.update(cs[i]);
  const Json base = warm.save_state();
  struct Edit {
    const char* what;
    Json (*apply)(Json);
  };
  const Edit edits[] = {
      {"plus_di",
       [](Json j) {
         j["plus_di"] = json::from_f64(1.25);
         return j;
       }},
      {"minus_di",
       [](Json j) {
         j["minus_di"] = Json(nullptr);
         return j;
       }},
      {"adx",
       [](Json j) {
         j["adx"] = json::from_f64(-3.0);
         return j;
       }},
      {"dmi minus_di",
       [](Json j) {
         j["dmi"]["minus_di"] = json::from_f64(7.5);
         return j;
       }},
      {"dmi plus_di",
       [](Json j) {
         j["dmi"]["plus_di"] = Json(nullptr);
         return j;
       }},
      {"no prev",
       [](Json j) {
         j["dmi"]["prev"] = Json(nullptr);
         return j;
       }},
  };
  // Runs on over the whole series again, starting with a gap, so the stored
  // record comes out first.
  std::vector<Candle> tail = cs;
  tail[0].volume = -1.0;
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    const Json state = e.apply(base);
    check_slices(restored(Adx<Candle>(candle_holes(), 4), state), tail);
    check_resumed(restored(Adx<Candle>(candle_holes(), 4), state), tail);
    check_slices(restored(Dmi<Candle>(candle_holes(), 4), state["dmi"]), tail);
  }
}

TEST(ColumnTrend, StopInsideAChunkLeavesTheNodeUnchanged) {
  check_stop([] { return Wma<double>(holes<true>(), 5); });
  check_stop([] { return Wma<double>(holes<false>(), 200); });
  check_stop([] { return Rma<double>(holes<true>(), 14); });
  check_stop([] { return Rsi<double>(erase(Wma<double>(holes<true>(), 3)), 6); });
  check_candle_stop([] { return Atr<Candle>(erase(CandleStops()), 14); });
  check_candle_stop([] { return TrueRange<Candle>(erase(CandleStops())); });
  check_candle_stop([] { return Dmi<Candle>(erase(CandleStops()), 14); });
  check_candle_stop([] { return Adx<Candle>(erase(CandleStops()), 14); });
  check_candle_stop([] { return Adx<Candle>(erase(CandleStops()), 3, 200); });
}

}  // namespace
}  // namespace kavora::testing
