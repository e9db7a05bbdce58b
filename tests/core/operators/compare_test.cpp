// Comparisons within the tolerance band, the constant-threshold form and
// the band's JSON form.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "indicators/operators/compare.hpp"
#include "fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::ops;

// gt, lt, ge, le, eq, ne
using Six = std::array<bool, 6>;

Six all_six(double a, double b, Tolerance t) {
  return {*BinaryRule<GtOp>::apply({t}, a, b), *BinaryRule<LtOp>::apply({t}, a, b),
          *BinaryRule<GeOp>::apply({t}, a, b), *BinaryRule<LeOp>::apply({t}, a, b),
          *BinaryRule<EqOp>::apply({t}, a, b), *BinaryRule<NeOp>::apply({t}, a, b)};
}

std::string show_six(const Six& s) {
  std::string out;
  for (bool b : s) out += b ? 'T' : 'F';
  return out;
}

TEST(Compare, DefaultBand) {
  EXPECT_EQ(DEFAULT_TOLERANCE_ABS, 1e-12);
  EXPECT_EQ(DEFAULT_TOLERANCE_REL, 1e-9);
  EXPECT_EQ(Tolerance::defaults().band(100, 100.00000005), 1e-9 * 100.00000005);
  EXPECT_EQ(Tolerance::defaults().band(1, 1.000000002), 1e-9 * 1.000000002);
  EXPECT_EQ(Tolerance::defaults().band(3e-12, 1e-12), 1e-12);
  EXPECT_EQ(Tolerance::of(0.5).abs, 0.5);
  EXPECT_EQ(Tolerance::of(0.5).rel, 0.0);
  EXPECT_EQ(Tolerance::of(std::nullopt).rel, 1e-9);
}

TEST(Compare, RuleTable) {
  const Tolerance def = Tolerance::defaults();
  struct Case {
    double a, b;
    Tolerance t;
    const char* want;  // gt lt ge le eq ne
  };
  const Case cases[] = {
      // Worked values of the default band.
      {100, 100.00000005, def, "FFTTTF"},
      {1, 1.000000002, def, "FTFTFT"},
      {3e-12, 1e-12, def, "TFTFFT"},
      {0, 5e-13, def, "FFTTTF"},
      {2, 1, def, "TFTFFT"},
      // A NaN on either side: all six false.
      {kNaN, 1, def, "FFFFFF"},
      {1, kNaN, def, "FFFFFF"},
      {kNaN, kNaN, def, "FFFFFF"},
      {kNaN, 1, Tolerance::epsilon(0), "FFFFFF"},
      // An infinite operand makes the default band infinite.
      {kInf, 0, def, "FFTTTF"},
      {0, kInf, def, "FFTTTF"},
      {-kInf, kInf, def, "FFTTTF"},
      {kInf, kInf, def, "FFFFFF"},
      {-kInf, -kInf, def, "FFFFFF"},
      // With an epsilon band rel * inf is NaN and the band falls back to the epsilon.
      {kInf, 5, Tolerance::epsilon(0.1), "TFTFFT"},
      {5, kInf, Tolerance::epsilon(0.1), "FTFTFT"},
      // A negative or NaN epsilon: the band is 0, the comparisons exact.
      {1, 1, Tolerance::epsilon(-1), "FFTTTF"},
      {1, 2, Tolerance::epsilon(-1), "FTFTFT"},
      {1, 1 + 1e-15, Tolerance::epsilon(kNaN), "FTFTFT"},
      // A zero band: exact equality; signed zeros are equal.
      {0.1 + 0.2, 0.3, Tolerance::epsilon(0), "TFTFFT"},
      {-0.0, 0.0, Tolerance::epsilon(0), "FFTTTF"},
      // A NaN band (both fields NaN) compares nothing.
      {1, 1, Tolerance{kNaN, kNaN}, "FFFFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show_six(all_six(c.a, c.b, c.t)), c.want) << c.a << " vs " << c.b;
  }
}

TEST(Compare, ConstantThreshold) {
  using Above = LevelCompareNode<double, GtOp>;
  using Below = LevelCompareNode<double, LtOp>;
  Above above(real<double>(), Value<double>(70.0), GtOp{});
  EXPECT_EQ(above.update(70.00000000001), false);
  EXPECT_EQ(above.update(71.0), true);
  EXPECT_EQ(above.update(kGap), std::nullopt);

  Below below(real<double>(), Value<double>(kNaN), LtOp{});
  for (double x : {-1e300, 0.0, 1e300}) EXPECT_EQ(below.update(x), false);

  // The threshold counts for nothing in the accounting and saves null.
  Above counts(real<double>({.warm = 4, .unstable = 6}), Value<double>(1.0), GtOp{});
  EXPECT_EQ(counts.warm_up_bars(), 4u);
  EXPECT_EQ(counts.unstable_bars(), 6u);
  EXPECT_EQ(counts.stable_bars(), 10u);
  EXPECT_EQ(json::compact(counts.save_state()), R"({"lhs":{"bars":0},"rhs":null})");
  EXPECT_TRUE(counts.load_state(*json::parse(R"({"lhs": {"bars": 2}, "rhs": [1, "x"]})")).ok());
  EXPECT_EQ(counts.rhs().constant(), 1.0);
}

TEST(Compare, PassThroughAgainstAConstantChainOverNumbers) {
  auto node = CompareNode<double, GtOp>(runtime::erase(Identity<double>{}), runtime::erase(Value<double>(5.0)), GtOp{});
  EXPECT_EQ(node.update(5.0), false);
  EXPECT_EQ(node.update(6.0), true);
  auto chain = runtime::erase(
      CompareNode<double, GtOp>(runtime::erase(Identity<double>{}), runtime::erase(Value<double>(5.0)), GtOp{}));
  const std::vector<double> in = {5.0, 6.0};
  std::vector<double> out(2);
  chain.update_slice_flat(std::span<const double>(in), std::span<double>(out));
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 1.0);
}

TEST(Compare, TheBandIsConfigurationNotState) {
  auto wide = CompareNode<double, EqOp>(real<double>(), real<double>({.offset = 0.5}), EqOp{Tolerance::epsilon(1.0)});
  auto exact = CompareNode<double, EqOp>(real<double>(), real<double>({.offset = 0.5}), EqOp{Tolerance::epsilon(0.0)});
  wide.update(1.0);
  const Json s = wide.save_state();
  EXPECT_EQ(json::compact(s), R"({"lhs":{"bars":1},"rhs":{"bars":1}})");
  ASSERT_TRUE(exact.load_state(s).ok());
  EXPECT_EQ(exact.op().tol.abs, 0.0);
  EXPECT_EQ(exact.update(1.0), false);
  EXPECT_EQ(wide.update(1.0), true);
}

TEST(Compare, ToleranceJson) {
  EXPECT_EQ(json::compact(tolerance_to_json(Tolerance::defaults())), R"({"abs":1e-12,"rel":1e-9})");
  EXPECT_EQ(json::compact(tolerance_to_json(Tolerance{kInf, 0.5})), R"({"abs":null,"rel":0.5})");
  auto t = tolerance_from_json(*json::parse(R"({"abs": 0.25, "rel": 0})"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->abs, 0.25);
  EXPECT_EQ(t->rel, 0.0);
  auto n = tolerance_from_json(*json::parse(R"({"abs": null, "rel": 1})"));
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(std::isnan(n->abs));
  auto bad = tolerance_from_json(*json::parse(R"({"abs": 1})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "missing field `rel`");
}

}  // namespace
}  // namespace kavora::indicators
