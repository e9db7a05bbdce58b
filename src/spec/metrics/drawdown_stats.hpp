#pragma once
// The drawdown section of the metrics document: depth and time below the
// prior peak, from the drawdown segments of the equity curve.
#include <span>

#include "metrics/drawdowns.hpp"
#include "spec/metrics/document.hpp"

namespace kavora::spec {

// n: the number of bars; total: the returns section's total return.
DrawdownSection drawdown_section(std::span<const metrics::DrawdownSegment> segments, Count n, double total);

}  // namespace kavora::spec
