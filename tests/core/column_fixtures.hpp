#pragma once
// Fixtures for the column batch of the nodes: number and candle sources that
// yield nothing on some bars (and stop on request), series with gaps, NaNs and
// infinities across chunk boundaries, and the checks that a node's column,
// its erased batch and its float batch, fed in uneven slices, give what the
// node gives bar by bar and end in the same state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "indicators/leaves/constant.hpp"
#include "market/candle.hpp"
#include "node_fixtures.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/stop.hpp"

namespace kavora::testing::column {

using indicators::Identity;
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
  void update_column(std::span<const double> in, std::span<std::optional<double>> out) requires Column {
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
inline std::vector<double> numbers(bool non_finite = true) {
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

inline std::vector<Candle> candles(bool non_finite = true) {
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
inline Chain<double, double> identity() { return erase(Identity<double>()); }
inline Chain<Candle, Candle> candle_holes() { return erase(CandleHoles()); }
inline Chain<Candle, Candle> candle_identity() { return erase(Identity<Candle>()); }

// Batches in uneven slices (through both batch forms) equal bar by bar.
// Outputs equal bit for bit: numbers and booleans, or records line by line
// (NaN equal to NaN).
template <class O>
bool same_out(const std::optional<O>& a, const std::optional<O>& b) {
  if constexpr (requires {
                  O::kLines;
                  (*a).line(std::size_t{0});
                }) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    for (std::size_t k = 0; k < std::size(O::kLines); ++k)
      if (!same_value(a->line(k), b->line(k))) return false;
    return true;
  } else if constexpr (requires {
                         O::kLines;
                         (*a).lines();
                       }) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    for (std::size_t k = 0; k < std::size(O::kLines); ++k)
      if (!same_value(a->lines()[k], b->lines()[k])) return false;
    return true;
  } else if constexpr (std::is_same_v<O, Candle>) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (same_value(a->open, b->open) && same_value(a->high, b->high) && same_value(a->low, b->low) &&
                  same_value(a->close, b->close) && same_value(a->volume, b->volume));
  } else {
    return same_output(a, b);
  }
}

// Line k of a record, through whichever accessor the record offers.
template <class R>
double line_at(const R& r, std::size_t k) {
  if constexpr (requires { r.line(k); }) {
    return r.line(k);
  } else {
    return r.lines()[k];
  }
}

// A record node's rows spread over a line-major block (the multi-output feed:
// line k of row i at k * rows + i, NaN for a bar without a record) equal its
// records bar by bar, and the node ends in the state of the one fed bar by bar.
template <class Make, class In>
void check_lines(Make make, const std::vector<In>& in) {
  using R = typename decltype(make())::Output;
  constexpr std::size_t kLines = std::size(R::kLines);
  auto ref = make();
  auto node = make();
  const std::size_t n = in.size();
  std::vector<double> block(kLines * n, -1.0);
  runtime::run_sink(node, std::span<const In>(in), runtime::LineSink<R>{block.data(), n});
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<R> want = ref.update(in[i]);
    for (std::size_t k = 0; k < kLines; ++k)
      ASSERT_TRUE(same_value(want ? line_at(*want, k) : kNaN, block[k * n + i])) << "bar " << i << " line " << k;
  }
  EXPECT_TRUE(json::strict_equal(runtime::state::sealed(ref.save_state()), runtime::state::sealed(node.save_state())));
}

// The checks run over the erased form of the node (which runs the node's own
// update and column code): one instance per input and output type.
template <class In, class O>
void check_slices_of(const std::function<Chain<In, O>()>& make, const std::vector<In>& in) {
  using OptO = std::optional<O>;
  auto ref_node = make();
  std::vector<OptO> ref;
  for (const auto& x : in) ref.push_back(ref_node.update(x));
  const std::size_t cuts[] = {0, 1, 128, 129, 250, 256, in.size()};
  auto chain = runtime::erase(make());
  auto flat_chain = runtime::erase(make());
  auto column = make();
  std::vector<OptO> out(in.size()), col(in.size());
  std::vector<double> flat(in.size());
  for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
    const std::size_t b = cuts[c];
    const std::size_t n = cuts[c + 1] - b;
    chain.update_slice(std::span<const In>(in).subspan(b, n), std::span<OptO>(out).subspan(b, n));
    runtime::run_column(column, std::span<const In>(in).subspan(b, n), std::span<OptO>(col).subspan(b, n));
    if constexpr (runtime::kFlatOutput<O>)
      flat_chain.update_slice_flat(std::span<const In>(in).subspan(b, n), std::span<double>(flat).subspan(b, n));
  }
  // Over candles, the float batch over the candles' columns read in place
  // (only the fields the chain says it reads are staged for nodes that read
  // whole candles, so a field it leaves out would show here).
  [[maybe_unused]] std::vector<double> by_columns(in.size());
  [[maybe_unused]] auto columns_chain = runtime::erase(make());
  if constexpr (std::is_same_v<In, Candle> && runtime::kFlatOutput<O>) {
    std::vector<double> o, h, l, c, v;
    for (const Candle& k : in) {
      o.push_back(k.open);
      h.push_back(k.high);
      l.push_back(k.low);
      c.push_back(k.close);
      v.push_back(k.volume);
    }
    const runtime::CandleColumnSpan all{o.data(), h.data(), l.data(), c.data(), v.data(), in.size()};
    for (std::size_t k = 0; k + 1 < std::size(cuts); ++k) {
      const std::size_t b = cuts[k];
      const std::size_t n = cuts[k + 1] - b;
      columns_chain.update_candle_columns_flat(all.subspan(b, n), std::span<double>(by_columns).subspan(b, n));
    }
    for (std::size_t i = 0; i < in.size(); ++i)
      ASSERT_TRUE(same(runtime::to_flat(ref[i]), by_columns[i])) << "batch over candle columns differs at bar " << i;
    EXPECT_TRUE(json::strict_equal(ref_node.save_state(), columns_chain.save_state()));
  }
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_TRUE(same_out(ref[i], out[i])) << "slice batch differs at bar " << i;
    ASSERT_TRUE(same_out(ref[i], col[i])) << "column differs at bar " << i;
    if constexpr (runtime::kFlatOutput<O>) {
      ASSERT_TRUE(same(runtime::to_flat(ref[i]), flat[i])) << "flat slice batch differs at bar " << i;
    }
  }
  EXPECT_TRUE(json::strict_equal(ref_node.save_state(), chain.save_state()));
  EXPECT_TRUE(json::strict_equal(ref_node.save_state(), runtime::save_state_of(column)));
  if constexpr (runtime::kFlatOutput<O>) {
    EXPECT_TRUE(json::strict_equal(ref_node.save_state(), flat_chain.save_state()));
  }
}

template <class Make, class In>
void check_slices(Make make, const std::vector<In>& in) {
  check_slices_of<In, typename decltype(make())::Output>([&make] { return erase(make()); }, in);
}

// The harness over finite inputs, the slices over all of them.
template <class Make, class In>
void check_column(Make make, const std::vector<In>& finite, const std::vector<In>& in) {
  static_assert(runtime::ColumnNode<decltype(make())>);
  SCOPED_TRACE("harness");
  check_node(make, finite, {.check_first_value = false, .value_is_last_output = false});
  SCOPED_TRACE("slices");
  check_slices(make, in);
}

// Bar by bar and the column over in[0, c) end with the same value(),
// is_ready() and state, for cuts c every 11 bars (ending on gaps, NaNs and
// chunk boundaries alike).
template <class In, class O>
void check_last_value_of(const std::function<Chain<In, O>()>& make, const std::vector<In>& in) {
  for (std::size_t c = 1; c <= in.size(); c += 11) {
    auto ref = make();
    for (std::size_t i = 0; i < c; ++i) ref.update(in[i]);
    auto col = make();
    std::vector<std::optional<O>> out(c);
    runtime::run_column(col, std::span<const In>(in).first(c), std::span(out));
    ASSERT_TRUE(same_out(ref.value(), col.value())) << "value after " << c << " bars";
    ASSERT_EQ(ref.is_ready(), col.is_ready()) << "after " << c << " bars";
    ASSERT_TRUE(json::strict_equal(ref.save_state(), col.save_state())) << "state after " << c << " bars";
  }
}

template <class Make, class In>
void check_last_value(Make make, const std::vector<In>& in) {
  check_last_value_of<In, typename decltype(make())::Output>([&make] { return erase(make()); }, in);
}

// The column checks, then the last value after every cut.
template <class Make, class In>
void check_all(Make make, const std::vector<In>& finite, const std::vector<In>& in) {
  check_column(make, finite, in);
  check_last_value(make, in);
}

// A stop in the second chunk: the node keeps its state, the rows before the
// stop are written and the rows after it are not.
inline void check_stop_of(const std::function<Chain<double, double>()>& make) {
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

template <class Make>
void check_stop(Make make) {
  check_stop_of([&make] { return erase(make()); });
}

// For cuts c every `step` bars: a node run bar by bar over in[0, c), saved
// and loaded into a fresh one, then run as a column over the rest gives what
// the uninterrupted bar-by-bar run gives, and ends with its state (and, when
// `check_value`, its value).
template <class Make, class In>
void check_resumed_column(Make make, const std::vector<In>& in, std::size_t step, bool check_value) {
  using O = typename decltype(make())::Output;
  auto ref = make();
  std::vector<std::optional<O>> want;
  for (const auto& x : in) want.push_back(ref.update(x));
  for (std::size_t c = 0; c <= in.size(); c += step) {
    auto first = make();
    for (std::size_t i = 0; i < c; ++i) first.update(in[i]);
    auto col = make();
    ASSERT_TRUE(col.load_state(first.save_state()).ok()) << "cut " << c;
    std::vector<std::optional<O>> out(in.size() - c);
    runtime::run_column(col, std::span<const In>(in).subspan(c), std::span(out));
    for (std::size_t i = c; i < in.size(); ++i)
      ASSERT_TRUE(same_out(want[i], out[i - c])) << "bar " << i << " after a cut at " << c;
    if (check_value) {
      ASSERT_TRUE(same_out(ref.value(), col.value())) << "value after a cut at " << c;
    }
    ASSERT_TRUE(json::strict_equal(ref.save_state(), col.save_state())) << "state after a cut at " << c;
  }
}

}  // namespace kavora::testing::column
