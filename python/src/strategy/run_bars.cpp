#include "strategy/run_bars.hpp"

namespace kavora::py::strategy {

backtest::CandleRows candle_rows(const convert::CandleColumns& c, market::Symbol symbol) {
  backtest::CandleRows::Columns cols;
  cols.close = c.close.values();
  if (c.open) cols.open = c.open->values();
  if (c.high) cols.high = c.high->values();
  if (c.low) cols.low = c.low->values();
  if (c.volume) cols.volume = c.volume->values();
  // Every optional column was checked against the close's length; a shorter
  // one (never expected) ends the rows early rather than reading past it.
  return backtest::CandleRows(std::move(symbol), cols);
}

std::optional<double> first_close_in(std::span<const snapshot::Snapshot> bars, const market::Symbol& symbol) {
  const market::Selector key = market::Selector::by_symbol(symbol);
  for (const snapshot::Snapshot& bar : bars)
    if (const market::Atom* atom = bar.find(key); atom != nullptr && atom->candle) return atom->candle->close;
  return std::nullopt;
}

std::optional<double> RunBars::first_close(const market::Symbol& symbol) const {
  if (!rows_) return first_close_in(list_, symbol);
  if (rows_->empty()) return std::nullopt;
  const snapshot::Snapshot first = rows_->bar(0);
  return first_close_in(std::span<const snapshot::Snapshot>(&first, 1), symbol);
}

RunBars::RunBars(convert::CandleColumns columns, market::Symbol symbol) : columns_(std::move(columns)) {
  rows_.emplace(candle_rows(*columns_, std::move(symbol)));
}

std::optional<snapshot::Snapshot> RunBars::next() {
  if (rows_) {
    const snapshot::Snapshot* bar = rows_->next_in_place();
    return bar ? std::optional<snapshot::Snapshot>(*bar) : std::nullopt;
  }
  if (i_ >= list_.size()) return std::nullopt;
  return std::move(list_[i_++]);
}

namespace {

// The handles of the bars passed are released this many at a time.
constexpr std::size_t kReleaseBlock = 256;

}  // namespace

RunBars::RunBars(std::vector<snapshot::Snapshot> bars)
    : list_(std::move(bars)), listed_(list_.size()), release_at_(kReleaseBlock) {}

void RunBars::release_passed() noexcept {
  // A moved-from handle holds nothing and is destroyed for nothing.
  for (; released_ < i_; ++released_) snapshot::Snapshot gone(std::move(list_[released_]));
  release_at_ = i_ + kReleaseBlock;
}

}  // namespace kavora::py::strategy
