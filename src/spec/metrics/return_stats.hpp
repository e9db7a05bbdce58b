#pragma once
// The returns and risk-adjusted sections of the metrics document: moments,
// order statistics and tail measures of the per-bar returns, and the
// annualised ratios built on them.
#include <span>

#include "spec/metrics/document.hpp"

namespace kavora::spec {

struct ReturnInputs {
  std::span<const double> returns;  // one per bar
  std::span<const double> equity;   // the equity curve, same length
  double initial_equity = 0.0;
  double bars_per_year = 0.0;
  double risk_free_rate = 0.0;
  double drawdown_max = 0.0;  // the drawdown section's `max`, a fraction
};

struct ReturnSections {
  ReturnsSection returns;
  RiskAdjustedSection risk_adjusted;
};

ReturnSections return_sections(const ReturnInputs& in);

}  // namespace kavora::spec
