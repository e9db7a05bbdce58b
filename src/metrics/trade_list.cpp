#include "metrics/trade_list.hpp"

#include <cmath>
#include <map>
#include <string_view>

#include "util/sat.hpp"

namespace kavora::metrics {

namespace {

constexpr double kFlatUnits = 1e-8;

bool is_win(const Trade& t) { return t.pnl > 0.0; }
bool is_loss(const Trade& t) { return t.pnl < 0.0; }

template <class Pred>
std::uint64_t longest_run(std::span<const Trade> trades, Pred pred) {
  std::uint64_t run = 0, best = 0;
  for (const auto& t : trades) {
    if (pred(t)) {
      ++run;
      if (run > best) best = run;
    } else {
      run = 0;
    }
  }
  return best;
}

template <class Field>
std::optional<double> mean_field(std::span<const Trade> trades, Field field) {
  if (trades.empty()) return std::nullopt;
  double sum = -0.0;
  for (const auto& t : trades) sum += field(t);
  return sum / static_cast<double>(trades.size());
}

// The first pnl among those `pred` keeps, replaced only by a strictly
// `better` one.
template <class Pred, class Better>
std::optional<double> extreme_pnl(std::span<const Trade> trades, Pred pred, Better better) {
  std::optional<double> e;
  for (const auto& t : trades)
    if (pred(t) && (!e || better(t.pnl, *e))) e = t.pnl;
  return e;
}

template <class Better>
std::optional<BarsHeld> extreme_held(std::span<const Trade> trades, Better better) {
  if (trades.empty()) return std::nullopt;
  BarsHeld e = bars_held(trades[0]);
  for (const auto& t : trades)
    if (better(bars_held(t), e)) e = bars_held(t);
  return e;
}

}  // namespace

TradeCounts count_trades(std::span<const Trade> trades) {
  TradeCounts c;
  c.total = trades.size();
  for (const auto& t : trades) {
    if (is_win(t)) ++c.wins;
    if (is_loss(t)) ++c.losses;
    if (t.pnl == 0.0) ++c.flat;
    if (t.side == wallet::Side::Buy) {
      ++c.longs;
    } else {
      ++c.shorts;
    }
  }
  return c;
}

std::uint64_t max_consecutive_wins(std::span<const Trade> trades) { return longest_run(trades, is_win); }
std::uint64_t max_consecutive_losses(std::span<const Trade> trades) { return longest_run(trades, is_loss); }

std::optional<double> win_rate(std::span<const Trade> trades) {
  if (trades.empty()) return std::nullopt;
  return static_cast<double>(count_trades(trades).wins) / static_cast<double>(trades.size());
}

std::optional<double> expectancy(std::span<const Trade> trades) {
  return mean_field(trades, [](const Trade& t) { return t.pnl; });
}

std::optional<double> average_trade_return(std::span<const Trade> trades) {
  return mean_field(trades, [](const Trade& t) { return t.return_ratio; });
}

std::optional<double> largest_win(std::span<const Trade> trades) {
  return extreme_pnl(trades, is_win, [](double a, double b) { return a > b; });
}

std::optional<double> largest_loss(std::span<const Trade> trades) {
  return extreme_pnl(trades, is_loss, [](double a, double b) { return a < b; });
}

std::optional<double> profit_factor(std::span<const Trade> trades) {
  double gross_win = -0.0, gross_loss = -0.0;
  for (const auto& t : trades) {
    if (is_win(t)) gross_win += t.pnl;
    if (is_loss(t)) gross_loss += t.pnl;
  }
  if (!(gross_loss < 0.0 && std::isfinite(gross_loss))) return std::nullopt;
  return gross_win / -gross_loss;
}

std::optional<double> payoff_ratio(std::span<const Trade> trades) {
  const auto win = average_win(trades);
  const auto loss = average_loss(trades);
  if (!win || !loss || !(*loss < 0.0)) return std::nullopt;
  return *win / -*loss;
}

std::optional<double> kelly_fraction(std::span<const Trade> trades) {
  if (trades.empty()) return std::nullopt;
  const auto b = payoff_ratio(trades);
  if (!b || !(*b > 0.0)) return std::nullopt;
  const double p = *win_rate(trades);
  return p - (1.0 - p) / *b;
}

std::optional<double> average_bars_held(std::span<const Trade> trades) {
  return mean_field(trades, [](const Trade& t) { return static_cast<double>(bars_held(t)); });
}

std::optional<BarsHeld> min_bars_held(std::span<const Trade> trades) {
  return extreme_held(trades, [](BarsHeld a, BarsHeld b) { return a < b; });
}

std::optional<BarsHeld> max_bars_held(std::span<const Trade> trades) {
  return extreme_held(trades, [](BarsHeld a, BarsHeld b) { return a > b; });
}

std::uint64_t held_bars(std::span<const backtest::Fill> fills, std::uint64_t total_bars) {
  std::map<std::string_view, double> net;  // views into the fills' symbols
  Count open_symbols = 0;                  // symbols with |net| > 1e-8
  Count held = 0, prev = 0;
  for (const auto& f : fills) {
    const Count b = f.bar;
    if (open_symbols > 0 && b >= prev) held = sat_add(held, b - prev);
    double& x = net[f.order.symbol.view()];
    const bool was_open = std::fabs(x) > kFlatUnits;
    x = f.order.side == wallet::Side::Buy ? x + f.order.units : x - f.order.units;
    const bool is_open = std::fabs(x) > kFlatUnits;
    if (is_open && !was_open) ++open_symbols;
    if (was_open && !is_open) --open_symbols;
    prev = b;
  }
  if (open_symbols > 0 && total_bars >= prev) held = sat_add(held, total_bars - prev);
  return held;
}

double exposure_ratio(std::span<const backtest::Fill> fills, std::uint64_t total_bars) {
  if (total_bars == 0) return 0.0;
  return static_cast<double>(held_bars(fills, total_bars)) / static_cast<double>(total_bars);
}

}  // namespace kavora::metrics
