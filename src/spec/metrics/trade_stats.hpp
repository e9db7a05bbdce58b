#pragma once
// The trades section of the metrics document: statistics of the closed
// round trips and of the time the account held a position.
#include <optional>
#include <span>

#include "backtest/run_report.hpp"
#include "metrics/trades.hpp"
#include "spec/metrics/document.hpp"

namespace kavora::spec {

// Percentage of the n bars on which some symbol's net position exceeded
// 1e-8 in size; each symbol is netted on its own.
double exposure_pct(std::span<const backtest::Fill> fills, Count n);

TradeSection trade_section(std::span<const metrics::Trade> trades, std::span<const backtest::Fill> fills, Count n,
                           std::optional<double> seconds_per_bar);

}  // namespace kavora::spec
