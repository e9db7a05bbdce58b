// The column batch of the nodes that offer one (the leaves, Sma, Ema, Rsi,
// TrueRange, Atr): over sources that yield nothing on some bars, with NaN
// values, across chunk boundaries and in uneven slices, the batch gives
// what the same node gives bar by bar, and a stop inside a chunk leaves the
// node as it was with the rows before it written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "indicators/bar_field.hpp"
#include "indicators/constant.hpp"
#include "indicators/ema.hpp"
#include "indicators/rsi.hpp"
#include "indicators/sma.hpp"
#include "indicators/true_range.hpp"
#include "market/candle.hpp"
#include "node_fixtures.hpp"
#include "runtime/indicator.hpp"
#include "util/stop.hpp"

namespace kavora::testing {
namespace {

using indicators::Atr;
using indicators::BarClose;
using indicators::BarField;
using indicators::Ema;
using indicators::Identity;
using indicators::Rsi;
using indicators::Sma;
using indicators::TrueRange;
using market::Candle;
using runtime::Chain;
using runtime::erase;

// A number source that yields nothing where the input is negative zero and
// stops on 1e9; optionally with a column form of its own.
template <bool Column>
class Holes {
 public:
  using Input = double;
  using Output = double;
  std::optional<double> update(const double& x) {
    if (x == 1e9) stop("Holes: refusing 1e9");
    ++seen_;
    if (x == 0.0 && std::signbit(x)) {
      last_.reset();
    } else {
      last_ = x;
    }
    return last_;
  }
  void update_column(std::span<const double> in, std::span<std::optional<double>> out)
    requires Column
  {
    // Checks the whole chunk before touching anything, as a column node must.
    for (std::size_t i = 0; i < in.size() && i < out.size(); ++i)
      if (in[i] == 1e9) stop("Holes: refusing 1e9");
    for (std::size_t i = 0; i < in.size() && i < out.size(); ++i) out[i] = update(in[i]);
  }
  std::optional<double> value() const { return last_; }
  bool is_ready() const { return last_.has_value(); }
  Count warm_up_bars() const { return 1; }
  Count unstable_bars() const { return 0; }
  void reset() {
    last_.reset();
    seen_ = 0;
  }
  Json save_state() const { return count_state("seen", seen_); }
  Status load_state(const Json& j) { return load_count(j, "seen", seen_); }

 private:
  std::optional<double> last_;
  std::uint64_t seen_ = 0;
};

// A candle source that yields nothing for a candle of negative volume.
class CandleHoles {
 public:
  using Input = Candle;
  using Output = Candle;
  std::optional<Candle> update(const Candle& c) {
    if (c.volume < 0.0) {
      last_.reset();
    } else {
      last_ = c;
    }
    return last_;
  }
  std::optional<Candle> value() const { return last_; }
  bool is_ready() const { return last_.has_value(); }
  Count warm_up_bars() const { return 1; }
  Count unstable_bars() const { return 0; }
  void reset() { last_.reset(); }

 private:
  std::optional<Candle> last_;
};

// 300 numbers (three chunks, the last one partial): a wandering series with
// a gap every 7th bar, runs of gaps and, when asked, NaNs and an infinity
// (kept out of the harness: a restored running sum no longer carries a NaN
// that has left the window).
std::vector<double> numbers(bool non_finite = true) {
  std::vector<double> xs;
  for (const auto& c : walk(300, 11)) xs.push_back(c->close);
  for (std::size_t i = 2; i < xs.size(); i += 7) xs[i] = -0.0;
  for (std::size_t i = 126; i < 131; ++i) xs[i] = -0.0;  // across a chunk boundary
  if (non_finite) {
    xs[40] = kNaN;
    xs[200] = kNaN;
    xs[201] = kInf;
  }
  return xs;
}

std::vector<Candle> candles(bool non_finite = true) {
  std::vector<Candle> out;
  for (const auto& c : with_gaps(walk(300, 5), 9)) out.push_back(c ? *c : Candle{0.0, 0.0, 0.0, 0.0, -1.0});
  for (std::size_t i = 254; i < 259; ++i) out[i].volume = -1.0;
  if (non_finite) out[100].high = kNaN;
  return out;
}

template <bool Column>
Chain<double, double> holes() {
  return erase(Holes<Column>());
}
Chain<double, double> identity() { return erase(Identity<double>()); }
Chain<Candle, Candle> candle_holes() { return erase(CandleHoles()); }
Chain<Candle, Candle> candle_identity() { return erase(Identity<Candle>()); }

// Batches in uneven slices (through both batch forms) equal bar by bar.
template <class Make, class In>
void check_slices(Make make, const std::vector<In>& in) {
  auto ref_node = make();
  Outs ref;
  for (const auto& x : in) ref.push_back(ref_node.update(x));
  const std::size_t cuts[] = {0, 1, 128, 129, 250, 256, in.size()};
  auto chain = erase(make());
  auto flat_chain = erase(make());
  Outs out(in.size());
  std::vector<double> flat(in.size());
  for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
    const std::size_t b = cuts[c];
    const std::size_t n = cuts[c + 1] - b;
    chain.update_slice(std::span<const In>(in).subspan(b, n), std::span<Opt>(out).subspan(b, n));
    flat_chain.update_slice_flat(std::span<const In>(in).subspan(b, n), std::span<double>(flat).subspan(b, n));
  }
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_TRUE(same(ref[i], out[i])) << "slice batch differs at bar " << i;
    ASSERT_TRUE(same(runtime::to_flat(ref[i]), flat[i])) << "flat slice batch differs at bar " << i;
  }
  EXPECT_TRUE(json::strict_equal(ref_node.save_state(), chain.save_state()));
  EXPECT_TRUE(json::strict_equal(ref_node.save_state(), flat_chain.save_state()));
}

// The harness over finite inputs, the slices over all of them.
template <class Make, class In>
void check_column(Make make, const std::vector<In>& finite, const std::vector<In>& in) {
  static_assert(runtime::ColumnNode<decltype(make())>);
  SCOPED_TRACE("harness");
  check_node(make, finite, {.check_first_value = false, .value_is_last_output = false});
  if constexpr (std::is_same_v<typename decltype(make())::Output, double>) {
    SCOPED_TRACE("slices");
    check_slices(make, in);
  }
}

TEST(Column, NumberNodesOverSourcesWithGaps) {
  const auto xs = numbers();
  const auto fs = numbers(false);
  for (Count p : {Count{1}, Count{3}, Count{14}, Count{200}}) {
    SCOPED_TRACE("period " + std::to_string(p));
    check_column([p] { return Sma<double>(holes<false>(), p); }, fs, xs);
    check_column([p] { return Sma<double>(holes<true>(), p); }, fs, xs);
    check_column([p] { return Ema<double>(holes<false>(), p); }, fs, xs);
    check_column([p] { return Ema<double>(holes<true>(), p); }, fs, xs);
    check_column([p] { return Rsi<double>(holes<false>(), p); }, fs, xs);
    check_column([p] { return Rsi<double>(holes<true>(), p); }, fs, xs);
    check_column([p] { return Sma<double>(identity(), p); }, fs, xs);
    check_column([p] { return Rsi<double>(identity(), p); }, fs, xs);
  }
}

TEST(Column, NestedColumnNodes) {
  const auto xs = numbers();
  const auto fs = numbers(false);
  check_column([] { return Sma<double>(erase(Ema<double>(holes<true>(), 5)), 4); }, fs, xs);
  check_column([] { return Rsi<double>(erase(Sma<double>(holes<false>(), 3)), 6); }, fs, xs);
  check_column([] { return Ema<double>(erase(Rsi<double>(identity(), 4)), 3); }, fs, xs);
  // An owned chain held as a node forwards its batch.
  check_column([] { return Sma<double>(erase(erase(Ema<double>(holes<true>(), 2))), 3); }, fs, xs);
  check_column([] { return identity(); }, fs, xs);
  check_column([] { return Identity<double>(); }, fs, xs);
}

TEST(Column, CandleNodesOverSourcesWithGaps) {
  const auto cs = candles();
  const auto fs = candles(false);
  for (Count p : {Count{1}, Count{14}}) {
    SCOPED_TRACE("period " + std::to_string(p));
    check_column([] { return TrueRange<Candle>(candle_holes()); }, fs, cs);
    check_column([p] { return Atr<Candle>(candle_holes(), p); }, fs, cs);
    check_column([p] { return Atr<Candle>(candle_identity(), p); }, fs, cs);
    check_column([p] { return Sma<Candle>(erase(BarField<BarClose>()), p); }, fs, cs);
    check_column([p] { return Rsi<Candle>(erase(TrueRange<Candle>(candle_holes())), p); }, fs, cs);
  }
  check_column([] { return BarField<BarClose>(); }, fs, cs);
  check_column([] { return Identity<Candle>(); }, fs, cs);
}

// A stop in the second chunk: the node keeps its state, the rows before the
// stop are written and the rows after it are not.
template <class Make>
void check_stop(Make make) {
  auto xs = numbers();
  xs[150] = 1e9;
  auto c = erase(make());
  const std::vector<double> head(xs.begin(), xs.begin() + 10);
  std::vector<double> head_out(head.size());
  c.update_slice_flat(std::span<const double>(head), std::span<double>(head_out));
  const Json before = c.save_state();

  auto ref = make();
  Outs want;
  for (const double x : head) ref.update(x);
  for (std::size_t i = 0; i < 150; ++i) want.push_back(ref.update(xs[i]));

  Outs out(xs.size(), Opt(-1.0));
  EXPECT_EQ(stop_message([&] { c.update_slice(std::span<const double>(xs), std::span<Opt>(out)); }),
            "Holes: refusing 1e9");
  EXPECT_TRUE(json::strict_equal(c.save_state(), before));
  for (std::size_t i = 0; i < 150; ++i) ASSERT_TRUE(same(want[i], out[i])) << "bar " << i;
  for (std::size_t i = 150; i < xs.size(); ++i) ASSERT_TRUE(same(Opt(-1.0), out[i])) << "bar " << i;

  std::vector<double> flat(xs.size(), -1.0);
  EXPECT_EQ(stop_message([&] { c.update_slice_flat(std::span<const double>(xs), std::span<double>(flat)); }),
            "Holes: refusing 1e9");
  EXPECT_TRUE(json::strict_equal(c.save_state(), before));
  for (std::size_t i = 0; i < 150; ++i) ASSERT_TRUE(same(runtime::to_flat(want[i]), flat[i])) << "bar " << i;
  for (std::size_t i = 150; i < xs.size(); ++i) ASSERT_TRUE(same(-1.0, flat[i])) << "bar " << i;
}

TEST(Column, StopInsideAChunkLeavesTheNodeUnchanged) {
  check_stop([] { return Sma<double>(holes<false>(), 5); });
  check_stop([] { return Sma<double>(holes<true>(), 5); });
  check_stop([] { return Ema<double>(erase(Sma<double>(holes<true>(), 3)), 4); });
  check_stop([] { return Rsi<double>(holes<true>(), 6); });
}

}  // namespace
}  // namespace kavora::testing
