/*
 * Checks how smoothing options are read from text, how kernels weigh a neighbourhood, and when
 * options are refused against a grid. The table tests pass strings to `from_str` and compare
 * either the parsed value or the complete error text, so a change of wording in a message fails
 * here. The later tests build scales by hand and subgrids through the fixtures, then check the
 * pins against the swept axes and look for an axis that can be averaged over. No test shares state
 * with another.
 */
#include "research/smoothing.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "research/research_fixtures.hpp"

namespace kavora::research::smoothing_tests {
namespace {

TEST(SmoothKernelTest, ParsesAndRefusals) {
  struct Case {
    const char* text;
    // A set kernel marks a row that must parse; an empty one marks a refusal.
    std::optional<SmoothKernel> kernel;
    // Must be non-null when `kernel` is empty, since comparing a std::string with a null pointer
    // is undefined.
    const char* error;
  };
  const char* unknown_tail =
      "` — expected `box:R`, `triangle:R` or `gaussian:S` (R a radius in grid steps, S a bandwidth in grid steps)";
  // The rows keep only `c_str()` pointers into these two strings, so both have to outlive `cases`.
  const std::string unknown_box = std::string("unknown smoothing kernel `Box") + unknown_tail;
  const std::string unknown_empty = std::string("unknown smoothing kernel `") + unknown_tail;
  // Blanks around the name and the number are dropped, Unicode ones included. A bare name takes
  // the default of 1, but a colon with nothing after it is refused. 18446744073709551616 is 2^64,
  // one too many for 64 bits, so it fails as a number, while 18446744073709551615 parses and fails
  // on the reach cap instead. For `gaussian` the cap applies to the bandwidth itself: 1000000
  // passes and 1000000.5 does not, although the kernel extends to three bandwidths.
  const Case cases[] = {
      {" box : 3 ", SmoothKernel::box(3), nullptr},
      {"box", SmoothKernel::box(1), nullptr},
      {"box:0", SmoothKernel::box(0), nullptr},
      {"box:+2", SmoothKernel::box(2), nullptr},
      {"\u3000triangle\u00a0:\u20032\u2029", SmoothKernel::triangle(2), nullptr},
      {"triangle", SmoothKernel::triangle(1), nullptr},
      {"box:1000000", SmoothKernel::box(1000000), nullptr},
      {"gaussian", SmoothKernel::gaussian(1.0), nullptr},
      {"gaussian:0.5", SmoothKernel::gaussian(0.5), nullptr},
      {"gaussian: +2e0 ", SmoothKernel::gaussian(2.0), nullptr},
      {"gaussian:5e-324", SmoothKernel::gaussian(5e-324), nullptr},
      {"gaussian:1000000", SmoothKernel::gaussian(1e6), nullptr},
      {"Box:3", std::nullopt, unknown_box.c_str()},
      {"", std::nullopt, unknown_empty.c_str()},
      {"box:", std::nullopt, "`box` takes a whole-number radius in grid steps, got ``"},
      {"box:2.0", std::nullopt, "`box` takes a whole-number radius in grid steps, got `2.0`"},
      {"box:-1", std::nullopt, "`box` takes a whole-number radius in grid steps, got `-1`"},
      {"box:3:4", std::nullopt, "`box` takes a whole-number radius in grid steps, got `3:4`"},
      {"box:+", std::nullopt, "`box` takes a whole-number radius in grid steps, got `+`"},
      {"box:++1", std::nullopt, "`box` takes a whole-number radius in grid steps, got `++1`"},
      {"triangle:1e2", std::nullopt, "`triangle` takes a whole-number radius in grid steps, got `1e2`"},
      {"box:18446744073709551616", std::nullopt,
       "`box` takes a whole-number radius in grid steps, got `18446744073709551616`"},
      {"gaussian:0", std::nullopt, "`gaussian` bandwidth must be > 0 (got 0)"},
      {"gaussian:-1.5", std::nullopt, "`gaussian` bandwidth must be > 0 (got -1.5)"},
      {"gaussian:inf", std::nullopt, "`gaussian` bandwidth must be > 0 (got inf)"},
      {"gaussian:-Infinity", std::nullopt, "`gaussian` bandwidth must be > 0 (got -inf)"},
      {"gaussian:nAn", std::nullopt, "`gaussian` bandwidth must be > 0 (got NaN)"},
      {"gaussian:abc", std::nullopt, "`gaussian` takes a bandwidth in grid steps, got `abc`"},
      {"gaussian:", std::nullopt, "`gaussian` takes a bandwidth in grid steps, got ``"},
      // The reach caps.
      {"box:1000001", std::nullopt, "`box` reaches 1000001 grid steps, over the 1000000 an axis may hold"},
      {"triangle:18446744073709551615", std::nullopt,
       "`triangle` reaches 18446744073709551615 grid steps, over the 1000000 an axis may hold"},
      {"gaussian:1000000.5", std::nullopt,
       "`gaussian` reaches 1000000.5 grid steps, over the 1000000 an axis may hold"},
      {"gaussian:1e7", std::nullopt, "`gaussian` reaches 10000000 grid steps, over the 1000000 an axis may hold"},
  };
  for (const auto& c : cases) {
    auto r = SmoothKernel::from_str(c.text);
    if (c.kernel) {
      // The assertion guards the dereference below. The streamed `r.error()` is evaluated only on
      // failure, so it is not read from a successful result.
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.kernel) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(SmoothKernelTest, ReachWeightsAndFullWeight) {
  // A gaussian reaches three bandwidths, rounded up to a whole step: 3 * 0.5 = 1.5 gives 2.
  EXPECT_EQ(SmoothKernel::from_str("gaussian:0.5")->reach(), 2u);
  EXPECT_EQ(SmoothKernel::gaussian(1.0).reach(), 3u);
  EXPECT_EQ(SmoothKernel::box(4).reach(), 4u);
  // A box counts the point and R neighbours on both sides at weight 1, so the total is 2R + 1: 5
  // for R = 2.
  EXPECT_EQ(SmoothKernel::box(2).full_weight(), 5.0);
  EXPECT_EQ(SmoothKernel::box(0).full_weight(), 1.0);
  // The triangle falls by 1 / (R + 1) per step, so the outermost neighbour still counts. With R =
  // 2 the weights are 1, 2/3 and 1/3, and the total is 1 + 2 * (2/3 + 1/3) = 3.
  const auto tri = SmoothKernel::triangle(2);
  EXPECT_EQ(tri.full_weight(), 3.0);
  EXPECT_EQ(tri.weight(0.0), 1.0);
  EXPECT_EQ(tri.weight(1.0), 1.0 - 1.0 / 3.0);
  EXPECT_EQ(tri.weight(2.0), 1.0 - 2.0 / 3.0);
  const auto g = SmoothKernel::gaussian(1.0);
  // EXPECT_EQ compares doubles exactly, so summing the terms in another order could fail on the
  // last bit.
  EXPECT_EQ(g.full_weight(), 1.0 + 2.0 * (std::exp(-0.5) + std::exp(-2.0) + std::exp(-4.5)));
  // A subnormal bandwidth: the point alone, weight 1, nothing overflows.
  const auto tiny = SmoothKernel::gaussian(5e-324);
  // Three times the bandwidth is still above zero and rounds up to one step, even though the
  // neighbour there weighs nothing.
  EXPECT_EQ(tiny.reach(), 1u);
  // The square of this bandwidth underflows to zero, so a formula dividing by S * S would give 0 /
  // 0, a NaN, at distance 0.
  EXPECT_EQ(tiny.weight(0.0), 1.0);
  EXPECT_EQ(tiny.weight(1.0), 0.0);
  EXPECT_EQ(tiny.full_weight(), 1.0);
  // The largest reach: full weights in floating point, no overflow.
  EXPECT_EQ(SmoothKernel::box(1000000).full_weight(), 2000001.0);
  EXPECT_EQ(SmoothKernel::triangle(1000000).full_weight(), 1000001.0);
  // Bounds stand in for an exact sum here. A normal curve holds about 99.73 % of its area within 3
  // S, which puts the total near 2.4999e6, between the limits of about 2.4991e6 and 2.5066e6.
  const double wide = SmoothKernel::gaussian(1e6).full_weight();
  // About sqrt(2 pi) S, less the tails beyond 3 S.
  EXPECT_GT(wide, 0.997 * 1e6 * std::sqrt(2.0 * std::acos(-1.0)));
  EXPECT_LT(wide, 1e6 * std::sqrt(2.0 * std::acos(-1.0)));
}

TEST(SmoothScalesTest, ParsesAndRefusals) {
  struct Case {
    const char* text;
    // Empty when the text holds no bare scale name, which is also valid as long as it pins an
    // axis.
    std::optional<AxisScale> grid;
    std::map<std::string, AxisScale, std::less<>> pins;
    const char* error;
  };
  // Terms are split at commas and trimmed, and empty ones are skipped, but at least one must
  // remain. The last colon separates name from scale, so `a:b:log` pins the axis `a:b`. A later
  // pin of the same axis replaces the earlier one, whereas two bare scales must agree: `log,log`
  // passes and `log,index` is refused.
  const Case cases[] = {
      {"log", AxisScale::Log, {}, nullptr},
      {" index ", AxisScale::Index, {}, nullptr},
      {"fast:log", std::nullopt, {{"fast", AxisScale::Log}}, nullptr},
      {"log, fast:linear", AxisScale::Log, {{"fast", AxisScale::Linear}}, nullptr},
      {"log,log", AxisScale::Log, {}, nullptr},
      {"a:b:log", std::nullopt, {{"a:b", AxisScale::Log}}, nullptr},
      {"fast:log, fast : index,", std::nullopt, {{"fast", AxisScale::Index}}, nullptr},
      {",,linear,,", AxisScale::Linear, {}, nullptr},
      {"log,index",
       std::nullopt,
       {},
       "conflicting grid-wide scales in `log,index` — pass at most one bare scale name, and use `NAME:SCALE` for "
       "per-axis overrides"},
      {"", std::nullopt, {}, "`` sets no scale — expected `linear`, `log`, `index`, or `NAME:SCALE` terms"},
      {" , ", std::nullopt, {}, "` , ` sets no scale — expected `linear`, `log`, `index`, or `NAME:SCALE` terms"},
      {":log", std::nullopt, {}, "`:log` names no axis — write `NAME:SCALE`"},
      {"log, \u2003:index", std::nullopt, {}, "`:index` names no axis — write `NAME:SCALE`"},
      {"fast:LOG", std::nullopt, {}, "unknown smoothing scale `LOG` — expected `linear`, `log` or `index`"},
      {"fast: ", std::nullopt, {}, "unknown smoothing scale `` — expected `linear`, `log` or `index`"},
      {"lin", std::nullopt, {}, "unknown smoothing scale `lin` — expected `linear`, `log` or `index`"},
  };
  for (const auto& c : cases) {
    auto r = SmoothScales::from_str(c.text);
    // The error decides here, not the grid scale, because an accepted row such as `fast:log` has
    // no grid scale either.
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->grid_scale, c.grid) << c.text;
    EXPECT_EQ(r->pins, c.pins) << c.text;
  }
  EXPECT_EQ(*axis_scale_from_str(" log\t"), AxisScale::Log);

  // An axis's own pin wins over the grid-wide scale, and with neither there is no answer. Lookups
  // are made before and after the grid-wide scale is set to show both fallbacks.
  SmoothScales s;
  s.pins.emplace("fast", AxisScale::Log);
  EXPECT_EQ(s.pinned("slow"), std::nullopt);
  EXPECT_EQ(s.pinned("fast"), AxisScale::Log);
  // Axis names match by exact case.
  EXPECT_EQ(s.pinned("Fast"), std::nullopt);
  s.grid_scale = AxisScale::Linear;
  EXPECT_EQ(s.pinned("slow"), AxisScale::Linear);
  EXPECT_EQ(s.pinned("fast"), AxisScale::Log);
}

TEST(SmoothScalesTest, MinimumSupportRange) {
  // Both ends of the range are allowed, and -0.0 passes because it compares equal to 0.
  for (double ok : {0.0, -0.0, 0.5, 1.0, 5e-324}) EXPECT_TRUE(check_min_support(ok)) << ok;
  struct Case {
    double value;
    const char* error;
  };
  // NaN makes every ordered comparison false, so a check that only asked for `v < 0 || v > 1`
  // would let it through.
  const Case cases[] = {
      {1.5, "--smooth-min-support must be in 0..=1 (got 1.5)"},
      {2.0, "--smooth-min-support must be in 0..=1 (got 2)"},
      {-0.25, "--smooth-min-support must be in 0..=1 (got -0.25)"},
      {std::nan(""), "--smooth-min-support must be in 0..=1 (got NaN)"},
      {std::numeric_limits<double>::infinity(), "--smooth-min-support must be in 0..=1 (got inf)"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_min_support(c.value).error(), c.error);
}

TEST(SmoothScalesTest, ValidationAgainstTheGrid) {
  using fixtures::expanded_subgrid;
  using fixtures::number_axis;
  // The swept names are gathered over both subgrids, so a pin is valid if any one of them has the
  // axis.
  const std::vector<Subgrid> grid = {
      expanded_subgrid({number_axis("fast", {1, 2}), number_axis("slow", {5})}),
      expanded_subgrid({Axis{"mode", {Json("a"), Json("b")}}}),
  };
  // The pins live in an ordered map, which is why `b, fast, a` below is reported as `a, b`.
  const auto pins = [](std::initializer_list<const char*> names) {
    SmoothScales s;
    for (const char* n : names) s.pins.emplace(n, AxisScale::Log);
    return s;
  };
  // Single-valued and categorical axes take a pin without effect.
  EXPECT_TRUE(pins({"slow", "mode", "fast"}).validate_against(grid));
  auto one = pins({"zed"}).validate_against(grid);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(),
            "--smooth-scale pins a name that matches no swept axis: zed — swept axes are: fast, mode, slow");
  auto two = pins({"b", "fast", "a"}).validate_against(grid);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "--smooth-scale pins names that match no swept axis: a, b — swept axes are: fast, mode, slow");
  // One subgrid with no axes leaves no names to suggest, so the message ends differently.
  const std::vector<Subgrid> bare = {expanded_subgrid({})};
  auto none = pins({"x"}).validate_against(bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "--smooth-scale pins a name that matches no swept axis: x — the grid sweeps no axes");
  // A grid-wide scale names no axis and so cannot mismatch, even on this grid. The extra
  // parentheses keep the comma inside the braces from splitting the macro argument.
  EXPECT_TRUE((SmoothScales{AxisScale::Log, {}}.validate_against(bare)));
}

TEST(SmoothScalesTest, CheckSmoothable) {
  using fixtures::expanded_subgrid;
  const std::string head =
      "--smooth has no lattice to average over: no subgrid sweeps a numeric axis of two or more values, so every point "
      "would be its own neighbourhood and keep the raw key it already has — and --smooth-min-support could not catch "
      "that, since a point with no neighbourhood has no support to compare a floor against. ";
  const std::string tail =
      ". Smoothing reads a neighbourhood per subgrid, and an enumerated point list is one one-point subgrid per point: "
      "pass the swept axes as a block (`FAST=[3..12],SLOW=[20..60:5]`) instead";
  // Nothing here can be averaged: `mode` holds strings, or a string beside a number, and `n` has a
  // single value. `mode` occurs in both subgrids but is listed once.
  const std::vector<Subgrid> strings = {expanded_subgrid(
                                            {Axis{"mode", {Json("a"), Json("b")}}, fixtures::number_axis("n", {3})}),
                                        expanded_subgrid({Axis{"mode", {Json("c"), Json(1)}}})};
  auto r = check_smoothable(strings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), head + "the only axes are: mode, n — each is categorical or pinned to one value" + tail);
  const std::vector<Subgrid> no_axes = {expanded_subgrid({}), expanded_subgrid({})};
  ASSERT_FALSE(check_smoothable(no_axes));
  EXPECT_EQ(check_smoothable(no_axes).error(), head + "the grid sweeps no axes at all" + tail);
  // An empty list of subgrids is refused as well.
  EXPECT_FALSE(check_smoothable({}));
  std::vector<Subgrid> mixed = no_axes;
  // One subgrid with a numeric axis of two values is enough, even beside two that have none.
  mixed.push_back(expanded_subgrid({fixtures::number_axis("fast", {1, 2})}));
  EXPECT_TRUE(check_smoothable(mixed));

  // The pin error comes before the lattice error.
  Smoothing s;
  s.scales.pins.emplace("zed", AxisScale::Index);
  auto both = s.validate_against(no_axes);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "--smooth-scale pins a name that matches no swept axis: zed — the grid sweeps no axes");
  // With the pin gone, the same grid now fails on the missing lattice, which shows that both
  // checks run.
  s.scales.pins.clear();
  EXPECT_EQ(s.validate_against(no_axes).error(), check_smoothable(no_axes).error());
  EXPECT_TRUE(s.validate_against(mixed));
}

}  // namespace
}  // namespace kavora::research::smoothing_tests
