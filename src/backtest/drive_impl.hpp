#pragma once
// The body of the bar loop (see drive.hpp).
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "backtest/drive.hpp"
#include "backtest/level_check.hpp"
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

// The ruin flatten's fills, made after the bar's update.
template <class S>
inline void record_flatten(S& strategy, wallet::Fills orders, std::uint64_t bar, std::vector<Fill>& out) {
  for (auto& o : orders) {
    strategy.on_flatten_fill(o);
    out.push_back(Fill{bar, std::move(o)});
  }
}

// The fills of the account's advance (or poll) through `buf`, kept by the
// loop from bar to bar, where the account can append them there: a bar
// then makes and frees no list of its own.
template <class S>
[[gnu::always_inline]] inline void record_kept(S& strategy, wallet::Fills& buf, std::uint64_t bar,
                                               std::vector<Fill>& out) {
  if (buf.empty()) return;
  record_fills(strategy, buf, bar, out);
  buf.clear();
}

template <class S, class W>
[[gnu::always_inline]] inline void record_advance(S& strategy, W& wallet, const wallet::Bar& candles,
                                                  wallet::Fills& buf, std::uint64_t bar, std::vector<Fill>& out) {
  if constexpr (requires { wallet.advance_into(candles, buf); }) {
    wallet.advance_into(candles, buf);
    record_kept(strategy, buf, bar, out);
  } else {
    record_fills(strategy, wallet.advance(candles), bar, out);
  }
}

template <class S, class W>
[[gnu::always_inline]] inline void record_poll(S& strategy, W& wallet, wallet::Fills& buf, std::uint64_t bar,
                                               std::vector<Fill>& out) {
  if constexpr (requires { wallet.poll_fills_into(buf); }) {
    // (It says whether it appended any.)
    if (wallet.poll_fills_into(buf)) record_kept(strategy, buf, bar, out);
  } else {
    record_fills(strategy, wallet.poll_fills(), bar, out);
  }
}

// Whether the account's log holds refusals not yet taken, by the account's
// own flag; an account without one is asked each time.
template <class W>
[[gnu::always_inline]] inline bool has_new_rejections(const W& wallet) {
  if constexpr (requires { wallet.rejections_untaken(); }) {
    return wallet.rejections_untaken();
  } else {
    return true;
  }
}

template <class S, class W>
[[gnu::always_inline]] inline void record_rejections(S& strategy, W& wallet, std::uint64_t bar,
                                                     std::vector<Rejected>& out) {
  if (!has_new_rejections(wallet)) return;
  auto refused = wallet.take_rejections();
  for (auto& r : refused) {
    strategy.on_reject(r);
    out.push_back(Rejected{bar, std::move(r)});
  }
}

// list_candles for any bar but the one-entry bar of the symbol held alone:
// out of line, so the usual one-symbol loop stays small.
template <class W>
[[gnu::noinline]] void list_entries(W& wallet, const Snapshot& bar, wallet::Bar& candles, std::size_t& held) {
  // An account that sees nothing in an atom without time or overlays skips
  // the atoms of a bar known to be plain candles (so only the entries'
  // symbols and candles are read).
  bool observed = true;
  if constexpr (requires { requires !W::kObservesPlainCandles; }) observed = bar.body().plain() != true;
  std::size_t n = 0;
  for (const auto& e : bar) {
    if (!e.symbol) continue;
    if (observed) wallet.observe(*e.symbol, e.atom);
    if (!e.atom.candle) continue;
    if (n < held && candles[n].first == *e.symbol) {
      candles[n].second = *e.atom.candle;
    } else {
      if (n < held) candles.resize(n);
      candles.emplace_back(*e.symbol, *e.atom.candle);
      held = n + 1;
    }
    ++n;
  }
  if (n < held) {
    candles.resize(n);
    held = n;
  }
}

// The bar's candle list rewritten in place from its entries: an entry whose
// symbol is the one already at its place keeps that symbol and takes the new
// candle. `held` is the list's size, kept by the caller beside it.
template <class W>
[[gnu::always_inline]] inline void list_candles(W& wallet, const Snapshot& bar, wallet::Bar& candles,
                                                std::size_t& held) {
  // The one-entry bar of the symbol the list already holds alone: only the
  // candle changes (its symbol's shared text is compared first).
  if (const auto& entries = bar.entries(); held == 1 && entries.size() == 1) {
    const auto& e = entries.front();
    if (e.symbol && e.atom.candle && candles.front().first == *e.symbol) {
      wallet.observe(*e.symbol, e.atom);
      candles.front().second = *e.atom.candle;
      return;
    }
  }
  list_entries(wallet, bar, candles, held);
}

// The bars a strategy is shown ahead at once (Strategy::look_ahead): a
// chunk of bars fits in the caches while the loop reads them again, and a
// whole number of chunks lies between two of an interruptible stream's
// checks (every 4096 bars).
inline constexpr std::size_t kLookAhead = 2048;

}  // namespace detail

template <class S, class W, class Source>
RunReport drive_from(S& strategy, W& wallet, Source& bars, bool no_trade,
                     const std::optional<ForcedRebalance>& forced_rebalance) {
  RunReport report;
  report.initial_equity = wallet.equity();
  if constexpr (requires { bars.size(); }) report.equity_curve.reserve(bars.size());
  wallet::Bar candles;
  std::size_t held = 0;  // candles.size()
  wallet::Fills fills;   // a bar's fills, on their way to the report
  // Trading until ruin, unless the call never trades; the bar the forced
  // rebalance names, if any, is tested only once the index matches.
  bool trading = !no_trade;
  bool ruined = false;
  const std::uint64_t forced_bar = forced_rebalance ? forced_rebalance->bar : 0;
  std::uint64_t i = 0;
  // One bar (see drive.hpp).
  const auto run_bar = [&](const Snapshot& bar) __attribute__((always_inline)) {
    const std::size_t fills_before = report.fills.size();
    if constexpr (requires { wallet.advance_lazily(bar, fills); }) {
      // An account that can hold the bar as it stands is given no list.
      if (wallet.advance_lazily(bar, fills)) {
        detail::record_kept(strategy, fills, i, report.fills);
      } else {
        detail::list_candles(wallet, bar, candles, held);
        detail::record_advance(strategy, wallet, candles, fills, i, report.fills);
        wallet.note_shape(bar, candles);
      }
    } else {
      detail::list_candles(wallet, bar, candles, held);
      detail::record_advance(strategy, wallet, candles, fills, i, report.fills);
    }
    detail::record_rejections(strategy, wallet, i, report.rejections);
    detail::record_poll(strategy, wallet, fills, i, report.fills);
    strategy.update(bar);
    if (trading && strategy.is_ready()) {
      if (i == forced_bar && forced_rebalance) [[unlikely]] {
        strategy.force_rebalance(forced_rebalance->hold);
        strategy.trade(wallet);
        strategy.force_rebalance(std::nullopt);
      } else {
        strategy.trade(wallet);
      }
      detail::record_rejections(strategy, wallet, i, report.rejections);
      // The legs a bar's entries armed, judged against their fills.
      if (report.fills.size() != fills_before) [[unlikely]]
        note_wrong_side_levels(wallet, std::span<const Fill>(report.fills).subspan(fills_before), i,
                               report.wrong_side_level);
    }
    const double equity = wallet.equity();
    if (trading && !(equity <= 0.0)) [[likely]] {
      report.equity_curve.push_back(equity);
    } else if (trading) {
      detail::record_flatten(strategy, wallet.flatten(), i, report.fills);
      detail::record_rejections(strategy, wallet, i, report.rejections);
      report.ruin_bar = i;
      ruined = true;
      trading = false;
      report.equity_curve.push_back(0.0);
    } else {
      report.equity_curve.push_back(ruined ? 0.0 : equity);
    }
    ++i;
  };
  if constexpr (requires { bars.take_rest(); }) {
    // A list the caller keeps: its bars are read where they lie, shown to
    // the strategy a chunk ahead.
    const std::span<const Snapshot> rest = bars.take_rest();
    for (std::size_t b = 0; b < rest.size(); b += detail::kLookAhead) {
      const std::size_t n = rest.size() - b < detail::kLookAhead ? rest.size() - b : detail::kLookAhead;
      const std::span<const Snapshot> chunk = rest.subspan(b, n);
      if constexpr (requires { strategy.look_ahead(chunk); }) strategy.look_ahead(chunk);
      for (const Snapshot& bar : chunk) run_bar(bar);
    }
  } else if constexpr (requires { bars.next_in_place(); }) {
    while (const Snapshot* bar = bars.next_in_place()) {
      // A source whose bars stay where they lie shows a chunk from the bar
      // it just handed out.
      if constexpr (requires {
                      bars.ahead_in_place(detail::kLookAhead);
                      strategy.look_ahead({});
                    }) {
        if (i % detail::kLookAhead == 0) strategy.look_ahead(bars.ahead_in_place(detail::kLookAhead));
      }
      run_bar(*bar);
    }
  } else {
    while (auto item = bars.next()) {
      if constexpr (detail::IsIndexed<std::remove_cvref_t<decltype(*item)>>::value) {
        run_bar(item->second);
      } else {
        run_bar(*item);
      }
    }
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
