#pragma once
// The whole input of one batch feed, converted by the root domain of the
// chain it feeds (classes::read_feed_input): candle, atom and constant roots
// read a frame or dict of OHLCV columns, the identity root a 1-D numeric
// series, the snapshot root an iterable of Snapshot or dict values. The input
// is converted once, completely, before any chain sees its first row; a
// column read in place must be released with the interpreter lock held.
#include <cstddef>
#include <variant>
#include <vector>

#include "carriers/any_source.hpp"
#include "convert/columns.hpp"

namespace kavora::py::carriers {

class FeedInput {
 public:
  using Variant = std::variant<convert::CandleColumns, convert::Column, std::vector<Snapshot>>;

  explicit FeedInput(Variant v) : v_(std::move(v)) {}

  std::size_t rows() const noexcept;
  const convert::CandleColumns* candles() const noexcept { return std::get_if<0>(&v_); }
  const convert::Column* reals() const noexcept { return std::get_if<1>(&v_); }
  const std::vector<Snapshot>* snapshots() const noexcept { return std::get_if<2>(&v_); }

 private:
  Variant v_;
};

}  // namespace kavora::py::carriers
