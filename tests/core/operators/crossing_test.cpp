/*
 * Checks the nodes that report the bar on which one series passes another. Most tests feed bars
 * whose close and open serve as the operands a and b, and compare the result of each update with a
 * worked list or with a second node. A result needs the comparison of the bar before, so the nodes
 * carry state between bars, and the order of updates matters. The later tests cover the bar counts
 * that follow from this extra bar, and the saving and loading of that state along with the
 * tolerance.
 */
#include "indicators/operators/crossing.hpp"

#include <gtest/gtest.h>

#include "stats/fixtures.hpp"
#include "indicators/leaves/constant.hpp"
#include "node_harness.hpp"

namespace kavora::stats_test {
namespace {

using indicators::CrossesAbove;
using indicators::CrossesBelow;
using indicators::Tolerance;
using Bools = std::vector<std::optional<bool>>;
using Chain = runtime::Chain<Atom, double>;

constexpr std::optional<bool> N = std::nullopt;

// a from the close, b from the open.
template <class In>
CrossesAbove<runtime::Chain<In, double>, runtime::Chain<In, double>> above(Tolerance t = Tolerance::defaults()) {
  return {real_source<In, Part::Close>(), real_source<In, Part::Open>(), t};
}
template <class In>
CrossesBelow<runtime::Chain<In, double>, runtime::Chain<In, double>> below(Tolerance t = Tolerance::defaults()) {
  return {real_source<In, Part::Close>(), real_source<In, Part::Open>(), t};
}

template <class In>
class CrossingRoots : public ::testing::Test {};
TYPED_TEST_SUITE(CrossingRoots, RealRoots);

TYPED_TEST(CrossingRoots, HarnessOverEveryRoot) {
  using In = TypeParam;
  const auto plain = walk_bars<In>(60);
  const auto gappy = walk_bars<In>(60, 5);
  testing::check_node([] { return above<In>(); }, plain);
  testing::check_node([] { return below<In>(); }, plain);
  // A gap makes the node forget its last comparison, so the first result can come later than the
  // warm-up count says; the first-value check is therefore off for gappy bars.
  testing::check_node([] { return above<In>(); }, gappy, {.check_first_value = false});
  testing::check_node([] { return below<In>(); }, gappy, {.check_first_value = false});
}

TEST(Crossing, Crossings) {
  struct Case {
    Outs a, b;
    Bools want;
  };
  // In the first row bar 1 has nothing to compare with and is empty. Bar 3 rises from -1 to 1 and
  // fires; bar 4 is still above and does not; bar 6 fires again after the dip. A series that
  // starts above, as in the last row, never fires.
  const Case cases[] = {
      {{1, -1, 1, 2, -1, 1}, {0, 0, 0, 0, 0, 0}, {N, false, true, false, false, true}},
      // A gap forgets the comparison: the rise after it is not reported.
      {{1, -1, kNone, 1, -1, 1}, {0, 0, 0, 0, 0, 0}, {N, false, N, N, false, true}},
      // The band: 5e-8 is within 1e-9 × 100.00000005, 2e-7 beyond it; a
      // difference equal to the band is not above.
      {{-1, 100.00000005, 100.0000002}, {0, 100, 100}, {N, false, true}},
      {{0, 1e-12, 2e-12}, {0, 0, 0}, {N, false, true}},
      // An infinite lead makes the band infinite; a NaN difference is not above.
      {{0, kInf, kNaN, 1}, {0, 0, 0, 0}, {N, false, false, true}},
      {{3, 3, 3}, {3, 3, 3}, {N, false, false}},
      {{1, 2, 3}, {0, 0, 0}, {N, false, false}},
  };
  for (const auto& c : cases) {
    // A new node for each row, because the remembered comparison would otherwise leak into the
    // next row's first bar.
    auto node = above<Atom>();
    const auto bars = pair_bars<Atom>(c.a, c.b);
    std::size_t i = 0;
    for (const auto& bar : bars) {
      EXPECT_EQ(node.update(bar), c.want[i]) << "bar " << i;
      EXPECT_EQ(node.is_ready(), c.want[i].has_value());
      ++i;
    }
  }
}

// Empty results are compared as well, so both nodes must also agree on warm-up and gaps.
TEST(Crossing, BelowIsAboveWithTheOperandsExchanged) {
  const auto bars = walk_bars<Atom>(80, 9);
  auto b = below<Atom>();
  CrossesAbove<Chain, Chain> swapped(real_source<Atom, Part::Open>(), real_source<Atom, Part::Close>());
  bool fired = false;
  for (const auto& bar : bars) {
    const auto x = b.update(bar);
    EXPECT_EQ(x, swapped.update(bar));
    fired = fired || x.value_or(false);
  }
  // Without a crossing somewhere in the walk, the equality above would hold trivially between two
  // nodes that never fire.
  EXPECT_TRUE(fired);
}

TEST(Crossing, RsiReversalAgainstAConstant) {
  // The entry of the RSI reversal preset: the RSI crossing below 30.
  using Level = indicators::Value<Atom>;
  CrossesBelow<Chain, Level> entry(real_source<Atom>(), Level(30.0));
  const auto bars = real_bars<Atom>({35, 29.99, 25, 31, 29});
  // 29.99 is the first value below 30 and fires, 25 is already below, 31 only re-arms the node,
  // and 29 fires again.
  const Bools want = {N, true, false, false, true};
  for (std::size_t i = 0; i < bars.size(); ++i) EXPECT_EQ(entry.update(bars[i]), want[i]) << i;
  // The first child (saved under "lhs", advanced first) is the R operand,
  // here the constant.
  EXPECT_TRUE(entry.save_state()["lhs"].is_null());
  EXPECT_EQ(entry.save_state()["rhs"]["seen"], 5);
  // The constant's counts are at most 1: the RSI's decide.
  CrossesBelow<Chain, Level> rsi14(real_source<Atom>(15, 94), Level(30.0));
  // The node needs one bar more than its slower child: 15 + 1 = 16 to warm up, and 15 + 94 + 1 =
  // 110 to be stable.
  EXPECT_EQ(accounting_of(rsi14), (Accounting{16, 94, 110}));
}

TEST(Crossing, Accounting) {
  using C = CrossesAbove<Chain, Chain>;
  // Warm-up is max(20, 50) + 1 = 51. In the next line two children with a count of 0 still give 2,
  // since a crossing takes two bars to compare.
  EXPECT_EQ(accounting_of(C(real_source<Atom>(20), real_source<Atom>(50))), (Accounting{51, 0, 51}));
  EXPECT_EQ(accounting_of(C(real_source<Atom>(0), real_source<Atom>(0))), (Accounting{2, 0, 2}));
  EXPECT_EQ(accounting_of(C(real_source<Atom>(3, 0, 9), real_source<Atom>(5, 0, 6))), (Accounting{6, 4, 10}));
  // The unstable count is the gap between the children's maxima, taken before the extra bar, hence
  // kCountMax - 1. The stable count stops at kCountMax instead of wrapping.
  EXPECT_EQ(accounting_of(C(real_source<Atom>(1, kCountMax), real_source<Atom>(1))),
            (Accounting{2, kCountMax - 1, kCountMax}));
}

// Unlike a Combine, this node saves its own last value and the previous comparison. The tolerance
// is saved too, but only to be checked against the configured one on loading.
TEST(Crossing, StateLoading) {
  auto node = above<Atom>();
  feed(node, pair_bars<Atom>({-1, 1}, {0, 0}));
  const Json saved = node.save_state();
  EXPECT_EQ(json::compact(saved),
            "{\"lhs\":{\"seen\":2},\"prev\":true,\"rhs\":{\"seen\":2},\"tolerance\":{\"abs\":1e-12,\"rel\":1e-9},"
            "\"value\":true}");

  auto other = above<Atom>(Tolerance{1e-6, 0.0});
  EXPECT_EQ(other.load_state(saved).error(),
            param_mismatch("tolerance", "{\"abs\":1e-12,\"rel\":1e-9}", "{\"abs\":1e-6,\"rel\":0.0}"));
  // The children were restored first; the configured tolerance stays.
  EXPECT_EQ(other.save_state()["lhs"]["seen"], 2);
  EXPECT_EQ(other.tolerance().abs, 1e-6);
  Json bare = saved;
  bare.erase("tolerance");
  // A state without a tolerance skips that check, so the node loads although its own band differs
  // from the one the state was made with.
  ASSERT_TRUE(other.load_state(bare).ok());
  EXPECT_EQ(other.prev(), true);
  // Integers never equal the saved floats.
  Json ints = saved;
  ints["tolerance"] = js(R"({"abs":0,"rel":0})");
  auto zero = above<Atom>(Tolerance{0.0, 0.0});
  EXPECT_FALSE(zero.load_state(ints).ok());

  Json text = saved;
  text["prev"] = "x";
  auto st = node.load_state(text);
  // rfind with position 0 is a prefix test; the rest of the parser's message is left open.
  EXPECT_EQ(st.error().rfind("field `prev`: invalid type: string \"x\"", 0), 0u) << st.error();
  text["prev"] = nullptr;
  text["value"] = 1;
  EXPECT_EQ(node.load_state(text).error().rfind("field `value`: invalid type: integer `1`", 0), 0u);
  Json nulls = saved;
  // Null is valid for both fields and stands for nothing yet, so the load succeeds and the node is
  // not ready.
  nulls["prev"] = nullptr;
  nulls["value"] = nullptr;
  ASSERT_TRUE(node.load_state(nulls).ok());
  EXPECT_FALSE(node.is_ready());
  EXPECT_EQ(node.load_state(js("[true]")).error(), "expected a state object, got [true]");
  Json no_rhs = saved;
  no_rhs.erase("rhs");
  EXPECT_EQ(node.load_state(no_rhs).error(), "field `rhs` > expected a state object, got null");
}

}  // namespace
}  // namespace kavora::stats_test
