// Sizes and prices onto a venue's grid: a quotient that is a whole number of
// steps up to rounding is that number, a real fraction of a step is not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include <fmt/format.h>

#include "live/venue/grid_snap.hpp"

namespace kavora::live {
namespace {

TEST(GridSnap, WholeStepsTable) {
  struct Case {
    double q;
    Snap mode;
    double want;
  };
  const Case cases[] = {
      {(0.03 - 0.02) / 0.01, Snap::Down, 1},  // 0.9999999999999998
      {(0.10 - 0.09) / 0.01, Snap::Down, 1},  // 1.0000000000000009
      {(0.08 - 0.07) / 0.01, Snap::Down, 1},  // 0.9999999999999994
      {0.29 / 0.01, Snap::Down, 29},          // 28.999999999999996
      {1.15 / 0.05, Snap::Down, 23},          // 22.999999999999996
      {1.15 / 0.01, Snap::Down, 115},         // 114.99999999999999
      {3.5, Snap::Down, 3},                   // a real half lot is floored
      {2.9999999, Snap::Down, 2},             // 1e-7 short of 3: a real shortfall
      {0.99999999, Snap::Down, 0},            // 1e-8 short of 1 is more than rounding
      {0.9999999995, Snap::Down, 1},          // 5e-10 short: rounding
      {1e-12, Snap::Down, 0},
      {0.0, Snap::Down, 0},
      {1e12 + 0.9, Snap::Down, 1e12},  // never moved by more than 1e-3 of a step
      {1e12 + 0.9995, Snap::Down, 1e12 + 1},
      {101.26 / 0.05, Snap::Nearest, 2025},  // 2025.2
      {0.15 / 0.1, Snap::Nearest, 2},        // 1.4999999999999998: the half, away from zero
      {-0.15 / 0.1, Snap::Nearest, -2},
      {2.5, Snap::Nearest, 3},
      {2.4999, Snap::Nearest, 2},
      {(0.03 - 0.02) / 0.01, Snap::Nearest, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(whole_steps(c.q, c.mode), c.want) << fmt::format("{:.17g}", c.q);
  EXPECT_TRUE(std::isnan(whole_steps(std::nan(""), Snap::Down)));
  EXPECT_EQ(snap_to_step(0.035 / 0.01, 1, Snap::Down), 3);
  EXPECT_EQ(snap_to_step(1.15, 0.05, Snap::Down), 23 * 0.05);
  EXPECT_EQ(snap_to_step(2.75, 0.0, Snap::Down), 2.75);  // no step: unchanged
}

// The decimal n x 10^-e as the double a caller or a venue's text gives for it.
double decimal(std::int64_t n, int e) { return std::stod(fmt::format("{}e-{}", n, e)); }

TEST(GridSnap, RandomWholeLotTargetsSendTheLotsTheyName) {
  // (contract value, size step) as the venue's texts give them, each as
  // mantissa x 10^-exponent; the position arrives as contracts times the
  // contract value, the target as the decimal the caller wrote.
  struct Grid {
    std::int64_t ct_m;
    int ct_e;
    std::int64_t step_m;
    int step_e;
  };
  const Grid grids[] = {{1, 2, 1, 0}, {1, 0, 5, 2}, {1, 0, 1, 2}, {1, 0, 1, 8}, {1, 1, 1, 1}, {1, 0, 1, 3}};
  std::mt19937_64 rng(20261219);
  int sent_right = 0;
  for (const Grid& g : grids) {
    const double ct = decimal(g.ct_m, g.ct_e), step = decimal(g.step_m, g.step_e);
    const std::int64_t lot_m = g.ct_m * g.step_m;  // a lot in asset units: lot_m x 10^-(ct_e + step_e)
    const int lot_e = g.ct_e + g.step_e;
    std::uniform_int_distribution<std::int64_t> lots(0, 20'000);
    for (int i = 0; i < 2000; ++i) {
      const std::int64_t h = lots(rng), t = lots(rng);
      const double held = decimal(h * g.step_m, g.step_e) * ct;
      const double target = decimal(t * lot_m, lot_e);
      const double q = std::fabs(target - held) / ct / step;
      const double want = static_cast<double>(t > h ? t - h : h - t);
      ASSERT_EQ(whole_steps(q, Snap::Down), want)
          << fmt::format("held {} lots, target {} lots, step {}, contract {}: q = {:.17g}", h, t, step, ct, q);
      ASSERT_EQ(snap_to_step(std::fabs(target - held) / ct, step, Snap::Down), want * step);
      ++sent_right;
    }
  }
  EXPECT_EQ(sent_right, 12'000);
}

}  // namespace
}  // namespace kavora::live
