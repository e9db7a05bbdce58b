#pragma once
// RunBars: the bars of one strategy run, as the bar loop reads them. Either
// the rows of candle columns, each made into a one-entry snapshot (the
// run's symbol, the row's candle, nothing else) only when the loop asks for
// it, or a list of snapshots handed over whole. Create and destroy it with
// the interpreter lock held (the columns may read the caller's buffers in
// place); `next` needs no lock.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "backtest/candle_rows.hpp"
#include "convert/columns.hpp"
#include "snapshot/snapshot.hpp"

namespace kavora::py::strategy {

// The close of `symbol` in the first of `bars` that prices it.
std::optional<double> first_close_in(std::span<const snapshot::Snapshot> bars, const market::Symbol& symbol);

// The rows of candle columns read in place, keyed by `symbol`; the columns
// must outlive the rows.
backtest::CandleRows candle_rows(const convert::CandleColumns& columns, market::Symbol symbol);

class RunBars {
 public:
  RunBars(convert::CandleColumns columns, market::Symbol symbol);
  explicit RunBars(std::vector<snapshot::Snapshot> bars);
  RunBars(RunBars&&) noexcept = default;
  RunBars& operator=(RunBars&&) noexcept = default;

  std::optional<snapshot::Snapshot> next();
  // The next bar where it lies (null after the last): a row's snapshot is
  // rewritten in place, valid until the next call; a list's bar stays put
  // until the next call, then its handle may be released (see below).
  const snapshot::Snapshot* next_in_place() {
    if (i_ < listed_) [[likely]] {
      // The bar handed out last is done with once this call is made.
      if (i_ == release_at_) [[unlikely]]
        release_passed();
      const snapshot::Snapshot* bar = list_.data() + i_;
      // Each bar is fetched twice ahead: a chunk before it is handed out,
      // for the strategy shown that chunk at once, and a few bars before,
      // for the loop itself.
      if (i_ + kFetchFar + kFetchBody < listed_) [[likely]] {
        fetch(bar + kFetchFar);
        fetch(bar);
      } else if (i_ + kFetchBody < listed_) {
        fetch(bar);
      }
      ++i_;
      return bar;
    }
    return rows_ ? rows_->next_in_place() : nullptr;
  }
  // For a list: the bar next_in_place handed out last and those after it,
  // at most `n`, where they lie; nothing for rows (made one at a time).
  std::span<const snapshot::Snapshot> ahead_in_place(std::size_t n) const noexcept {
    if (rows_ || i_ == 0) return {};
    const std::size_t from = i_ - 1;
    return std::span<const snapshot::Snapshot>(list_).subspan(from, list_.size() - from < n ? list_.size() - from : n);
  }
  std::size_t size() const noexcept { return rows_ ? rows_->size() : list_.size(); }
  // The close of `symbol` on the first bar that prices it (before any is read).
  std::optional<double> first_close(const market::Symbol& symbol) const;

 private:
  static constexpr std::size_t kFetchBody = 8;
  static constexpr std::size_t kFetchEntries = 4;
  static constexpr std::size_t kFetchFar = 2048;
  // The body kFetchBody bars after `bar`, and the entry kFetchEntries after.
  [[gnu::always_inline]] static void fetch(const snapshot::Snapshot* bar) noexcept {
    __builtin_prefetch(&bar[kFetchBody].entries());
    if (const auto* at = reinterpret_cast<const char*>(bar[kFetchEntries].entries().data()))
      for (std::size_t off = 0; off < sizeof(snapshot::Entry); off += 64) __builtin_prefetch(at + off);
  }
  // The columns stay where they are (the rows read their buffers).
  std::optional<convert::CandleColumns> columns_;
  std::optional<backtest::CandleRows> rows_;
  std::vector<snapshot::Snapshot> list_;
  std::size_t listed_ = 0;  // list_.size(), 0 for rows
  std::size_t i_ = 0;
  // A list's bars before `released_` have had their handles released; the
  // next block goes when the loop reaches `release_at_`.
  std::size_t released_ = 0;
  std::size_t release_at_ = 0;

  // The handles of the bars passed are released a block at a time while
  // they are still cached (not in one more pass over every bar).
  void release_passed() noexcept;
};

}  // namespace kavora::py::strategy
