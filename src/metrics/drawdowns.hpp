#pragma once
// Depth, count and time-under-water statistics of drawdown segments, and
// the curve-level recovery factor and ulcer family.
#include <cstdint>
#include <optional>
#include <span>

#include "metrics/series.hpp"

namespace kavora::metrics {

// The deepest segment, never below 0 (NaN depths never win); 0 when empty.
double max_drawdown(std::span<const DrawdownSegment> segments);
// Mean depth; absent when empty.
std::optional<double> average_drawdown(std::span<const DrawdownSegment> segments);
// The most underwater bars of one segment; 0 when empty.
std::uint64_t max_drawdown_duration(std::span<const DrawdownSegment> segments);
// Mean underwater bars; absent when empty.
std::optional<double> average_drawdown_duration(std::span<const DrawdownSegment> segments);
// All underwater bars over total_bars; 0 when total_bars is 0.
double time_in_drawdown_ratio(std::span<const DrawdownSegment> segments, std::uint64_t total_bars);
// Total return over the deepest drawdown of the curve alone; absent unless
// that drawdown is positive and finite.
std::optional<double> recovery_factor(std::span<const double> equity_curve, double initial_equity);
// sqrt(mean of squared fractional drawdowns), the running peak starting at
// 0; 0 when empty.
double ulcer_index(std::span<const double> equity_curve);
// (cagr - risk_free_rate) / ulcer index; absent when empty, bars_per_year
// <= 0, initial <= 0, final < 0, or the index is not a positive normal float.
std::optional<double> ulcer_performance_index(std::span<const double> equity_curve, double initial_equity,
                                              double risk_free_rate, double bars_per_year);

}  // namespace kavora::metrics
