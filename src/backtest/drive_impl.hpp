#pragma once
// The body of the bar loop (see drive.hpp).
#include <type_traits>

#include "backtest/drive.hpp"
#include "market/candle.hpp"
#include "wallet/wallet.hpp"

namespace kavora::backtest {

namespace detail {

template <class T>
struct IsIndexed : std::false_type {};
template <class A>
struct IsIndexed<std::pair<A, Snapshot>> : std::true_type {};

template <class S, class Fills>
[[gnu::always_inline]] inline void record_fills(S& strategy, Fills&& orders, std::uint64_t bar,
                                                std::vector<Fill>& out) {
  if (orders.empty()) return;
  for (auto& o : orders) {
    strategy.on_fill(o);
    out.push_back(Fill{bar, std::move(o)});
  }
}

template <class S, class W>
[[gnu::always_inline]] inline void record_rejections(S& strategy, W& wallet, std::uint64_t bar,
                                                     std::vector<Rejected>& out) {
  // An account whose log shows nothing untaken has nothing to hand on.
  if constexpr (requires { wallet.rejections_taken() == wallet.rejections().size(); }) {
    if (wallet.rejections_taken() == wallet.rejections().size()) return;
  }
  auto refused = wallet.take_rejections();
  for (auto& r : refused) {
    strategy.on_reject(r);
    out.push_back(Rejected{bar, std::move(r)});
  }
}

}  // namespace detail

template <class S, class W, class Source>
RunReport drive_from(S& strategy, W& wallet, Source& bars, bool no_trade,
                const std::optional<ForcedRebalance>& forced_rebalance) {
  RunReport report;
  report.initial_equity = wallet.equity();
  if constexpr (requires { bars.size(); }) report.equity_curve.reserve(bars.size());
  wallet::Bar candles;
  bool ruined = false;
  std::uint64_t i = 0;
  while (true) {
    const Snapshot* bar;
    if constexpr (requires { bars.next_in_place(); }) {
      // A list the caller keeps: its bars are read where they lie.
      bar = bars.next_in_place();
      if (!bar) break;
    } else {
      auto item = bars.next();
      if (!item) break;
      if constexpr (detail::IsIndexed<std::remove_cvref_t<decltype(*item)>>::value) {
        bar = &item->second;
      } else {
        bar = &*item;
      }
    }
    // The candle list is rewritten in place: an entry whose symbol is the
    // one already at its place keeps that symbol and takes the new candle.
    std::size_t n = 0;
    for (const auto& e : *bar) {
      if (!e.symbol) continue;
      wallet.observe(*e.symbol, e.atom);
      if (!e.atom.candle) continue;
      if (n < candles.size() && candles[n].first == *e.symbol) {
        candles[n].second = *e.atom.candle;
      } else {
        if (n < candles.size()) candles.resize(n);
        candles.emplace_back(*e.symbol, *e.atom.candle);
      }
      ++n;
    }
    if (n < candles.size()) candles.resize(n);
    detail::record_fills(strategy, wallet.advance(candles), i, report.fills);
    detail::record_rejections(strategy, wallet, i, report.rejections);
    detail::record_fills(strategy, wallet.poll_fills(), i, report.fills);
    strategy.update(*bar);
    if (!no_trade && !ruined && strategy.is_ready()) {
      if (forced_rebalance && forced_rebalance->bar == i) {
        strategy.force_rebalance(forced_rebalance->hold);
        strategy.trade(wallet);
        strategy.force_rebalance(std::nullopt);
      } else {
        strategy.trade(wallet);
      }
      detail::record_rejections(strategy, wallet, i, report.rejections);
    }
    const double equity = wallet.equity();
    if (ruined) {
      report.equity_curve.push_back(0.0);
    } else if (!no_trade && equity <= 0.0) {
      detail::record_fills(strategy, wallet.flatten(), i, report.fills);
      detail::record_rejections(strategy, wallet, i, report.rejections);
      report.ruin_bar = i;
      ruined = true;
      report.equity_curve.push_back(0.0);
    } else {
      report.equity_curve.push_back(equity);
    }
    ++i;
  }
  report.attribution = strategy.take_attribution();
  if (report.ruin_bar && report.attribution) {
    auto& rows = report.attribution->equity;
    for (std::size_t r = static_cast<std::size_t>(*report.ruin_bar); r < rows.size(); ++r)
      for (double& v : rows[r]) v = 0.0;
  }
  report.carry_coverage = wallet.carry_coverage();
  return report;
}

}  // namespace kavora::backtest
