// Flat windows and scale: a spread at rounding level of the window's values
// reads as flat (CCI 0, stochastic 0, z-score 0, ...), an exactly flat
// window stays flat, and scaling the input by 1e-6 or 1e6 changes no output
// beyond rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "indicators/leaves/constant.hpp"
#include "indicators/operators/arithmetic.hpp"
#include "indicators/oscillators/cci.hpp"
#include "indicators/oscillators/stochastic.hpp"
#include "indicators/stats/moments.hpp"
#include "indicators/stats/pairwise.hpp"
#include "indicators/stats/stddev.hpp"
#include "indicators/stats/variance_ratio.hpp"
#include "indicators/trend/linreg.hpp"
#include "runtime/indicator.hpp"

namespace kavora::stats_test {
namespace {

using Real = runtime::Chain<double, double>;
using Outputs = std::vector<std::optional<double>>;

Real identity() { return runtime::erase(indicators::Identity<double>()); }
// The second leg of a pair: the value mirrored and shifted, so the legs
// co-move without being equal.
Real mirrored() {
  return runtime::erase(
      indicators::Combine<Real, indicators::Value<double>, indicators::MulOp>(identity(),
                                                                              indicators::Value<double>(-0.5)));
}

// A node under test over the identity root, stepped one input at a time.
using Step = std::function<std::optional<double>(double)>;
Step stepper(Real c) {
  auto node = std::make_shared<Real>(std::move(c));
  return [node](double x) { return node->update(x); };
}
struct Case {
  const char* name;
  std::function<Step()> make;
};
std::vector<Case> cases() {
  return {
      {"zscore", [] { return stepper(runtime::erase(indicators::ZScore<double>(identity(), 10))); }},
      {"skewness", [] { return stepper(runtime::erase(indicators::Skewness<double>(identity(), 10))); }},
      {"kurtosis", [] { return stepper(runtime::erase(indicators::Kurtosis<double>(identity(), 10))); }},
      {"correlation",
       [] { return stepper(runtime::erase(indicators::Correlation<double>(identity(), mirrored(), 10))); }},
      {"beta", [] { return stepper(runtime::erase(indicators::Beta<double>(mirrored(), identity(), 10))); }},
      {"variance_ratio", [] { return stepper(runtime::erase(indicators::VarianceRatio<double>(identity(), 10, 2))); }},
      {"linreg_r2",
       [] {
         auto node = std::make_shared<indicators::LinReg<double>>(identity(), 10);
         return Step([node](double x) -> std::optional<double> {
           auto v = node->update(x);
           if (!v) return std::nullopt;
           return v->r2;
         });
       }},
      {"cci", [] { return stepper(runtime::erase(indicators::Cci<double>(identity(), 10))); }},
      {"stochastic", [] { return stepper(runtime::erase(indicators::Stochastic<double>(identity(), 10))); }},
  };
}

Outputs run(const Step& step, const std::vector<double>& xs) {
  Outputs out;
  for (double x : xs) out.push_back(step(x));
  return out;
}
Outputs run(Real c, const std::vector<double>& xs) { return run(stepper(std::move(c)), xs); }

std::vector<double> scaled(std::vector<double> xs, double k) {
  for (double& x : xs) x *= k;
  return xs;
}

// A price-like series: a slow wave with small irregular steps.
std::vector<double> wavy(double base, double step) {
  std::vector<double> xs;
  for (int i = 0; i < 60; ++i) xs.push_back(base + step * (std::sin(0.7 * i) + 0.3 * std::cos(2.3 * i)));
  return xs;
}

TEST(FlatAndScale, ScalingTheInputChangesNoOutputBeyondRounding) {
  // EURUSD-like prices, also scaled down to coin-like magnitudes and up.
  const std::vector<double> base = wavy(1.1, 2e-4);
  for (const Case& c : cases()) {
    const Outputs ref = run(c.make(), base);
    for (double k : {1e-3, 1e-6, 1e6}) {
      const Outputs out = run(c.make(), scaled(base, k));
      ASSERT_EQ(out.size(), ref.size());
      bool any_nonzero = false;
      for (std::size_t i = 0; i < ref.size(); ++i) {
        ASSERT_EQ(ref[i].has_value(), out[i].has_value()) << c.name << " at bar " << i;
        if (!ref[i]) continue;
        any_nonzero = any_nonzero || *ref[i] != 0.0;
        EXPECT_NEAR(*out[i], *ref[i], 1e-6 * (1.0 + std::fabs(*ref[i]))) << c.name << " ×" << k << " at bar " << i;
      }
      EXPECT_TRUE(any_nonzero) << c.name << " reads every window as flat";
    }
  }
}

TEST(FlatAndScale, FlatWindowsStayFlatAtEveryScale) {
  // What each node gives over a flat window.
  const std::vector<std::pair<const char*, double>> flat_value = {
      {"zscore", 0.0},         {"skewness", 0.0},  {"kurtosis", 0.0}, {"correlation", 0.0}, {"beta", 0.0},
      {"variance_ratio", 1.0}, {"linreg_r2", 0.0}, {"cci", 0.0},      {"stochastic", 0.0},
  };
  for (double level : {0.0, 0.1, 1.1, 3.3, 101.7, 1.1e-5, 7.77e7}) {
    std::vector<double> xs(30, level);
    for (const Case& c : cases()) {
      double want = 0.0;
      for (const auto& [n, v] : flat_value)
        if (std::string(n) == c.name) want = v;
      const Outputs out = run(c.make(), xs);
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i]) {
          EXPECT_EQ(*out[i], want) << c.name << " over " << level << " at bar " << i;
        }
      }
    }
  }
}

TEST(FlatAndScale, CciOfAFlatWindowAfterMovementIsZero) {
  // The running-sum mean misses the constant by rounding after the window
  // has moved: the deviation left is at rounding level, not real.
  std::vector<double> xs = wavy(1.1, 0.01);
  for (int i = 0; i < 30; ++i) xs.push_back(1.1);
  const Outputs out = run(runtime::erase(indicators::Cci<double>(identity(), 10)), xs);
  for (std::size_t i = xs.size() - 20; i < xs.size(); ++i) {
    ASSERT_TRUE(out[i].has_value());
    EXPECT_EQ(*out[i], 0.0) << "bar " << i;
  }
}

TEST(FlatAndScale, StochRsiOverUnchangedPricesIsZero) {
  // Once prices stop changing, the RSI holds (up to rounding); its range over
  // the stochastic window is then no range.
  std::vector<double> xs = wavy(50.0, 1.5);
  for (int i = 0; i < 40; ++i) xs.push_back(xs.back());
  const Outputs out = run(runtime::erase(indicators::make_stoch_rsi<double>(identity(), 14, 14)), xs);
  for (std::size_t i = xs.size() - 20; i < xs.size(); ++i) {
    ASSERT_TRUE(out[i].has_value());
    EXPECT_EQ(*out[i], 0.0) << "bar " << i;
  }
}

}  // namespace
}  // namespace kavora::stats_test
