#include "convert/frame_times.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <limits>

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
  if (PyLong_Check(v) || PyFloat_Check(v)) {
    key = PyFloat_AsDouble(v);
  } else if (has_attribute(v, "timestamp")) {
    // datetime.datetime, pandas.Timestamp: seconds.
    Ref s = call_quietly(v, "timestamp");
    if (s) key = PyFloat_AsDouble(s.get()) * 1000.0;
  } else if (has_attribute(v, "toordinal")) {
    // datetime.date: days from 0001-01-01, day 1.
    Ref d = call_quietly(v, "toordinal");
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
// floats, as doubles; false when `obj` exports no such buffer.
bool buffer_keys(PyObject* obj, std::vector<double>& out) {
  if (!PyObject_CheckBuffer(obj)) return false;
  Py_buffer view{};
  if (PyObject_GetBuffer(obj, &view, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
    bind::discard_error();
    return false;
  }
  const char* f = view.format ? view.format : "B";
  if (*f == '@' || *f == '=' || *f == '<') ++f;
  const bool is_int = std::strcmp(f, "q") == 0 || std::strcmp(f, "l") == 0;
  const bool is_float = std::strcmp(f, "d") == 0;
  const bool usable = view.ndim == 1 && view.itemsize == 8 && (is_int || is_float) && view.shape != nullptr &&
                      view.shape[0] >= 0 && (view.shape[0] == 0 || view.buf);
  if (usable) {
    const auto n = static_cast<std::size_t>(view.shape[0]);
    const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : 8;
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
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

// The frame's DatetimeIndex, when it has one.
Ref datetime_index(PyObject* frame) {
  if (PyDict_Check(frame)) return Ref();
  PyObject* index = PyObject_GetAttrString(frame, "index");
  if (!index) {
    bind::discard_error();
    return Ref();
  }
  Ref idx = Ref::steal(index);
  if (std::strcmp(Py_TYPE(idx.get())->tp_name, "DatetimeIndex") != 0) return Ref();
  return idx;
}

}  // namespace

std::optional<double> parse_time_text(std::string_view t) {
  if (auto ms = millis_text(t)) return ms;
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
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
        for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++n, scale /= 10.0)
          fraction_ms += (t[i] - '0') * scale;
        if (n == 0 || n > 9) return std::nullopt;
      }
    }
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
  return days * kDayMs + h * 3'600'000.0 + mi * 60'000.0 + s * 1000.0 + fraction_ms - offset_ms;
}

std::optional<FrameTimes> FrameTimes::of(PyObject* frame, std::size_t rows) {
  Ref column = find_column(frame, "time");
  if (!column) column = datetime_index(frame);
  if (!column) return std::nullopt;
  FrameTimes out;
  // A Series or an Index as a NumPy array; anything else as it is.
  out.values_ = call_quietly(column.get(), "to_numpy");
  if (!out.values_) out.values_ = column;
  PyObject* values = out.values_.get();
  bool read = buffer_keys(values, out.keys_);
  if (!read && is_datetime_array(values)) {
    // Date-times as their integer ticks, in the array's own unit.
    Ref int64 = bind::py_str("int64");
    PyObject* ticks = PyObject_CallMethod(values, "view", "O", int64.get());
    if (!ticks) bind::discard_error();
    Ref t = Ref::steal(ticks);
    read = t && buffer_keys(t.get(), out.keys_);
  }
  if (!read) {
    PyObject* it = PyObject_GetIter(values);
    if (!it) {
      bind::discard_error();
      bind::raise_type_error("'time' must be a 1-D sequence of times (numbers, date-times or texts)");
    }
    Ref iter = Ref::steal(it);
    out.keys_.clear();
    while (PyObject* raw = PyIter_Next(iter.get())) {
      Ref item = Ref::steal(raw);
      out.keys_.push_back(element_key(item.get()));
      // A long iteration lets the interpreter run its signal handlers.
      if (out.keys_.size() % 4096 == 0 && PyErr_CheckSignals() != 0) bind::throw_error_set();
    }
    if (PyErr_Occurred()) bind::throw_error_set();
  }
  if (out.keys_.size() != rows)
    bind::raise_value_error(fmt::format("'time' has length {} but 'close' has length {}", out.keys_.size(), rows));
  for (std::size_t i = 0; i < out.keys_.size(); ++i)
    if (std::isnan(out.keys_[i])) {
      out.unreadable_ = i;
      break;
    }
  return out;
}

std::string FrameTimes::text(std::size_t row) const {
  PyObject* item = PySequence_GetItem(values_.get(), static_cast<Py_ssize_t>(row));
  if (!item) {
    bind::discard_error();
    return "?";
  }
  Ref v = Ref::steal(item);
  PyObject* s = PyObject_Str(v.get());
  if (!s) {
    bind::discard_error();
    return "?";
  }
  Ref str = Ref::steal(s);
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str.get(), &n);
  if (!utf8) {
    bind::discard_error();
    return "?";
  }
  return std::string(utf8, static_cast<std::size_t>(n));
}

}  // namespace kavora::py::convert
