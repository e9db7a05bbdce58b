/*
 * Checks a sliding maximum and minimum that keep a deque of (index, value) entries whose front is
 * the current answer. A new sample removes the entries at the back that it beats or equals, and
 * the front leaves once its index falls out of the window. The tests compare results with worked
 * sequences and a full scan, and look into the deque itself, because callers can read the age of
 * the extreme from it.
 */
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "indicators/kernels/window_extreme.hpp"
#include "fixtures.hpp"

namespace ki = kavora::indicators;
using namespace kavora::kernel_test;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::optional<double> none;

// Takes the window by reference, so a test can inspect the deque and the count left after the last
// sample.
template <class Op>
std::vector<std::optional<double>> run(ki::WindowExtreme<Op>& w, const std::vector<double>& xs) {
  std::vector<std::optional<double>> out;
  for (double x : xs) out.push_back(w.update(x));
  return out;
}

std::string show(const std::vector<std::optional<double>>& v) {
  std::string s;
  for (const auto& x : v) s += x ? std::to_string(*x) + " " : std::string("none ");
  return s;
}

template <class Op>
std::vector<std::pair<std::uint64_t, double>> entries(const ki::WindowExtreme<Op>& w) {
  std::vector<std::pair<std::uint64_t, double>> out;
  for (const auto& e : w.deque()) out.emplace_back(e.index, e.value);
  return out;
}

}  // namespace

// In the row with a NaN, comparisons with it are false: it neither removes 5 nor is removed by 7.
// The deque is 5, NaN, 7 at the third sample; then 5 expires and NaN is the front, and at the
// fifth NaN expires and 7 answers.
TEST(WindowExtreme, WorkedSequences) {
  struct Case {
    bool max;
    std::size_t period;
    std::vector<double> in;
    std::vector<std::optional<double>> out;
  } cases[] = {
      {true, 3, {1, 3, 2, 5, 4}, {none, none, 3, 5, 5}},
      {true, 3, {2, 2, 2}, {none, none, 2}},
      {false, 2, {3, 1, 2}, {none, 1, 1}},
      {true, 3, {5, kNaN, 7, 1, 2}, {none, none, 5, kNaN, 7}},
      {true, 2, {9, 1, 1}, {none, 9, 1}},
      {true, 1, {4, -1, 7}, {4, -1, 7}},
      {false, 3, {4, 6, 5, 7, 8, 9}, {none, none, 4, 5, 5, 7}},
  };
  for (const auto& c : cases) {
    std::vector<std::optional<double>> got;
    if (c.max) {
      ki::WindowMax w(c.period);
      got = run(w, c.in);
    } else {
      ki::WindowMin w(c.period);
      got = run(w, c.in);
    }
    // Plain equality would fail on the row whose expected result is NaN, as NaN differs from
    // itself.
    EXPECT_TRUE(same(got, c.out)) << show(got) << "vs " << show(c.out);
  }
}

TEST(WindowExtreme, DequeContents) {
  ki::WindowMax a(3);
  // 3 removes 1, 2 waits behind 3, and 5 removes both, so only index 3 is left.
  run(a, {1, 3, 2, 5});
  EXPECT_EQ(entries(a), (std::vector<std::pair<std::uint64_t, double>>{{3, 5}}));

  // Ties keep the newest: bars-since-high is 0.
  ki::WindowMax b(3);
  run(b, {2, 2, 2});
  EXPECT_EQ(entries(b), (std::vector<std::pair<std::uint64_t, double>>{{2, 2}}));
  EXPECT_EQ(b.count() - 1 - b.front().index, 0u);

  // The entry of index 0 expires at the third update.
  ki::WindowMax c(2);
  run(c, {9, 1});
  // The 1 is kept behind 9 because it may become the maximum once 9 expires.
  EXPECT_EQ(entries(c), (std::vector<std::pair<std::uint64_t, double>>{{0, 9}, {1, 1}}));
  c.update(1);
  EXPECT_EQ(entries(c), (std::vector<std::pair<std::uint64_t, double>>{{2, 1}}));

  // Bars since the low of the window 4, 2, 3, 5: the low (2) is two bars back.
  ki::WindowMin d(4);
  run(d, {4, 2, 3, 5});
  // 2 has index 1 and four samples were counted: 4 - 1 - 1 = 2. The entries left are 2, 3 and 5,
  // since 2 removed the 4.
  EXPECT_EQ(d.count() - 1 - d.front().index, 2u);
  EXPECT_EQ(d.entries(), 3u);
}

TEST(WindowExtreme, MatchesABruteForceWindow) {
  for (std::size_t period : {1u, 2u, 3u, 7u, 16u}) {
    const auto xs = samples(400, static_cast<std::uint32_t>(period));
    ki::WindowMax mx(period);
    ki::WindowMin mn(period);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const auto a = mx.update(xs[i]);
      const auto b = mn.update(xs[i]);
      ASSERT_EQ(a.has_value(), i + 1 >= period);
      ASSERT_EQ(b.has_value(), i + 1 >= period);
      ASSERT_LE(mx.entries(), period);
      if (!a) continue;
      // Starting both from the oldest sample avoids a made-up initial value that could win the
      // scan.
      double hi = xs[i + 1 - period], lo = hi;
      for (std::size_t k = i + 1 - period; k <= i; ++k) {
        if (xs[k] > hi) hi = xs[k];
        if (xs[k] < lo) lo = xs[k];
      }
      ASSERT_EQ(*a, hi) << i;
      ASSERT_EQ(*b, lo) << i;
    }
  }
}

TEST(WindowExtreme, ResetAndZeroPeriod) {
  ki::WindowMax w(2);
  run(w, {5, 6, 7});
  // The count goes back to 0 as well, so the next sample again returns nothing.
  w.reset();
  EXPECT_EQ(w.count(), 0u);
  EXPECT_EQ(w.entries(), 0u);
  EXPECT_TRUE(same(run(w, {1, 0}), {none, 1}));
  EXPECT_EQ(stop_message([] { ki::WindowMax m(0); }), "window period must be greater than zero");
  EXPECT_EQ(stop_message([] { ki::WindowMin m(0); }), "window period must be greater than zero");
}
