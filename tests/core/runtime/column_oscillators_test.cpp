// The column batch of the range oscillators (stochastic %K, Williams %R,
// CCI, OBV, MFI) and the window kernels' batch forms under them: the
// extreme window's run against its update (ties of +0 and -0, NaN entries,
// restored deques), the nodes over sources with and without a column form,
// nested, restored with part of their state, and a stop inside a chunk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/state.hpp"
#include "column_fixtures.hpp"
#include "indicators/leaves/bar_field.hpp"
#include "indicators/oscillators/cci.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/bar/mfi.hpp"
#include "indicators/bar/obv.hpp"
#include "indicators/oscillators/rsi.hpp"
#include "indicators/kernels/window_extreme.hpp"
#include "indicators/kernels/window_stats.hpp"
#include "indicators/oscillators/stochastic.hpp"
#include "indicators/oscillators/williams_r.hpp"
#include "market/candle.hpp"
#include "node_fixtures.hpp"
#include "runtime/indicator.hpp"
#include "util/stop.hpp"

namespace kavora::testing {
namespace {

using indicators::BarClose;
using indicators::BarField;
using indicators::BarTypical;
using indicators::Cci;
using indicators::Identity;
using indicators::Mfi;
using indicators::Obv;
using indicators::Rsi;
using indicators::Stochastic;
using indicators::StochRsi;
using indicators::WilliamsR;
using indicators::WindowMax;
using indicators::WindowMin;
using indicators::WindowStats;
using market::Candle;
using runtime::erase;
using namespace column;

// A deterministic series on a coarse grid (so ties are frequent), with
// signed zeros, runs up and down, plateaus and, when asked, NaNs and
// infinities.
std::vector<double> grid_series(std::size_t n, std::uint64_t seed, bool non_finite) {
  std::vector<double> xs;
  std::uint64_t s = seed;
  double level = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t r = s >> 33;
    level += static_cast<double>(static_cast<int>(r % 5) - 2);
    double x = level;
    if (r % 11 == 0) x = 0.0;
    if (r % 13 == 0) x = -0.0;
    if ((i / 40) % 5 == 3) x = 7.0;                          // a plateau
    if ((i / 97) % 4 == 1) x = static_cast<double>(i % 97);  // a rising run
    xs.push_back(x);
  }
  if (non_finite) {
    for (std::size_t i = 301; i < n; i += 577) xs[i] = kNaN;
    for (std::size_t i = 450; i < n; i += 811) xs[i] = i % 2 == 0 ? kInf : -kInf;
  }
  return xs;
}

// update_run over the series cut into runs of the given lengths, against
// update sample by sample: every front while the window is full, the state
// after every run.
template <class W>
void check_runs(W make, const std::vector<double>& xs, const std::vector<std::size_t>& lengths) {
  auto ref = make();
  auto run = make();
  std::vector<double> fronts(xs.size());
  std::size_t at = 0;
  for (std::size_t k = 0; at < xs.size(); ++k) {
    const std::size_t len = std::min(lengths[k % lengths.size()], xs.size() - at);
    run.update_run(xs.data() + at, len, fronts.data() + at);
    for (std::size_t i = at; i < at + len; ++i) {
      const std::optional<double> want = ref.update(xs[i]);
      if (want) {
        ASSERT_TRUE(same(*want, fronts[i])) << "sample " << i << " (run at " << at << ")";
      }
    }
    ASSERT_TRUE(json::strict_equal(::kavora::runtime::state::sealed(ref.save_state()),
                                   ::kavora::runtime::state::sealed(run.save_state())))
        << "after the run at " << at;
    at += len;
  }
}

TEST(ColumnOscKernels, ExtremeRunsEqualUpdates) {
  const auto finite = grid_series(3000, 3, false);
  const auto wild = grid_series(3000, 5, true);
  const std::vector<std::vector<std::size_t>> cuts = {
      {3000}, {1}, {7, 130, 2, 513, 1024, 40}, {256, 512, 9}, {29, 28, 1100}};
  for (std::size_t p : {1, 2, 3, 4, 5, 7, 8, 9, 14, 15, 16, 17, 31, 32, 33, 64, 100, 255, 256, 257, 600, 1000}) {
    SCOPED_TRACE("period " + std::to_string(p));
    for (const auto& c : cuts) {
      check_runs([p] { return WindowMax(p); }, finite, c);
      check_runs([p] { return WindowMin(p); }, finite, c);
      check_runs([p] { return WindowMax(p); }, wild, c);
      check_runs([p] { return WindowMin(p); }, wild, c);
    }
  }
}

TEST(ColumnOscKernels, SignedZeroTiesGoToTheLaterSample) {
  // The front of a window of equal zeros is the newest of them, bit for bit.
  std::vector<double> xs;
  for (std::size_t i = 0; i < 700; ++i) xs.push_back((i * 7) % 3 == 0 ? -0.0 : 0.0);
  for (std::size_t i = 200; i < 260; ++i) xs[i] = (i % 2 == 0) ? -1.0 : -0.0;
  for (std::size_t p : {1, 2, 3, 5, 14, 32, 40}) {
    check_runs([p] { return WindowMax(p); }, xs, {700});
    check_runs([p] { return WindowMin(p); }, xs, {700});
    check_runs([p] { return WindowMax(p); }, xs, {100, 37, 563});
  }
}

TEST(ColumnOscKernels, ExtremeRunsFromRestoredDeques) {
  // Deques update itself would not leave (the newest sample missing, values
  // out of order, a NaN in front, too few samples behind): a run still does
  // what update does. Period 300 is past the blockwise periods, where a run
  // stands in for the samples before it from the deque.
  struct Case {
    std::size_t period;
    std::vector<const char*> states;
  };
  const Case cases[] = {
      {5,
       {R"({"period": 5, "deque": [[5, 1.0], [7, 3.0]], "count": 10})",
        R"({"period": 5, "deque": [[6, 9.0], [9, 2.0]], "count": 10})",
        R"({"period": 5, "deque": [[6, null], [8, 4.0], [9, 1.0]], "count": 10})",
        R"({"period": 5, "deque": [], "count": 3})", R"({"period": 5, "deque": [[1, 2.0]], "count": 2})"}},
      {300,
       {R"({"period": 300, "deque": [[400, 9.0], [450, 5.0], [499, 2.0]], "count": 500})",
        R"({"period": 300, "deque": [[400, 1.0], [450, 3.0], [499, 2.0]], "count": 500})",
        R"({"period": 300, "deque": [[400, 9.0], [450, 5.0]], "count": 500})",
        R"({"period": 300, "deque": [[450, null], [499, 2.0]], "count": 500})",
        R"({"period": 300, "deque": [[100, 2.0], [250, 1.0]], "count": 251})"}},
  };
  const auto xs = grid_series(900, 9, false);
  for (const Case& c : cases) {
    for (const char* text : c.states) {
      SCOPED_TRACE(text);
      auto make_max = [&] {
        auto w = WindowMax::load_core(WindowMax(c.period), js(text));
        EXPECT_TRUE(w.ok());
        return *w;
      };
      auto make_min = [&] {
        auto w = WindowMin::load_core(WindowMin(c.period), js(text));
        EXPECT_TRUE(w.ok());
        return *w;
      };
      check_runs(make_max, xs, {900});
      check_runs(make_max, xs, {12, 300, 588});
      check_runs(make_min, xs, {900});
    }
  }
}

TEST(ColumnOscKernels, StatsCursorIsUpdate) {
  const auto xs = grid_series(300, 4, true);
  for (std::size_t p : {1, 3, 14}) {
    WindowStats ref(p), run(p);
    WindowStats::Cursor c = run.cursor();
    for (const double x : xs) {
      const bool want = ref.update(x);
      if (c.len == c.cap) {
        c.push_full(x);
      } else {
        ASSERT_EQ(want, c.push(x));
      }
      ASSERT_TRUE(same(ref.sum(), c.sum));
    }
    run.commit(c);
    EXPECT_TRUE(json::strict_equal(ref.save_state(), run.save_state()));
  }
}

TEST(ColumnOsc, StochasticOverSourcesWithGaps) {
  const auto xs = numbers();
  const auto fs = numbers(false);
  for (Count p : {Count{1}, Count{3}, Count{14}, Count{200}}) {
    SCOPED_TRACE("period " + std::to_string(p));
    check_all([p] { return Stochastic<double>(holes<false>(), p); }, fs, xs);
    check_all([p] { return Stochastic<double>(holes<true>(), p); }, fs, xs);
    check_all([p] { return Stochastic<double>(identity(), p); }, fs, xs);
    // The stochastic RSI: the RSI held by value.
    check_all([p] { return StochRsi<double>(Rsi<double>(holes<true>(), 5), p); }, fs, xs);
    check_all([p] { return StochRsi<double>(Rsi<double>(identity(), 3), p); }, fs, xs);
  }
  // Ties and flat windows (range 0 gives 0).
  const auto gs = grid_series(1500, 7, true);
  const auto gf = grid_series(1500, 7, false);
  for (Count p : {Count{2}, Count{14}, Count{40}}) {
    check_all([p] { return Stochastic<double>(identity(), p); }, gf, gs);
  }
}

TEST(ColumnOsc, WilliamsROverCandleSources) {
  const auto cs = candles();
  const auto fs = candles(false);
  for (Count p : {Count{1}, Count{3}, Count{14}, Count{200}}) {
    SCOPED_TRACE("period " + std::to_string(p));
    check_all([p] { return WilliamsR<Candle>(candle_holes(), p); }, fs, cs);
    check_all([p] { return WilliamsR<Candle>(candle_identity(), p); }, fs, cs);
  }
  // Flat candles (highest equal to lowest gives 0) and long runs.
  std::vector<Candle> flat_runs;
  const auto gs = grid_series(1200, 2, false);
  for (std::size_t i = 0; i < gs.size(); ++i) {
    const double x = gs[i];
    flat_runs.push_back((i / 50) % 3 == 0 ? flat(x) : hlc(x + 1.0, x - 1.0, x + 0.5, 1.0));
  }
  for (Count p : {Count{5}, Count{14}, Count{60}}) {
    check_all([p] { return WilliamsR<Candle>(candle_identity(), p); }, flat_runs, flat_runs);
  }
}

TEST(ColumnOsc, CciOverSourcesWithGaps) {
  const auto xs = numbers();
  const auto fs = numbers(false);
  for (Count p : {Count{1}, Count{3}, Count{14}, Count{20}, Count{200}}) {
    SCOPED_TRACE("period " + std::to_string(p));
    check_all([p] { return Cci<double>(holes<false>(), p); }, fs, xs);
    check_all([p] { return Cci<double>(holes<true>(), p); }, fs, xs);
    check_all([p] { return Cci<double>(identity(), p); }, fs, xs);
  }
  const auto cs = candles();
  const auto cf = candles(false);
  for (Count p : {Count{1}, Count{20}, Count{129}}) {
    check_all([p] { return Cci<Candle>(erase(BarField<BarTypical>()), p); }, cf, cs);
  }
  // A flat window (deviation 0 gives 0), and a period past the inline line.
  std::vector<double> steps;
  for (std::size_t i = 0; i < 1500; ++i) steps.push_back(static_cast<double>((i / 30) % 4) + (i % 97 == 0 ? 0.5 : 0.0));
  for (Count p : {Count{4}, Count{25}, Count{600}}) {
    check_all([p] { return Cci<double>(identity(), p); }, steps, steps);
    check_all([p] { return Cci<double>(holes<true>(), p); }, steps, steps);
  }
}

TEST(ColumnOsc, ObvOverCandleSources) {
  const auto cs = candles();
  const auto fs = candles(false);
  check_all([] { return Obv<Candle>(candle_holes()); }, fs, cs);
  check_all([] { return Obv<Candle>(candle_identity()); }, fs, cs);
  // Equal closes, NaN closes and volumes, and a signed-zero total that an
  // equal close must keep.
  std::vector<Candle> even;
  for (std::size_t i = 0; i < 300; ++i) even.push_back(hlc(2.0, 1.0, static_cast<double>(i % 3), 1.0));
  even[0].volume = -0.0;
  even[1].close = 0.0;
  even[2].close = 0.0;
  std::vector<Candle> odd = even;
  odd[40].close = kNaN;
  odd[41].volume = kNaN;
  odd[42].close = 5.0;
  odd[200].volume = kInf;
  check_all([] { return Obv<Candle>(candle_identity()); }, even, odd);
  check_all([] { return Obv<Candle>(candle_holes()); }, even, odd);
}

TEST(ColumnOsc, MfiOverCandleSources) {
  const auto cs = candles();
  const auto fs = candles(false);
  for (Count p : {Count{1}, Count{3}, Count{14}, Count{200}}) {
    SCOPED_TRACE("period " + std::to_string(p));
    check_all([p] { return Mfi<Candle>(candle_holes(), p); }, fs, cs);
    check_all([p] { return Mfi<Candle>(candle_identity(), p); }, fs, cs);
  }
  // Flat stretches (no negative flow gives 100), a NaN volume.
  std::vector<Candle> odd;
  const auto gs = grid_series(700, 12, false);
  for (std::size_t i = 0; i < gs.size(); ++i) {
    const double x = 50.0 + gs[i];
    odd.push_back((i / 60) % 2 == 0 ? flat(x) : hlc(x + 1.0, x - 1.0, x, 1.0 + static_cast<double>(i % 4)));
  }
  std::vector<Candle> wild = odd;
  wild[333].volume = kNaN;
  for (Count p : {Count{2}, Count{14}, Count{70}}) {
    check_all([p] { return Mfi<Candle>(candle_identity(), p); }, odd, wild);
  }
}

TEST(ColumnOsc, NestedColumnNodes) {
  const auto xs = numbers();
  const auto fs = numbers(false);
  check_all([] { return Cci<double>(erase(Stochastic<double>(holes<true>(), 5)), 4); }, fs, xs);
  check_all([] { return Stochastic<double>(erase(Cci<double>(identity(), 6)), 14); }, fs, xs);
  check_all([] { return Stochastic<double>(erase(Rsi<double>(erase(Cci<double>(holes<false>(), 3)), 4)), 9); }, fs, xs);
  const auto cs = candles();
  const auto cf = candles(false);
  check_all([] { return Cci<Candle>(erase(Mfi<Candle>(candle_identity(), 5)), 7); }, cf, cs);
  check_all([] { return Stochastic<Candle>(erase(Obv<Candle>(candle_holes())), 10); }, cf, cs);
  check_all([] { return Cci<Candle>(erase(WilliamsR<Candle>(candle_identity(), 3)), 20); }, cf, cs);
}

TEST(ColumnOsc, RestoredWithPartOfTheirState) {
  // A total without a previous close, a previous price without flows,
  // windows of unequal fill: the column continues as update does.
  const auto cs = candles(false);
  {
    Obv<Candle> warm(candle_identity());
    for (std::size_t i = 0; i < 5; ++i) warm.update(cs[i]);
    for (const char* cleared : {"prev_close", "value"}) {
      Json state = warm.save_state();
      state[cleared] = Json(nullptr);
      auto make = [&] {
        Obv<Candle> o(candle_identity());
        EXPECT_TRUE(o.load_state(state).ok());
        return o;
      };
      check_slices(make, cs);
      check_last_value(make, cs);
    }
  }
  {
    Mfi<Candle> warm(candle_identity(), 4);
    for (std::size_t i = 0; i < 3; ++i) warm.update(cs[i]);
    Json state = warm.save_state();
    state["negative"]["window"] = Json::array({1.0});
    state["negative"]["sum"] = 1.0;
    auto make = [&] {
      Mfi<Candle> m(candle_identity(), 4);
      EXPECT_TRUE(m.load_state(state).ok());
      return m;
    };
    check_slices(make, cs);
    check_last_value(make, cs);
  }
  {
    Stochastic<double> warm(identity(), 6);
    const auto xs = numbers(false);
    for (std::size_t i = 0; i < 9; ++i) warm.update(xs[i]);
    Json state = warm.save_state();
    state["max"]["deque"] = Json::array({Json::array({3, 500.0}), Json::array({6, 1.0})});
    auto make = [&] {
      Stochastic<double> s(identity(), 6);
      EXPECT_TRUE(s.load_state(state).ok());
      return s;
    };
    check_slices(make, xs);
    check_last_value(make, xs);
  }
}

TEST(ColumnOsc, StopInsideAChunk) {
  check_stop([] { return Stochastic<double>(holes<true>(), 5); });
  check_stop([] { return Stochastic<double>(erase(Stochastic<double>(holes<false>(), 3)), 4); });
  check_stop([] { return StochRsi<double>(Rsi<double>(holes<true>(), 3), 4); });
  check_stop([] { return Cci<double>(holes<true>(), 5); });
  check_stop([] { return Cci<double>(erase(Cci<double>(holes<false>(), 3)), 20); });
}

}  // namespace
}  // namespace kavora::testing
