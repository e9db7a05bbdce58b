#pragma once
// Candles as columns: a run of rows whose open, high, low, close and volume
// each sit in an array of their own (a frame's columns, read in place), the
// fields a candle chain reads of its input, and the staging of such a run
// into candles for the nodes that read whole candles.
#include <cstddef>
#include <cstdint>

#include "market/candle.hpp"

namespace kavora::runtime {

// The fields of a candle, as bits of a set.
using CandleFields = std::uint8_t;
inline constexpr CandleFields kOpenField = 1;
inline constexpr CandleFields kHighField = 2;
inline constexpr CandleFields kLowField = 4;
inline constexpr CandleFields kCloseField = 8;
inline constexpr CandleFields kVolumeField = 16;
inline constexpr CandleFields kAllCandleFields = 31;

// Rows `rows` of candles as five columns: row i is {open[i], high[i],
// low[i], close[i], volume[i]}, with a volume of 0.0 where `volume` is null.
// Every other column holds at least `rows` values.
struct CandleColumnSpan {
  const double* open = nullptr;
  const double* high = nullptr;
  const double* low = nullptr;
  const double* close = nullptr;
  const double* volume = nullptr;
  std::size_t rows = 0;

  std::size_t size() const noexcept { return rows; }
  bool empty() const noexcept { return rows == 0; }
  market::Candle candle(std::size_t i) const noexcept {
    return market::Candle{open[i], high[i], low[i], close[i], volume ? volume[i] : 0.0};
  }
  // Rows b .. b + n.
  CandleColumnSpan subspan(std::size_t b, std::size_t n) const noexcept {
    return CandleColumnSpan{open + b, high + b, low + b, close + b, volume ? volume + b : nullptr, n};
  }
};

// The rows of a CandleColumnSpan as a column kernel reads a source's
// results (runtime/column.hpp): every row has a candle, made of the
// columns as it is read, so a kernel loads only the fields it uses.
struct CandleColumnRows {
  CandleColumnSpan cols;
  static constexpr bool has(std::size_t) noexcept { return true; }
  market::Candle get(std::size_t i) const noexcept { return cols.candle(i); }
};

// Rows `in` as candles into `out`, only the fields in `fields` written (the
// others keep what `out` held).
inline void stage_candles(const CandleColumnSpan& in, CandleFields fields, market::Candle* out) noexcept {
  const std::size_t n = in.rows;
  if (fields == kAllCandleFields) {
    for (std::size_t i = 0; i < n; ++i) out[i] = in.candle(i);
    return;
  }
  if (fields & kOpenField)
    for (std::size_t i = 0; i < n; ++i) out[i].open = in.open[i];
  if (fields & kHighField)
    for (std::size_t i = 0; i < n; ++i) out[i].high = in.high[i];
  if (fields & kLowField)
    for (std::size_t i = 0; i < n; ++i) out[i].low = in.low[i];
  if (fields & kCloseField)
    for (std::size_t i = 0; i < n; ++i) out[i].close = in.close[i];
  if (fields & kVolumeField) {
    if (in.volume) {
      for (std::size_t i = 0; i < n; ++i) out[i].volume = in.volume[i];
    } else {
      for (std::size_t i = 0; i < n; ++i) out[i].volume = 0.0;
    }
  }
}

}  // namespace kavora::runtime
