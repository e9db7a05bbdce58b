#pragma once
// Quantities onto a venue's grid. A quotient by a step that is a whole number
// up to rounding (within 1e-9 of it, relative) is that whole number: holding
// 0.02 and asking for 0.03 on a grid of 0.01 is one lot, although
// (0.03 - 0.02) / 0.01 is 0.9999999999999998.
namespace kavora::live {

enum class Snap {
  Down,     // the whole number at or below
  Nearest,  // the nearest whole number, halves away from zero
};

// The whole number of steps the quotient q stands for. Down: floor(q), but a
// q within the tolerance of a whole number is that number. Nearest: round(q),
// with a q within the tolerance of a half taken as the half. The tolerance is
// 1e-9 relative to the whole number (or half), and never above 1e-3 of a step,
// so a huge quotient is not moved by more than rounding could have.
double whole_steps(double q, Snap mode) noexcept;

// value / step snapped to whole steps, times step; value unchanged when step
// is not positive.
double snap_to_step(double value, double step, Snap mode) noexcept;

}  // namespace kavora::live
