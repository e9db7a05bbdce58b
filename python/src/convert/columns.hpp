#pragma once
// Column data from Python into the engine: candle columns out of a pandas or
// polars DataFrame or a dict of columns, one numeric column out of a list,
// tuple, NumPy array or Series.
//
// Nothing here reads time (frame_times.hpp does) and nothing treats
// missing values specially: NaN passes through, a non-number is refused.
// Everything runs with the interpreter lock held; a Column that reads the
// caller's memory in place must also be destroyed with it held.
#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bind/ref.hpp"
#include "market/candle.hpp"
#include "runtime/candle_columns.hpp"
#include "util/stop.hpp"

namespace kavora::py::convert {

// A read-only buffer view of 1-D, C-contiguous native float64 memory; keeps
// the exporting object alive and pinned until released. The address and
// length are taken once, when the view is acquired: the Py_buffer itself
// lives on the heap and is never read again but to release it (an exporter
// may point the view's own fields into the view, as array.array points
// `strides` at its `itemsize`).
class BufferView {
 public:
  BufferView() noexcept = default;
  // The view of `obj` when it exports such a buffer; nullopt otherwise (the
  // exporter's refusal discarded, unless it is an error no conversion may
  // swallow: that one is raised).
  static std::optional<BufferView> of(PyObject* obj);
  BufferView(BufferView&& o) noexcept
      : view_(std::exchange(o.view_, nullptr)), data_(o.data_), size_(std::exchange(o.size_, 0)) {}
  BufferView& operator=(BufferView&& o) noexcept;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() { release(); }

  const double* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  void release() noexcept;
  Py_buffer* view_ = nullptr;
  const double* data_ = nullptr;
  std::size_t size_ = 0;
};

// The rows a chunk may hold, asked before each chunk with its first row:
// every chunk full (kChunk rows) unless a pace says otherwise.
struct FullChunks {
  std::size_t operator()(std::size_t) const noexcept { return std::size_t(-1); }
};

// One 1-D column of 64-bit floats: the caller's memory read in place
// (Buffer) or values copied out of the caller's object (Owned).
class Column {
 public:
  static constexpr std::size_t kChunk = 1024;

  // Buffer view, to_numpy(), __array__(), then iteration with the float
  // conversion; a failure raises TypeError "'{name}' must be a 1-D sequence
  // of numbers (list, NumPy array, or pandas Series)". An exception raised by
  // the object's iterator passes unchanged.
  static Column of(PyObject* obj, std::string_view name);

  explicit Column(BufferView v) : v_(std::move(v)) {}
  explicit Column(std::vector<double> v) : v_(std::move(v)) {}

  bool in_place() const noexcept { return v_.index() == 0; }
  std::span<const double> values() const noexcept;
  std::size_t size() const noexcept { return values().size(); }

  // Calls action(std::span<const double>) on consecutive chunks of at most
  // 1024 values (and at most pace(first row), at least 1), handed over in
  // place (nothing runs Python code while a chunk is processed, so the
  // caller's buffer cannot change under it).
  template <class F, class Pace = FullChunks>
  void for_each_chunk(F&& action, Pace&& pace = Pace{}) const {
    std::span<const double> all = values();
    for (std::size_t s = 0; s < all.size();) {
      const std::size_t n = chunk_rows(all.size() - s, pace(s));
      action(all.subspan(s, n));
      s += n;
    }
  }
  // min(left, kChunk, asked), at least 1.
  static std::size_t chunk_rows(std::size_t left, std::size_t asked) noexcept {
    std::size_t n = left < kChunk ? left : kChunk;
    if (asked < n) n = asked;
    return n == 0 ? 1 : n;
  }

 private:
  std::variant<BufferView, std::vector<double>> v_;
};

// The OHLCV columns of one frame. Row i's candle takes close[i], open/high/low
// from their own columns where present (else the close), volume where present
// (else 0.0).
struct CandleColumns {
  static constexpr std::size_t kChunk = Column::kChunk;

  Column close;
  std::optional<Column> open, high, low, volume;

  std::size_t rows() const noexcept { return close.size(); }
  market::Candle candle_at(std::size_t i) const;
  // Whether every row's open, high, low and close (as candle_at reads them)
  // is a finite positive number: each column tested in one pass, the
  // verdict only.
  bool all_priced() const noexcept;
  // Whether every row's open and close (as candle_at reads them) lie within
  // [low, high]; false for a row holding NaN.
  bool all_in_range() const noexcept;
  // Every row as the engine reads candle columns in place (open, high and
  // low standing in for themselves or the close, a volume or none);
  // nullopt when an optional column is shorter than `close`.
  std::optional<runtime::CandleColumnSpan> column_span() const noexcept;

  // Calls action(std::span<const market::Candle>) on consecutive chunks of at
  // most 1024 rows (and at most pace(first row)), staged in `staging`. The
  // columns' values are looked up once per walk, not once per row.
  template <class F, class Pace = FullChunks>
  void for_each_chunk(std::array<market::Candle, kChunk>& staging, F&& action, Pace&& pace = Pace{}) const {
    const std::size_t r = rows();
    // A short optional column (possible only without the length check of
    // columns_from_frame) goes row by row and stops at its end.
    const std::optional<runtime::CandleColumnSpan> cols = column_span();
    for (std::size_t s = 0; s < r;) {
      const std::size_t n = Column::chunk_rows(r - s, pace(s));
      if (cols) {
        runtime::stage_candles(cols->subspan(s, n), runtime::kAllCandleFields, staging.data());
      } else {
        for (std::size_t j = 0; j < n; ++j) staging[j] = candle_at(s + j);
      }
      action(std::span<const market::Candle>(staging.data(), n));
      s += n;
    }
  }
};

// The str (or the repr) of `obj`; "?" when it has none.
std::string object_text(PyObject* obj, bool repr = false);

// obj.method() when the attribute exists and the call succeeds; null when
// not (the failure discarded, unless no conversion may swallow it).
bind::Ref call_quietly(PyObject* obj, const char* method);

// The column of a frame or dict under `name`, `Name` or `NAME`, the first
// spelling found; null when none is. A lookup failing with anything but a
// missing-column error raises that error.
bind::Ref find_column(PyObject* frame, std::string_view name);

// True for a frame (anything with a `columns` attribute) and for a dict.
bool is_frame_or_dict(PyObject* obj);
// A frame (anything with a `columns` attribute) or a dict into candle
// columns, every optional column checked against the length of `close`.
CandleColumns columns_from_frame(PyObject* obj);
// The columns of a frame or dict already accepted, without the length check.
CandleColumns frame_columns(PyObject* obj);
// A bare value series (not a frame or dict) as the column "input".
Column reals_from_series(PyObject* obj);

}  // namespace kavora::py::convert
