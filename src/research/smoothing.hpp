#pragma once
// Smoothing settings: the kernel (`box:R`, `triangle:R`, `gaussian:S`), the
// per-axis distance scales (`linear`, `log`, `index`, `NAME:SCALE` pins), the
// minimum support, their text forms and their checks against a grid, run
// once before any grid point is evaluated. The lattice arithmetic that uses
// them is research/lattice.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "research/grid.hpp"
#include "util/result.hpp"

namespace kavora::research {

// Radius and bandwidth are refused above this many grid steps.
inline constexpr std::uint64_t kReachLimit = 1'000'000;

class SmoothKernel {
 public:
  enum class Kind { Box, Triangle, Gaussian };

  static SmoothKernel box(std::uint64_t radius) { return {Kind::Box, radius, 0.0}; }
  static SmoothKernel triangle(std::uint64_t radius) { return {Kind::Triangle, radius, 0.0}; }
  static SmoothKernel gaussian(double bandwidth) { return {Kind::Gaussian, 0, bandwidth}; }

  // "box", "box:3", " triangle : 2 ", "gaussian:0.5"; the error is the
  // message to show.
  static Result<SmoothKernel> from_str(std::string_view text);

  Kind kind() const { return kind_; }
  std::uint64_t radius() const { return radius_; }  // box and triangle
  double bandwidth() const { return bandwidth_; }   // gaussian
  // Reach W in grid steps: R, or ceil(3 S) saturated.
  std::uint64_t reach() const;
  // The weight at distance d <= W + 1e-9 (0 may come out of a gaussian's
  // underflow; such a point is no neighbour).
  double weight(double d) const;
  // Sum of weight(|d|) over the integers d = -W ... W: box 2R + 1, triangle
  // R + 1, gaussian its exponentials (summed until they vanish).
  double full_weight() const;

  friend bool operator==(const SmoothKernel&, const SmoothKernel&) = default;

 private:
  SmoothKernel(Kind k, std::uint64_t r, double s) : kind_(k), radius_(r), bandwidth_(s) {}
  Kind kind_;
  std::uint64_t radius_;
  double bandwidth_;
};

enum class AxisScale { Linear, Log, Index };

// "linear", "log" or "index" after trimming.
Result<AxisScale> axis_scale_from_str(std::string_view text);
std::string_view to_string(AxisScale scale);

struct SmoothScales {
  std::optional<AxisScale> grid_scale;
  std::map<std::string, AxisScale, std::less<>> pins;  // exact axis names

  // "log", "fast:log", "log, fast:linear", "a:b:log" (pins the axis `a:b`).
  static Result<SmoothScales> from_str(std::string_view text);
  // The pin for the name, else the grid-wide scale; absent: detect it.
  std::optional<AxisScale> pinned(std::string_view axis) const;
  // Refuses pins that name no axis of the grid.
  Status validate_against(std::span<const Subgrid> subgrids) const;

  friend bool operator==(const SmoothScales&, const SmoothScales&) = default;
};

// The builder's range check of a minimum support: 0 <= value <= 1, NaN
// refused ("--smooth-min-support must be in 0..=1 (got 1.5)").
Status check_min_support(double value);

struct Smoothing {
  SmoothKernel kernel = SmoothKernel::box(1);
  SmoothScales scales;
  double min_support = 0.0;  // in 0 ... 1; the builder refuses anything else

  // The scales' check, then check_smoothable; the first failure.
  Status validate_against(std::span<const Subgrid> subgrids) const;
};

// An axis of at least two values, all of them JSON numbers.
bool is_swept_numeric(const Axis& axis);

// Refuses a grid in which no subgrid sweeps a numeric axis.
Status check_smoothable(std::span<const Subgrid> subgrids);

// One grid point's smoothed ranking key and its support (found weight over
// full weight; not clamped, so an irregular axis can read above 1).
struct SmoothedKey {
  std::optional<double> key;
  std::optional<double> support;

  friend bool operator==(const SmoothedKey&, const SmoothedKey&) = default;
};

}  // namespace kavora::research
