#include "metrics/trades.hpp"

#include <cmath>

namespace kavora::metrics {

namespace {

struct Leg {
  const wallet::Symbol* symbol;
  double units;  // signed
  double entry_price;
  std::uint64_t entry_bar;
};

bool negative(double x) { return std::signbit(x); }  // -0.0 counts as negative

std::optional<double> mean_pnl(std::span<const Trade> trades, bool wins) {
  double sum = -0.0;
  std::uint64_t n = 0;
  for (const auto& t : trades)
    if (wins ? t.pnl > 0.0 : t.pnl < 0.0) {
      sum += t.pnl;
      ++n;
    }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

}  // namespace

std::vector<Trade> reconstruct_trades(std::span<const backtest::Fill> fills) {
  std::vector<Trade> out;
  std::vector<Leg> open;
  for (const auto& f : fills) {
    const wallet::Order& o = f.order;
    const double q = o.side == wallet::Side::Buy ? o.units : -o.units;
    std::size_t k = 0;
    while (k < open.size() && open[k].symbol->view() != o.symbol.view()) ++k;
    if (k == open.size()) {
      open.push_back({&o.symbol, q, o.price, f.bar});
      continue;
    }
    Leg& leg = open[k];
    const double u = leg.units;
    if (negative(u) == negative(q)) {
      leg.entry_price = (std::fabs(o.units) * o.price + std::fabs(u) * leg.entry_price) / std::fabs(u + q);
      leg.units = u + q;
      continue;
    }
    const double fu = std::fabs(o.units);
    const double w = std::fabs(u) < fu ? std::fabs(u) : fu;
    const bool is_long = u > 0.0;
    const double pnl = is_long ? (o.price - leg.entry_price) * w : (leg.entry_price - o.price) * w;
    const double notional = w * leg.entry_price;
    out.push_back({leg.entry_bar, f.bar, is_long ? wallet::Side::Buy : wallet::Side::Sell, w, leg.entry_price, o.price,
                   pnl, notional > 0.0 ? pnl / notional : 0.0});
    const double rest = u + q;
    if (std::fabs(rest) <= 1e-8) {
      open[k] = open.back();
      open.pop_back();
      continue;
    }
    leg.units = rest;
    if (negative(rest) != negative(u)) {
      // A reversal: the remainder is a fresh leg at the reversing fill.
      leg.entry_price = o.price;
      leg.entry_bar = f.bar;
      leg.symbol = &o.symbol;
    }
  }
  return out;
}

std::optional<double> average_win(std::span<const Trade> trades) { return mean_pnl(trades, true); }
std::optional<double> average_loss(std::span<const Trade> trades) { return mean_pnl(trades, false); }

}  // namespace kavora::metrics
