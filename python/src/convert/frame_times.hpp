#pragma once
// The times of a frame's rows, for the checks a run makes of its bars: the
// column `time`, `timestamp`, `date` or `datetime` (the first of these a
// column's name spells, in any case) of a pandas or polars DataFrame or a
// dict of columns, or, without one, a pandas DatetimeIndex. Times may be
// numbers (as given), NumPy / pandas / polars date-times, Python date-times
// and dates, or texts in the form the data API writes ("2024-01-05T00:00:00Z",
// also with a fraction, an offset or a space for the "T", and a bare count
// of milliseconds). Runs with the interpreter lock held.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bind/ref.hpp"

namespace kavora::py::convert {

class FrameTimes {
 public:
  // A frame without times reads as nullopt. A time column of another length
  // than `rows` raises ValueError "'time' has length {} but 'close' has
  // length {}" (naming the column found); a lookup failing with anything but
  // a missing column raises.
  static std::optional<FrameTimes> of(PyObject* frame, std::size_t rows);

  // The time column's name in lower case ("time", "timestamp", "date",
  // "datetime"), or "index" for a DatetimeIndex.
  const std::string& name() const noexcept { return name_; }
  // For a column of integers (not date-times, not texts) that does not read
  // as milliseconds between 1971 and 2200 but does in another unit: that
  // unit ("seconds", "microseconds" or "nanoseconds").
  std::optional<std::string_view> likely_unit() const noexcept;

  // Row i's time as a number that orders the rows as their times do (the
  // unit is the column's own), or NaN where it could not be read.
  std::span<const double> keys() const noexcept { return keys_; }
  // The first row whose time could not be read, if any.
  std::optional<std::size_t> unreadable() const noexcept { return unreadable_; }
  // Row i's time as the frame gives it (its str()).
  std::string text(std::size_t row) const;
  // The times as they were read (a NumPy array when the column gave one).
  PyObject* values() const noexcept { return values_.get(); }

 private:
  bind::Ref values_;  // the times, indexable by row
  std::string name_;
  bool integers_ = false;  // the column holds integers, read as they are
  std::vector<double> keys_;
  std::optional<std::size_t> unreadable_;
};

// Unix milliseconds of a time text in one of the forms above; nullopt for
// any other text.
std::optional<double> parse_time_text(std::string_view text);

}  // namespace kavora::py::convert
