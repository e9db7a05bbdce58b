#pragma once
// CandleRows: one symbol's candle columns read as bars without a list of
// snapshots. Each row becomes a one-entry snapshot (the symbol, the row's
// candle, no stream, no time, no overlays) only when the loop asks for it,
// rewritten in place in one body the loop lets go of before it asks for the
// next. The columns are the caller's: they must outlive the rows and every
// stretch cut from them.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "backtest/drive.hpp"
#include "snapshot/snapshot.hpp"

namespace kavora::backtest {

class CandleRows {
 public:
  // An absent open, high or low reads the close; an absent volume reads 0.
  // The rows end at the shortest column given.
  struct Columns {
    std::span<const double> close;
    std::optional<std::span<const double>> open, high, low, volume;
  };

  CandleRows(market::Symbol symbol, const Columns& columns)
      : key_(market::Selector::by_symbol(std::move(symbol))), close_(columns.close) {
    open_ = columns.open.value_or(close_);
    high_ = columns.high.value_or(close_);
    low_ = columns.low.value_or(close_);
    if (columns.volume) volume_ = *columns.volume;
    end_ = std::min({close_.size(), open_.size(), high_.size(), low_.size()});
    if (columns.volume) end_ = std::min(end_, volume_.size());
    at_ = begin_;
  }

  std::size_t size() const noexcept { return end_ - begin_; }
  bool empty() const noexcept { return begin_ == end_; }
  // The first `n` rows, and the rows from `from` on (both clamped), read
  // from their start.
  CandleRows first(std::size_t n) const { return cut(begin_, begin_ + std::min(n, size())); }
  CandleRows subspan(std::size_t from) const { return cut(begin_ + std::min(from, size()), end_); }

  market::Candle candle(std::size_t i) const noexcept {
    const std::size_t r = begin_ + i;
    return market::Candle{open_[r], high_[r], low_[r], close_[r], volume_.empty() ? 0.0 : volume_[r]};
  }
  // Row `i` as a snapshot of its own.
  Snapshot bar(std::size_t i) const {
    Snapshot s;
    s.assign(key_, market::Atom::of_candle(candle(i)));
    return s;
  }

  // The source protocol of drive_from: the next row where it lies (null
  // after the last), valid until the next call.
  const Snapshot* next_in_place() {
    if (at_ >= end_) return nullptr;
    const market::Candle c{open_[at_], high_[at_], low_[at_], close_[at_], volume_.empty() ? 0.0 : volume_[at_]};
    ++at_;
    // After the first row the body is this key's bare candle: only the
    // candle changes (unless the loop kept a handle to the last bar).
    if (!bar_.rewrite_sole_candle(c)) bar_.assign(key_, market::Atom::of_candle(c));
    return &bar_;
  }

 private:
  CandleRows cut(std::size_t begin, std::size_t end) const {
    CandleRows r(*this);
    r.begin_ = r.at_ = begin;
    r.end_ = end;
    r.bar_ = Snapshot();
    return r;
  }

  market::Selector key_;
  std::span<const double> open_, high_, low_, close_, volume_;
  std::size_t begin_ = 0, end_ = 0, at_ = 0;
  Snapshot bar_;
};

// The bar loop over the rows, on the paper account.
RunReport drive(strategy::Strategy& strategy, wallet::paper::PaperWallet& wallet, CandleRows bars,
                bool no_trade = false, const std::optional<ForcedRebalance>& forced_rebalance = std::nullopt);
RunReport drive(strategy::Strategy& strategy, wallet::Wallet& wallet, CandleRows bars, bool no_trade = false,
                const std::optional<ForcedRebalance>& forced_rebalance = std::nullopt);

}  // namespace kavora::backtest
