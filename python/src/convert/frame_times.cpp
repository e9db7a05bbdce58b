/*
 * Reads the times of a frame's rows into doubles that sort as the times do, and keeps the source
 * values so that a row can still be shown in its own form. FrameTimes::of finds a column by its
 * label or falls back on a DatetimeIndex, then tries three readings in turn: numbers straight from
 * a buffer, date-time ticks viewed as integers, and iteration item by item. A time that cannot be
 * read becomes NaN, and the first such row is recorded. likely_unit works on the result, so it
 * relies on the integer flag and the unreadable row that of() has set.
 */
#include "convert/frame_times.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <iterator>
#include <limits>
#include <utility>

#include "bind/error.hpp"
#include "convert/columns.hpp"
#include "time/timestamp.hpp"

namespace kavora::py::convert {

using bind::Ref;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDayMs = 86'400'000.0;

// Reads `n` decimal digits at `at` of `t` into `out`.
bool digits(std::string_view t, std::size_t at, std::size_t n, unsigned& out) {
  if (at + n > t.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(t[i] - '0');
  }
  return true;
}

// A whole count of milliseconds, "-" allowed in front.
std::optional<double> millis_text(std::string_view t) {
  std::size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  // Eighteen digits stay below 2^63, so the sum in v cannot overflow. The empty text and a lone
  // "-" stop here too, which is what makes reading t[0] at the end valid.
  if (i == t.size() || t.size() - i > 18) return std::nullopt;
  std::int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  return static_cast<double>(t[0] == '-' ? -v : v);
}

bool has_attribute(PyObject* obj, const char* name) {
  const int has = PyObject_HasAttrString(obj, name);
  return has == 1;
}

// One time of an iterated column: NaN when it cannot be read.
double element_key(PyObject* v) {
  double key = kNaN;
  if (PyUnicode_Check(v)) {
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(v, &n);
    if (!text) {
      bind::discard_error();
      return kNaN;
    }
    return parse_time_text(std::string_view(text, static_cast<std::size_t>(n))).value_or(kNaN);
  }
  // datetime.datetime has both timestamp and toordinal, so timestamp is asked first: toordinal
  // would drop the time of day. bool is a subclass of int and reads as 0 or 1.
  if (PyLong_Check(v) || PyFloat_Check(v)) {
    key = PyFloat_AsDouble(v);
  } else if (has_attribute(v, "timestamp")) {
    // datetime.datetime, pandas.Timestamp: seconds.
    Ref s = call_quietly(v, "timestamp");
    if (s) key = PyFloat_AsDouble(s.get()) * 1000.0;
  } else if (has_attribute(v, "toordinal")) {
    // datetime.date: days from 0001-01-01, day 1.
    Ref d = call_quietly(v, "toordinal");
    // 1970-01-01 has the ordinal 719163, so 1970-01-02 gives (719164 - 719163) * 86,400,000 =
    // 86,400,000 ms.
    if (d) key = (PyFloat_AsDouble(d.get()) - 719163.0) * kDayMs;
  } else {
    key = PyFloat_AsDouble(v);
  }
  if (key == -1.0 && PyErr_Occurred()) {
    bind::discard_error();
    return kNaN;
  }
  return std::isfinite(key) ? key : kNaN;
}

// The values of a 1-D buffer (any stride) of native 64-bit integers or
// floats, as doubles; false when `obj` exports no such buffer. `integers`
// tells which of the two it held.
bool buffer_keys(PyObject* obj, std::vector<double>& out, bool& integers) {
  if (!PyObject_CheckBuffer(obj)) return false;
  Py_buffer view{};
  // Asking for strides lets an exporter hand over a non-contiguous column, such as every second
  // element of an array; without the flag it would have to refuse. NumPy exports no buffer for
  // date-times, which then take the integer view in of().
  if (PyObject_GetBuffer(obj, &view, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
    bind::discard_error();
    return false;
  }
  const char* f = view.format ? view.format : "B";
  // A big-endian ">q" keeps its prefix, so it matches neither code below and the column is left to
  // the slower readings.
  if (*f == '@' || *f == '=' || *f == '<') ++f;
  const bool is_int = std::strcmp(f, "q") == 0 || std::strcmp(f, "l") == 0;
  const bool is_float = std::strcmp(f, "d") == 0;
  // The item size is tested as well because "l" is a C long, which has 4 bytes on some platforms,
  // while the loop copies 8 per item. An unusable view leaves `out` and `integers` untouched.
  const bool usable = view.ndim == 1 && view.itemsize == 8 && (is_int || is_float) && view.shape != nullptr &&
                      view.shape[0] >= 0 && (view.shape[0] == 0 || view.buf);
  if (usable) {
    integers = is_int;
    const auto n = static_cast<std::size_t>(view.shape[0]);
    const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : 8;
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // buf addresses the first row and the stride is in bytes, so row 3 at stride 16 lies 48
      // bytes on. A reversed array has a negative stride, hence the signed arithmetic. The memcpy
      // below copes with items that are not aligned.
      const char* at = static_cast<const char*>(view.buf) + static_cast<Py_ssize_t>(i) * stride;
      if (is_int) {
        std::int64_t x;
        std::memcpy(&x, at, 8);
        // NumPy's "not a time" of a date-time viewed as integers.
        out[i] = x == std::numeric_limits<std::int64_t>::min() ? kNaN : static_cast<double>(x);
      } else {
        double x;
        std::memcpy(&x, at, 8);
        out[i] = std::isfinite(x) ? x : kNaN;
      }
    }
  }
  PyBuffer_Release(&view);
  return usable;
}

// Whether `arr` is a NumPy array of date-times or durations.
bool is_datetime_array(PyObject* arr) {
  PyObject* dtype = PyObject_GetAttrString(arr, "dtype");
  if (!dtype) {
    bind::discard_error();
    return false;
  }
  Ref d = Ref::steal(dtype);
  PyObject* kind = PyObject_GetAttrString(d.get(), "kind");
  if (!kind) {
    bind::discard_error();
    return false;
  }
  Ref k = Ref::steal(kind);
  std::string_view text;
  if (!PyUnicode_Check(k.get())) return false;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(k.get(), &n);
  if (!s) {
    bind::discard_error();
    return false;
  }
  text = std::string_view(s, static_cast<std::size_t>(n));
  return text == "M" || text == "m";
}

// The names a time column goes by, in the order they are preferred.
constexpr std::string_view kTimeNames[] = {"time", "timestamp", "date", "datetime"};

// Which of kTimeNames a column label spells in any case (ASCII), if any.
std::optional<std::size_t> time_name_of(PyObject* label) {
  if (!PyUnicode_Check(label)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(label, &n);
  if (!s) {
    bind::discard_error();
    return std::nullopt;
  }
  std::string lower(s, static_cast<std::size_t>(n));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::size_t k = 0; k < std::size(kTimeNames); ++k)
    if (lower == kTimeNames[k]) return k;
  return std::nullopt;
}

// The frame's time column and its name from kTimeNames: of the column
// labels (a dict's keys, a frame's `columns`), the one naming the most
// preferred of the names; the first such label when several spell it. A
// frame whose labels cannot be listed is looked up as `time`, `Time`, `TIME`.
Ref time_column(PyObject* frame, std::string& name) {
  Ref labels;
  if (PyDict_Check(frame)) {
    labels = Ref::steal(PyDict_Keys(frame));
    if (!labels) bind::throw_error_set();
  } else if (PyObject* columns = PyObject_GetAttrString(frame, "columns")) {
    labels = Ref::steal(columns);
  } else {
    bind::discard_error();
  }
  PyObject* iter = labels ? PyObject_GetIter(labels.get()) : nullptr;
  if (!iter) {
    if (labels) bind::discard_error();
    name = "time";
    return find_column(frame, "time");
  }
  Ref it = Ref::steal(iter);
  Ref best;
  std::size_t rank = std::size(kTimeNames);
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref label = Ref::steal(raw);
    const std::optional<std::size_t> k = time_name_of(label.get());
    // The strict comparison keeps the first of several equal spellings. For the labels "Date",
    // "TIME", "time" the rank goes from 4 to 2 to 0 and the last label changes nothing, so the
    // column "TIME" is fetched and named "time".
    if (k && *k < rank) {
      rank = *k;
      best = std::move(label);
    }
  }
  // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
  // apart.
  if (PyErr_Occurred()) bind::throw_error_set();
  if (!best) return Ref();
  name = std::string(kTimeNames[rank]);
  PyObject* v = PyObject_GetItem(frame, best.get());
  if (!v) bind::throw_error_set();
  return Ref::steal(v);
}

// The frame's DatetimeIndex, when it has one.
Ref datetime_index(PyObject* frame) {
  if (PyDict_Check(frame)) return Ref();
  PyObject* index = PyObject_GetAttrString(frame, "index");
  if (!index) {
    bind::discard_error();
    return Ref();
  }
  Ref idx = Ref::steal(index);
  // The type's name is compared, so pandas need not be imported here; a subclass under another
  // name does not count, and its frame reads as one without times.
  if (std::strcmp(Py_TYPE(idx.get())->tp_name, "DatetimeIndex") != 0) return Ref();
  return idx;
}

}  // namespace

std::optional<double> parse_time_text(std::string_view t) {
  // Counts come first, so a text of digits alone is never taken for a date: "20240105" means
  // 20,240,105 ms.
  if (auto ms = millis_text(t)) return ms;
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The size test must precede t[4] and t[7]: the first digits call vouches for four characters
  // only.
  if (!digits(t, 0, 4, y) || t.size() < 10 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' || !digits(t, 8, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  std::size_t i = 10;
  double fraction_ms = 0.0;
  if (i < t.size() && (t[i] == 'T' || t[i] == 't' || t[i] == ' ')) {
    if (!digits(t, i + 1, 2, h) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(t, i + 4, 2, mi))
      return std::nullopt;
    i += 6;
    if (i < t.size() && t[i] == ':') {
      if (!digits(t, i + 1, 2, s)) return std::nullopt;
      i += 3;
      if (i < t.size() && (t[i] == '.' || t[i] == ',')) {
        double scale = 100.0;
        std::size_t n = 0;
        // scale is the worth of the next digit in ms: ".25" gives 2 * 100 + 5 * 10 = 250. n counts
        // the digits, of which one to nine are accepted.
        for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++n, scale /= 10.0)
          fraction_ms += (t[i] - '0') * scale;
        if (n == 0 || n > 9) return std::nullopt;
      }
    }
    // Second 60, as a leap second is written, passes and adds 60,000 ms, so 23:59:60 equals
    // midnight of the next day.
    if (h > 23 || mi > 59 || s > 60) return std::nullopt;
  }
  double offset_ms = 0.0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    const double sign = t[i] == '-' ? -1.0 : 1.0;
    unsigned oh = 0, om = 0;
    if (!digits(t, i + 1, 2, oh)) return std::nullopt;
    i += 3;
    if (i < t.size() && t[i] == ':') ++i;
    if (i < t.size()) {
      if (!digits(t, i, 2, om)) return std::nullopt;
      i += 2;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset_ms = sign * (oh * 3'600'000.0 + om * 60'000.0);
  }
  if (i != t.size()) return std::nullopt;
  const double days = static_cast<double>(time::days_from_civil(y, mo, d));
  // A time without an offset counts as UTC. "2024-01-05T02:00:00+02:00" is 19,727 days *
  // 86,400,000 + 7,200,000 - 7,200,000 = 1,704,412,800,000: the offset is subtracted because local
  // time runs ahead of UTC by that much.
  return days * kDayMs + h * 3'600'000.0 + mi * 60'000.0 + s * 1000.0 + fraction_ms - offset_ms;
}

std::optional<FrameTimes> FrameTimes::of(PyObject* frame, std::size_t rows) {
  FrameTimes out;
  Ref column = time_column(frame, out.name_);
  if (!column) {
    column = datetime_index(frame);
    out.name_ = "index";
  }
  if (!column) return std::nullopt;
  // A Series or an Index as a NumPy array; anything else as it is.
  out.values_ = call_quietly(column.get(), "to_numpy");
  if (!out.values_) out.values_ = column;
  PyObject* values = out.values_.get();
  bool read = buffer_keys(values, out.keys_, out.integers_);
  if (!read && is_datetime_array(values)) {
    // Date-times as their integer ticks, in the array's own unit.
    Ref int64 = bind::py_str("int64");
    PyObject* ticks = PyObject_CallMethod(values, "view", "O", int64.get());
    if (!ticks) bind::discard_error();
    Ref t = Ref::steal(ticks);
    // The ticks get a flag of their own: integers_ stays false for date-times, so likely_unit does
    // not judge their ticks as if they were plain numbers.
    bool ticks_are_integers = false;
    read = t && buffer_keys(t.get(), out.keys_, ticks_are_integers);
  }
  if (!read) {
    PyObject* it = PyObject_GetIter(values);
    if (!it) {
      bind::discard_error();
      bind::raise_type_error(
          fmt::format("'{}' must be a 1-D sequence of times (numbers, date-times or texts)", out.name_));
    }
    Ref iter = Ref::steal(it);
    out.keys_.clear();
    bool integers = true;
    while (PyObject* raw = PyIter_Next(iter.get())) {
      Ref item = Ref::steal(raw);
      // One item that is not an int clears the flag for the whole column; bool needs its own test
      // since PyLong_Check accepts it.
      integers = integers && PyLong_Check(item.get()) && !PyBool_Check(item.get());
      out.keys_.push_back(element_key(item.get()));
      // A long iteration lets the interpreter run its signal handlers.
      if (out.keys_.size() % 4096 == 0 && PyErr_CheckSignals() != 0) bind::throw_error_set();
    }
    if (PyErr_Occurred()) bind::throw_error_set();
    out.integers_ = integers && !out.keys_.empty();
  }
  if (out.keys_.size() != rows)
    bind::raise_value_error(
        fmt::format("'{}' has length {} but 'close' has length {}", out.name_, out.keys_.size(), rows));
  for (std::size_t i = 0; i < out.keys_.size(); ++i)
    if (std::isnan(out.keys_[i])) {
      out.unreadable_ = i;
      break;
    }
  return out;
}

std::optional<std::string_view> FrameTimes::likely_unit() const noexcept {
  if (!integers_ || keys_.empty() || unreadable_) return std::nullopt;
  static const double from = static_cast<double>(time::days_from_civil(1971, 1, 1)) * kDayMs;
  static const double until = static_cast<double>(time::days_from_civil(2200, 1, 1)) * kDayMs;
  double lo = keys_[0], hi = keys_[0];
  for (const double k : keys_) {
    if (k < lo) lo = k;
    if (k > hi) hi = k;
  }
  if (lo >= from && hi < until) return std::nullopt;
  // The unit whose reading puts every time between 1971 and 2200.
  constexpr std::pair<double, std::string_view> kUnits[] = {{1000.0, "seconds"},
                                                            {1e-3, "microseconds"},
                                                            {1e-6, "nanoseconds"}};
  // Both extremes must fit under one unit. 1,704,412,800 read as ms falls in January 1970, but
  // times 1000 it lies between 31,536,000,000 and 7,258,118,400,000, hence "seconds". The upper
  // bound is about 230 times the lower and the units are at least 1000 apart, so no more than one
  // can match.
  for (const auto& [to_ms, unit] : kUnits)
    if (lo * to_ms >= from && hi * to_ms < until) return unit;
  return std::nullopt;
}

// Takes the item from values_, not keys_, so the caller sees the time in its own form; "?" stands
// in when the values cannot be indexed.
std::string FrameTimes::text(std::size_t row) const {
  PyObject* item = PySequence_GetItem(values_.get(), static_cast<Py_ssize_t>(row));
  if (!item) {
    bind::discard_error();
    return "?";
  }
  Ref v = Ref::steal(item);
  return object_text(v.get());
}

}  // namespace kavora::py::convert
