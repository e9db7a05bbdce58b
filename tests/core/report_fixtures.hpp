/*
 * Builds single fills from plain numbers and joins them to an equity curve. The report is made
 * from the curve alone and the fills are attached afterwards, so a test can pair any curve with
 * any trades.
 */
#pragma once
// Hand-built run reports for the statistics tests.
#include <cstdint>
#include <vector>

#include "backtest/run_report.hpp"

namespace kavora::testing {

inline backtest::Fill fill(std::uint64_t bar, const char* symbol, wallet::Side side, double units, double price) {
  wallet::Order o;
  o.symbol = market::symbol(symbol);
  o.side = side;
  o.units = units;
  o.price = price;
  // Equal to the filled units, so the order reads as filled in full.
  o.requested_units = units;
  return {bar, o};
}
inline backtest::Fill buy(std::uint64_t bar, double units, double price, const char* symbol = "BTC") {
  return fill(bar, symbol, wallet::Side::Buy, units, price);
}
inline backtest::Fill sell(std::uint64_t bar, double units, double price, const char* symbol = "BTC") {
  return fill(bar, symbol, wallet::Side::Sell, units, price);
}

inline backtest::RunReport report(std::vector<double> curve, double initial, std::vector<backtest::Fill> fills = {}) {
  auto r = backtest::RunReport::from_curve(std::move(curve), initial);
  r.fills = std::move(fills);
  return r;
}

}  // namespace kavora::testing
