#include "strategy/run_bars.hpp"

namespace kavora::py::strategy {

RunBars::RunBars(convert::CandleColumns columns, market::Symbol symbol)
    : columns_(std::move(columns)), key_(market::Selector::by_symbol(std::move(symbol))) {
  const convert::CandleColumns& c = *columns_;
  close_ = c.close.values();
  open_ = c.open ? c.open->values() : close_;
  high_ = c.high ? c.high->values() : close_;
  low_ = c.low ? c.low->values() : close_;
  if (c.volume) volume_ = c.volume->values();
  rows_ = close_.size();
  // Every optional column was checked against the close's length; a shorter
  // one (never expected) ends the bars early rather than reading past it.
  for (std::span<const double> s : {open_, high_, low_})
    if (s.size() < rows_) rows_ = s.size();
  if (c.volume && volume_.size() < rows_) rows_ = volume_.size();
}

RunBars::RunBars(std::vector<snapshot::Snapshot> bars) : list_(std::move(bars)), rows_(list_.size()) {}

std::optional<snapshot::Snapshot> RunBars::next() {
  if (i_ >= rows_) return std::nullopt;
  const std::size_t i = i_++;
  if (!columns_) return std::move(list_[i]);
  const market::Candle candle{open_[i], high_[i], low_[i], close_[i], volume_.empty() ? 0.0 : volume_[i]};
  // The loop has let go of the previous bar by now, so its body is reused in
  // place; a bar something still holds is copied first (copy-on-write).
  bar_.assign(key_, market::Atom::of_candle(candle));
  return bar_;
}

const snapshot::Snapshot* RunBars::next_in_place() {
  if (i_ >= rows_) return nullptr;
  const std::size_t i = i_++;
  if (!columns_) return &list_[i];
  const market::Candle candle{open_[i], high_[i], low_[i], close_[i], volume_.empty() ? 0.0 : volume_[i]};
  bar_.assign(key_, market::Atom::of_candle(candle));
  return &bar_;
}

}  // namespace kavora::py::strategy
