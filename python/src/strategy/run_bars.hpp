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

#include "convert/columns.hpp"
#include "snapshot/snapshot.hpp"

namespace kavora::py::strategy {

class RunBars {
 public:
  RunBars(convert::CandleColumns columns, market::Symbol symbol);
  explicit RunBars(std::vector<snapshot::Snapshot> bars);
  RunBars(RunBars&&) noexcept = default;
  RunBars& operator=(RunBars&&) noexcept = default;

  std::optional<snapshot::Snapshot> next();
  // The next bar where it lies (null after the last): a row's snapshot is
  // rewritten in place, valid until the next call; a list's bar stays put.
  const snapshot::Snapshot* next_in_place();
  std::size_t size() const noexcept { return rows_; }

 private:
  std::optional<convert::CandleColumns> columns_;
  market::Selector key_;
  snapshot::Snapshot bar_;
  std::span<const double> open_, high_, low_, close_, volume_;
  std::vector<snapshot::Snapshot> list_;
  std::size_t rows_ = 0;
  std::size_t i_ = 0;
};

}  // namespace kavora::py::strategy
