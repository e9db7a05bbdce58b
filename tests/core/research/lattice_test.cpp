/*
 * Tests the smoothing of ranking keys over a parameter grid and the plateau size measured on
 * smoothed keys. Each numeric axis gets positions in units of its typical gap and a weighted list
 * of neighbours; smooth_keys multiplies those weights across axes, averages the keys it finds and
 * reports the share of the full kernel weight as support. Keys lie in one flat vector, subgrid by
 * subgrid, with the last axis changing fastest, and the indices used here depend on that order.
 * Many doubles are compared exactly, so a change in the order of the arithmetic can fail a test.
 */
#include "research/lattice.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "research/ranking.hpp"
#include "research/research_fixtures.hpp"

namespace kavora::research::lattice_tests {
namespace {

using fixtures::expanded_subgrid;
using fixtures::number_axis;
using fixtures::OptD;
constexpr double kLatNaN = std::numeric_limits<double>::quiet_NaN();

// The kernel must be a text that from_str accepts, since its result is dereferenced directly. The
// default of 0 leaves the support floor off.
Smoothing smoothing_of(const char* kernel, double min_support = 0.0) {
  Smoothing s;
  s.kernel = *SmoothKernel::from_str(kernel);
  s.min_support = min_support;
  return s;
}

// Each number becomes a defined key; a test that needs a hole builds its vector itself.
std::vector<OptD> keys_of(std::initializer_list<double> xs) { return std::vector<OptD>(xs.begin(), xs.end()); }

// (index, weight) pairs of one value's neighbour list.
std::vector<std::pair<std::size_t, double>> neighbours_at(const AxisGeometry& g, std::size_t i) {
  std::vector<std::pair<std::size_t, double>> out;
  for (const auto& n : g.neighbours[i]) out.emplace_back(n.index, n.weight);
  return out;
}

TEST(LatticeTest, BoxOnOneAndTwoAxes) {
  const std::vector<Subgrid> line = {expanded_subgrid({number_axis("n", {10, 20, 30, 40, 50})})};
  auto r = smooth_keys(line, keys_of({1, 2, 3, 4, 5}), smoothing_of("box:1"));
  ASSERT_TRUE(r) << r.error();
  // The full box holds three points. An end finds two of them, which gives 2/3.
  const std::vector<double> support = {2.0 / 3.0, 1.0, 1.0, 1.0, 2.0 / 3.0};
  // The average is divided by the weight that was found and not by the full weight: the first
  // point gives (1 + 2) / 2 = 1.5. Dividing by 3 would pull the ends down to 1.0 and 3.0.
  const std::vector<double> key = {1.5, 2.0, 3.0, 4.0, 4.5};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*r)[i].support, support[i]) << i;
    EXPECT_EQ((*r)[i].key, key[i]) << i;
  }
  const std::vector<Subgrid> square = {expanded_subgrid({number_axis("a", {1, 2, 3}), number_axis("b", {1, 2, 3})})};
  auto sq = smooth_keys(square, std::vector<OptD>(9, 1.0), smoothing_of("box:1"));
  ASSERT_TRUE(sq);
  // Point (a, b) sits at index a * 3 + b. Support multiplies across axes: a corner finds 2 * 2 of
  // the 9 points and an edge 2 * 3.
  EXPECT_EQ((*sq)[0].support, 4.0 / 9.0);  // a corner
  EXPECT_EQ((*sq)[1].support, 6.0 / 9.0);  // an edge
  EXPECT_EQ((*sq)[4].support, 1.0);        // the centre
}

TEST(LatticeTest, KernelWeightsAlongAnAxis) {
  const Axis even = number_axis("n", {1, 2, 3, 4, 5});
  auto tri = axis_geometry(even, smoothing_of("triangle:2"), std::nullopt);
  ASSERT_TRUE(tri);
  // With radius 2 the weight is 1 - distance / 3, so it would reach zero one step beyond the
  // radius. The values are written as subtractions because 1.0 - 2.0 / 3.0 differs from 1.0 / 3.0
  // in its last bit and the comparison is exact.
  const double third = 1.0 - 2.0 / 3.0, two_thirds = 1.0 - 1.0 / 3.0;
  EXPECT_EQ(neighbours_at(*tri, 2), (std::vector<std::pair<std::size_t, double>>{
                                        {0, third}, {1, two_thirds}, {2, 1.0}, {3, two_thirds}, {4, third}}));
  EXPECT_EQ(neighbours_at(*tri, 0),
            (std::vector<std::pair<std::size_t, double>>{{0, 1.0}, {1, two_thirds}, {2, third}}));
  auto gauss = axis_geometry(number_axis("n", {0, 1, 2, 3, 4, 5, 6, 7}), smoothing_of("gaussian:1"), std::nullopt);
  ASSERT_TRUE(gauss);
  // The weight is exp(-d * d / 2) at distance d. The list is cut after distance 3, so the points
  // from 4 on are left out although their weight is not zero.
  EXPECT_EQ(neighbours_at(*gauss, 0), (std::vector<std::pair<std::size_t, double>>{
                                          {0, 1.0}, {1, std::exp(-0.5)}, {2, std::exp(-2.0)}, {3, std::exp(-4.5)}}));
  EXPECT_EQ(gauss->neighbours[4].size(), 7u);  // reach 3 each side
}

TEST(LatticeTest, ScaleDetectionAndPositions) {
  const Axis doubling = number_axis("n", {1, 2, 4, 8, 16});
  auto detected = axis_geometry(doubling, smoothing_of("box:1"), std::nullopt);
  ASSERT_TRUE(detected);
  // Each value is twice the one before, so the gaps between the logarithms are equal and the log
  // scale is chosen without a pin.
  EXPECT_EQ(detected->scale, AxisScale::Log);
  EXPECT_EQ(detected->positions, (std::vector<double>{0, 1, 2, 3, 4}));  // evenly spaced logs: ranks
  EXPECT_EQ(neighbours_at(*detected, 2), (std::vector<std::pair<std::size_t, double>>{{1, 1.0}, {2, 1.0}, {3, 1.0}}));
  auto linear = axis_geometry(doubling, smoothing_of("box:1"), AxisScale::Linear);
  ASSERT_TRUE(linear);
  EXPECT_EQ(linear->scale, AxisScale::Linear);
  // Gaps 1, 2, 4, 8: median 3.
  EXPECT_EQ(linear->positions, (std::vector<double>{1.0 / 3, 2.0 / 3, 4.0 / 3, 8.0 / 3, 16.0 / 3}));
  // Values 1 and 4 are exactly one median gap apart, and a distance equal to the radius is still
  // inside. At the other end 8 and 16 are 8/3 apart, so the last point has no neighbour but
  // itself.
  EXPECT_EQ(neighbours_at(*linear, 0), (std::vector<std::pair<std::size_t, double>>{{0, 1.0}, {1, 1.0}, {2, 1.0}}));
  EXPECT_EQ(neighbours_at(*linear, 4), (std::vector<std::pair<std::size_t, double>>{{4, 1.0}}));

  struct Case {
    std::vector<double> values;
    AxisScale scale;
  };
  // Log needs positive values with an even ratio: a zero or a negative value rules it out, and two
  // values are too few to show a pattern. The order of the listing does not matter, as 16, 1, 4,
  // 2, 8 shows. Three equal values fall back to linear.
  const Case cases[] = {
      {{1, 2, 3}, AxisScale::Linear},       {{16, 1, 4, 2, 8}, AxisScale::Log}, {{1, 2}, AxisScale::Linear},
      {{0, 1, 2, 4, 8}, AxisScale::Linear}, {{-1, 2, 4}, AxisScale::Linear},    {{1, 10, 100, 1000}, AxisScale::Log},
      {{5, 5, 5}, AxisScale::Linear},
  };
  for (const auto& c : cases)
    EXPECT_EQ(axis_geometry(number_axis("n", c.values), smoothing_of("box:1"), std::nullopt)->scale, c.scale);

  // Detection turns to linear when it meets a zero, but a pinned log scale is refused, so the
  // user's choice is not changed silently.
  auto refused = axis_geometry(number_axis("fast", {0, 1, 2}), smoothing_of("box:1"), AxisScale::Log);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      "--smooth-scale pins axis `fast` to `log`, but it contains a non-positive value — log distance is undefined "
      "there; use `linear` or `index`");
}

TEST(LatticeTest, IndexOrderAndUndefinedKeys) {
  const Axis listed = number_axis("n", {10, 5, 20});
  // Under `index` the distance is the number of places in the listing and the values play no part,
  // so 5 has both 10 and 20 as neighbours.
  auto by_index = axis_geometry(listed, smoothing_of("box:1"), AxisScale::Index);
  ASSERT_TRUE(by_index);
  EXPECT_EQ(neighbours_at(*by_index, 1), (std::vector<std::pair<std::size_t, double>>{{0, 1.0}, {1, 1.0}, {2, 1.0}}));
  // Neighbours come in order of value, but their indices point into the listing: 5 is index 1 and
  // stands before 10, which is index 0.
  auto by_value = axis_geometry(listed, smoothing_of("box:1"), AxisScale::Linear);
  ASSERT_TRUE(by_value);
  // Sorted 5, 10, 20: gaps 5 and 10, median 7.5, so 20 is two steps from 5.
  EXPECT_EQ(neighbours_at(*by_value, 1), (std::vector<std::pair<std::size_t, double>>{{1, 1.0}, {0, 1.0}}));

  const std::vector<Subgrid> line = {expanded_subgrid({number_axis("n", {1, 2, 3})})};
  // An undefined own key never gets a smoothed key, but keeps its support;
  // NaN reads as undefined.
  for (const OptD hole : {OptD(), OptD(kLatNaN)}) {
    auto r = smooth_keys(line, std::vector<OptD>{1.0, hole, 3.0}, smoothing_of("box:1"));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[1].key, std::nullopt);
    // The hole itself adds no weight, and its two defined neighbours give 2 of 3. The first point
    // loses that neighbour and has just itself, so its key stays 1.0 with 1 of 3.
    EXPECT_EQ((*r)[1].support, 2.0 / 3.0);
    EXPECT_EQ((*r)[0].key, 1.0);
    EXPECT_EQ((*r)[0].support, 1.0 / 3.0);
  }
  // Undefined neighbours: the own key stays, with less support.
  auto alone = smooth_keys(line, std::vector<OptD>{std::nullopt, 2.0, std::nullopt}, smoothing_of("box:1"));
  ASSERT_TRUE(alone);
  EXPECT_EQ((*alone)[1], (SmoothedKey{2.0, 1.0 / 3.0}));

  // The keys carry no reference to their grid points, so a difference in length is the sign that
  // they belong to another grid.
  auto wrong = smooth_keys(line, keys_of({1, 2}), smoothing_of("box:1"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(
      wrong.error(),
      "smooth_keys: got 2 ranking keys for 3 grid points — the key vector must be in `plan` order (subgrid-major, "
      "then combo order)");
}

TEST(LatticeTest, MinimumSupportAndMixedSubgrids) {
  const std::vector<Subgrid> three = {expanded_subgrid({number_axis("n", {1, 2, 3})})};
  auto r = smooth_keys(three, keys_of({1, 2, 3}), smoothing_of("box:1", 0.9));
  ASSERT_TRUE(r);
  // A point under the floor loses its key but still reports its support, so a reader can see how
  // far it fell short. Just the middle point has the full box.
  EXPECT_EQ((*r)[0], (SmoothedKey{std::nullopt, 2.0 / 3.0}));
  EXPECT_EQ((*r)[1], (SmoothedKey{2.0, 1.0}));
  EXPECT_EQ((*r)[2], (SmoothedKey{std::nullopt, 2.0 / 3.0}));
  // A floor of exactly the support keeps the point.
  EXPECT_EQ((*smooth_keys(three, keys_of({1, 2, 3}), smoothing_of("box:1", 2.0 / 3.0)))[0].key, 1.5);

  const std::vector<Subgrid> two = {expanded_subgrid({number_axis("n", {1, 2})})};
  // With two values each point has 2 of 3, or 0.667, so the floor of 0.9 would leave nothing to
  // rank. That is an error naming the best support, and not a result full of holes.
  auto refused = smooth_keys(two, keys_of({1, 2}), smoothing_of("box:1", 0.9));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "--smooth-min-support 0.9 discarded every grid point (best realized support was 0.667). Lower it, shrink "
            "the kernel radius, or widen the grid — an axis shorter than the kernel's diameter leaves no fully "
            "interior point, and a sparse stretch of an irregular axis reaches less than a regular one of the same "
            "median spacing.");
  // Without any defined key there is nothing to discard.
  EXPECT_TRUE(smooth_keys(two, std::vector<OptD>(2), smoothing_of("box:1", 0.9)));

  // A subgrid with no swept numeric axis beside one that has.
  const std::vector<Subgrid> mixed = {expanded_subgrid({Axis{"mode", {Json("a"), Json("b")}}}),
                                      expanded_subgrid({number_axis("n", {1, 2, 3})})};
  auto raw = smooth_keys(mixed, keys_of({7, 8, 1, 2, 3}), smoothing_of("box:1"));
  ASSERT_TRUE(raw);
  // The texts of `mode` have no distance, so these points keep their raw keys and have no support
  // value.
  EXPECT_EQ((*raw)[0], (SmoothedKey{7.0, std::nullopt}));
  EXPECT_EQ((*raw)[1], (SmoothedKey{8.0, std::nullopt}));
  // The flat vector holds two `mode` points first, so index 3 is the middle of the numeric axis:
  // (1 + 2 + 3) / 3 = 2.
  EXPECT_EQ((*raw)[3], (SmoothedKey{2.0, 1.0}));
  auto floored = smooth_keys(mixed, keys_of({7, 8, 1, 2, 3}), smoothing_of("box:1", 0.5));
  ASSERT_TRUE(floored);
  // Once a floor is set, a point without support cannot meet it and loses its key, even the 8.0
  // that was the highest raw key.
  EXPECT_EQ((*floored)[0], (SmoothedKey{}));
  EXPECT_EQ((*floored)[1], (SmoothedKey{}));
  EXPECT_EQ((*floored)[2], (SmoothedKey{1.5, 2.0 / 3.0}));

  const std::vector<Subgrid> flat = {expanded_subgrid({Axis{"mode", {Json("a"), Json("b")}}})};
  // When no subgrid has a numeric axis to smooth along, the call is refused with the same text as
  // check_smoothable gives.
  EXPECT_EQ(smooth_keys(flat, keys_of({1, 2}), smoothing_of("box:1")).error(), check_smoothable(flat).error());
}

TEST(LatticeTest, ResolvedAxisScales) {
  const std::vector<Subgrid> grid = {
      expanded_subgrid({number_axis("fast", {1, 2, 3}), number_axis("slow", {10, 20})}),
      expanded_subgrid({number_axis("fast", {1, 2, 4, 8}), number_axis("one", {5})}),
      expanded_subgrid({number_axis("fast", {3, 1, 2})}),
  };
  auto r = resolved_axis_scales(grid, smoothing_of("box:1"));
  ASSERT_TRUE(r);
  // Each pair of name and scale is listed once. `fast` appears twice because it is linear in the
  // first and third subgrids and log in the second; `one` has a single value and is left out.
  EXPECT_EQ(*r, (std::vector<std::pair<std::string, AxisScale>>{{"fast", AxisScale::Linear},
                                                                {"fast", AxisScale::Log},
                                                                {"slow", AxisScale::Linear}}));
  Smoothing pinned = smoothing_of("box:1");
  // A pin by name goes before the scale set for the whole grid: `slow` takes index, and `fast`
  // takes log even where its values are 1, 2, 3.
  pinned.scales.pins.emplace("slow", AxisScale::Index);
  pinned.scales.grid_scale = AxisScale::Log;
  EXPECT_EQ(*resolved_axis_scales(grid, pinned),
            (std::vector<std::pair<std::string, AxisScale>>{{"fast", AxisScale::Log}, {"slow", AxisScale::Index}}));
  const std::vector<Subgrid> signed_axis = {expanded_subgrid({number_axis("x", {-1, 1})})};
  // Clearing the pins leaves the log scale of the grid in force. It now reaches `x`, whose -1 has
  // no logarithm, and both functions refuse it.
  pinned.scales.pins.clear();
  EXPECT_FALSE(resolved_axis_scales(signed_axis, pinned));
  EXPECT_FALSE(smooth_keys(signed_axis, keys_of({1, 2}), pinned));
}

TEST(LatticeTest, Plateau) {
  const std::vector<Subgrid> line = {expanded_subgrid({number_axis("n", {1, 2, 3, 4})})};
  const auto keyed = [](std::initializer_list<OptD> ks) {
    std::vector<SmoothedKey> out;
    // The support is fixed at 1.0, since these cases differ in their keys alone.
    for (const auto& k : ks) out.push_back({k, 1.0});
    return out;
  };
  const SmoothScales none;
  // The band is 5 % of the best key, so 0.97 is inside and 0.5 is not. 0.99 is inside too, but 0.5
  // separates it from the first two, which leaves a set of 2.
  EXPECT_EQ(plateau_size(line, keyed({1.0, 0.97, 0.5, 0.99}), false, none, 0.05), 2u);
  // With the flag set the lowest key is best, and the band reaches up from 1.0 to 1.05.
  EXPECT_EQ(plateau_size(line, keyed({1.0, 1.03, 2.0, 1.01}), true, none, 0.05), 2u);
  // A best of 0: the band has no width.
  EXPECT_EQ(plateau_size(line, keyed({0.0, 0.0, -0.01, 0.0}), false, none, 0.05), 2u);
  EXPECT_EQ(plateau_size(line, keyed({std::nullopt, std::nullopt, std::nullopt, std::nullopt}), false, none, 0.05), 0u);
  // NaN counts as undefined: it is never the best key and it breaks the connection between the two
  // points beside it.
  EXPECT_EQ(plateau_size(line, keyed({kLatNaN, 1.0, kLatNaN, 1.0}), false, none, 0.05), 1u);
  EXPECT_EQ(plateau_size({}, {}, false, none, 0.05), 0u);
  // An infinite best is in its own band.
  const double inf = std::numeric_limits<double>::infinity();
  // Infinity minus 5 % of infinity is NaN, and a comparison with NaN is false, so a plain band
  // check would turn away even the best point.
  EXPECT_EQ(plateau_size(line, keyed({inf, inf, 1.0, inf}), false, none, 0.05), 2u);

  // Lattice order: by value, or by listing under `index`.
  const std::vector<Subgrid> listed = {expanded_subgrid({number_axis("n", {10, 5, 20})})};
  const auto ends = keyed({1.0, 0.0, 1.0});
  // Sorted by value the keys read 0, 1, 1 for 5, 10, 20, so the two ends of the listing are
  // neighbours. Under `index` the 0 stays between them and each stands alone.
  EXPECT_EQ(plateau_size(listed, ends, false, none, 0.05), 2u);
  SmoothScales by_index;
  by_index.pins.emplace("n", AxisScale::Index);
  EXPECT_EQ(plateau_size(listed, ends, false, by_index, 0.05), 1u);

  // Two axes: an L-shaped block is one set; diagonal steps do not connect.
  const std::vector<Subgrid> square = {expanded_subgrid({number_axis("a", {1, 2, 3}), number_axis("b", {1, 2, 3})})};
  // Read as rows the keys are 1 1 0, 1 0 0 and 1 0 0: a column of three and one point beside its
  // top.
  EXPECT_EQ(plateau_size(square, keyed({1, 1, 0, 1, 0, 0, 1, 0, 0}), false, none, 0.05), 4u);
  EXPECT_EQ(plateau_size(square, keyed({1, 0, 0, 0, 1, 0, 0, 0, 1}), false, none, 0.05), 1u);
  // Sets never cross subgrids.
  const std::vector<Subgrid> pair = {line[0], line[0]};
  // The four ones are adjacent in the flat vector, but two end the first subgrid and two begin the
  // second.
  EXPECT_EQ(plateau_size(pair, keyed({0, 0, 1, 1, 1, 1, 0, 0}), false, none, 0.05), 2u);
}

// A 9 x 9 surface of 1.0 with a lone spike of 10 and a 3 x 3 block of 3.0.
TEST(LatticeTest, ABroadPlateauBeatsALoneSpike) {
  std::vector<double> ticks;
  for (int i = 1; i <= 9; ++i) ticks.push_back(i);
  const std::vector<Subgrid> grid = {expanded_subgrid({number_axis("a", ticks), number_axis("b", ticks)})};
  std::vector<OptD> keys(81, 1.0);
  // Row times 9 plus column: the spike is at (2, 2), index 20, and the centre of the block at (6,
  // 6), index 60.
  const std::size_t spike = 2 * 9 + 2, centre = 6 * 9 + 6;
  keys[spike] = 10.0;
  for (int r = 5; r <= 7; ++r)
    for (int c = 5; c <= 7; ++c) keys[r * 9 + c] = 3.0;
  // On the raw keys the single spike ranks first, which smoothing is meant to change.
  EXPECT_EQ(ranked_order(keys, Direction::Higher)[0], spike);

  auto smoothed = smooth_keys(grid, keys, smoothing_of("box:1"));
  ASSERT_TRUE(smoothed);
  std::vector<OptD> smoothed_keys;
  for (const auto& s : *smoothed) smoothed_keys.push_back(s.key);
  EXPECT_EQ(ranked_order(smoothed_keys, Direction::Higher)[0], centre);
  // The centre averages nine keys of 3.0. The other points of the block reach outside it and come
  // out lower, so the centre is the one best point.
  EXPECT_EQ(smoothed_keys[centre], 3.0);
  // The spike shares its box with eight keys of 1.0: (10 + 8) / 9 = 2.0.
  EXPECT_EQ(smoothed_keys[spike], 2.0);

  // A constant surface smooths to itself, with supports at most 1 (an
  // interior point reads exactly 1).
  for (const char* kernel : {"box:1", "box:3", "triangle:2", "triangle:3"}) {
    auto flat = smooth_keys(grid, std::vector<OptD>(81, 1.0), smoothing_of(kernel));
    ASSERT_TRUE(flat) << kernel;
    for (const auto& s : *flat) {
      EXPECT_EQ(s.key, 1.0) << kernel;
      EXPECT_LE(*s.support, 1.0) << kernel;
    }
    // Index 40 is the middle point (4, 4), four steps from each edge, so even a radius of 3 fits
    // inside the grid.
    EXPECT_EQ((*flat)[40].support, 1.0) << kernel;
  }
  // The gaussian's tails: the products of weights summed point by point and
  // the full weight squared agree to rounding.
  for (const char* kernel : {"gaussian:1", "gaussian:0.3"}) {
    auto flat = smooth_keys(grid, std::vector<OptD>(81, 1.0), smoothing_of(kernel));
    ASSERT_TRUE(flat) << kernel;
    for (const auto& s : *flat) {
      EXPECT_EQ(s.key, 1.0) << kernel;
      EXPECT_LE(*s.support, 1.0 + 1e-15) << kernel;
    }
    EXPECT_NEAR(*(*flat)[40].support, 1.0, 1e-15) << kernel;
  }
}

}  // namespace
}  // namespace kavora::research::lattice_tests
