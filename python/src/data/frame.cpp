/*
 * Lays a series out column by column for Python. build_series_frame fills the time text, the OHLCV
 * block and one column per schema entry, gathers them in a dict, and returns that dict or passes
 * it to the DataFrame constructor of the chosen package. Column hides whether the storage is a
 * NumPy buffer or a list, so the fill loops are the same for both. Apart from the output and time
 * texts, the work here touches Python objects and needs the interpreter lock.
 */
#include "data/frame.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "bind/error.hpp"
#include "convert/outputs.hpp"
#include "data/grammar.hpp"
#include "util/stop.hpp"

namespace kavora::py::data {

using bind::Ref;
using market::Atom;
using market::OverlayType;

namespace frame_detail {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kOhlcv[] = {"open", "high", "low", "close", "volume"};

// Writes v as two digits and moves p past them; v must be below 100, as 100 / 10 would give a
// character beyond '9'.
void two(char*& p, unsigned v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
}

// One column being filled: a NumPy array written through its buffer when the
// frame packages take it, else a list of Python objects.
class Column {
 public:
  // Text goes to a list even when arrays is true, so arrays matters for numbers and bools alone.
  // The caller then fills every index from 0 to n - 1 before take().
  Column(OverlayType type, std::size_t n, bool arrays) : type_(type) {
    if (arrays && type != OverlayType::Str) {
      if (type == OverlayType::Real) {
        obj_ = convert::empty_f64_array(n);
      } else {
        Ref numpy = bind::import("numpy");
        Ref zeros = bind::getattr(numpy.get(), "zeros");
        Ref dtype = bind::getattr(numpy.get(), "bool_");
        Ref args = bind::tuple_of({bind::py_uint(n), std::move(dtype)});
        obj_ = bind::check(PyObject_Call(zeros.get(), args.get(), nullptr));
      }
      // Contiguous memory is asked for so that real() and boolean() can index view_.buf directly
      // as double or bool.
      bind::check_status(PyObject_GetBuffer(obj_.get(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
      held_ = true;
    } else {
      obj_ = bind::new_list(static_cast<Py_ssize_t>(n));
    }
  }
  // The destructor releases view_, so a copy would release the same buffer twice.
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;
  // Covers a column dropped half filled by an exception; after take() held_ is false and nothing
  // is left to release.
  ~Column() {
    if (held_) PyBuffer_Release(&view_);
  }

  void real(std::size_t i, double v) {
    if (held_)
      static_cast<double*>(view_.buf)[i] = v;
    else
      bind::list_set(obj_.get(), static_cast<Py_ssize_t>(i), bind::py_float(v));
  }
  void boolean(std::size_t i, bool v) {
    if (held_)
      static_cast<bool*>(view_.buf)[i] = v;
    else
      bind::list_set(obj_.get(), static_cast<Py_ssize_t>(i), bind::py_bool(v));
  }
  // Needs no test of held_, since a Str column is given a list by the constructor.
  void text(std::size_t i, std::string_view v) {
    bind::list_set(obj_.get(), static_cast<Py_ssize_t>(i), bind::py_str(v));
  }
  // The column's value for a missing slot.
  void missing(std::size_t i) {
    // A missing bool or text reads the same as a real false or an empty string; only a missing
    // number stands out, as NaN.
    switch (type_) {
      case OverlayType::Real: real(i, kNaN); break;
      case OverlayType::Bool: boolean(i, false); break;
      case OverlayType::Str: text(i, ""); break;
    }
  }
  // The finished column; the buffer is given back first.
  Ref take() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
    return std::move(obj_);
  }

 private:
  OverlayType type_;
  Ref obj_;
  Py_buffer view_{};
  bool held_ = false;
};

// Whether numeric columns can go to the frame packages as NumPy arrays
// (polars may be installed without NumPy: lists then).
bool numpy_available() {
  // Any failure of the import counts as unavailable, and its exception is dropped so that it does
  // not surface later.
  PyObject* m = PyImport_ImportModule("numpy");
  if (m == nullptr) {
    bind::discard_error();
    return false;
  }
  Py_DECREF(m);
  return true;
}

// The dict takes a reference of its own, and a key already present is replaced.
void set_item(PyObject* dict, const char* key, Ref value) {
  bind::check_status(PyDict_SetItemString(dict, key, value.get()));
}

}  // namespace frame_detail

Result<CandlesOutput, std::string> CandlesOutput::from_kwarg(std::string_view text) {
  std::string lower(text);
  // The refusal below quotes the lowered text, so "XML" is reported as "xml".
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "polars") return CandlesOutput{Kind::Polars};
  if (lower == "pandas") return CandlesOutput{Kind::Pandas};
  if (lower == "numpy" || lower == "dict") return CandlesOutput{Kind::Numpy};
  return fail(fmt::format("output must be 'polars', 'pandas', or 'numpy' (got {})", quoted_form(lower)));
}

std::string time_text(std::int64_t ms) {
  using frame_detail::two;
  const auto dt = time::Timestamp(ms).to_datetime();
  // The year is written as two pairs of digits, which cannot show a sign or a fifth digit.
  if (!dt || dt->year < 0 || dt->year > 9999) return std::to_string(ms);
  char buf[32];
  char* p = buf;
  const auto y = static_cast<unsigned>(dt->year);
  two(p, y / 100);
  two(p, y % 100);
  *p++ = '-';
  two(p, dt->month);
  *p++ = '-';
  two(p, dt->day);
  *p++ = 'T';
  two(p, dt->hour);
  *p++ = ':';
  two(p, dt->minute);
  *p++ = ':';
  two(p, dt->second);
  // The remainder of a negative number is negative in C++: for ms = -1 it is -1, and adding 1000
  // before the second remainder gives 999.
  const std::int64_t rem = ((ms % 1000) + 1000) % 1000;
  if (rem != 0) {
    *p++ = '.';
    *p++ = static_cast<char>('0' + rem / 100);
    // Trailing zeros are left off: 120 writes "12" and 500 writes "5".
    if (rem % 100 != 0) {
      *p++ = static_cast<char>('0' + rem / 10 % 10);
      if (rem % 10 != 0) *p++ = static_cast<char>('0' + rem % 10);
    }
  }
  *p++ = 'Z';
  return std::string(buf, p);
}

Ref build_series_frame(CandlesOutput output, market::SchemaPtr schema, std::vector<Atom> atoms, bool always_ohlcv) {
  using namespace frame_detail;
  bool candles = always_ohlcv;
  for (const Atom& a : atoms)
    if (a.candle) {
      candles = true;
      break;
    }
  const bool frame = output.kind != CandlesOutput::Kind::Numpy;
  // An empty frame is a frame of one placeholder row cut to none, so that
  // its columns have the types of a full frame's (a package types empty
  // lists its own way).
  const bool placeholder = frame && atoms.empty();
  if (placeholder) {
    // Time 0 is set because the loop below stops on an atom without a time; the row itself is cut
    // off by head(0) at the end.
    Atom a;
    a.time = market::Timestamp(0);
    atoms.push_back(std::move(a));
  }
  const std::size_t n = atoms.size();
  // Frames get NumPy arrays for numbers and bools.
  const bool arrays = frame && numpy_available();
  Column time_col(OverlayType::Str, n, false);
  std::optional<Column> ohlcv[5];
  if (candles)
    for (auto& c : ohlcv) c.emplace(OverlayType::Real, n, arrays);
  for (std::size_t i = 0; i < n; ++i) {
    const Atom& a = atoms[i];
    if (!a.time) stop("series-source atoms always carry a time");
    time_col.text(i, time_text(a.time->ms));
    if (candles) {
      // An atom without a candle among others that have one becomes a NaN row, which keeps the
      // columns equal in length.
      const market::Candle c = a.candle.value_or(market::Candle{kNaN, kNaN, kNaN, kNaN, kNaN});
      ohlcv[0]->real(i, c.open);
      ohlcv[1]->real(i, c.high);
      ohlcv[2]->real(i, c.low);
      ohlcv[3]->real(i, c.close);
      ohlcv[4]->real(i, c.volume);
    }
  }
  Ref dict = bind::check(PyDict_New());
  set_item(dict.get(), "time", time_col.take());
  if (candles)
    for (std::size_t k = 0; k < 5; ++k) set_item(dict.get(), kOhlcv[k], ohlcv[k]->take());
  const auto& columns = schema->columns();
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const OverlayType type = columns[k].type;
    Column col(type, n, arrays);
    for (std::size_t i = 0; i < n; ++i) {
      const Atom& a = atoms[i];
      const market::OverlayValue* v = nullptr;
      // Overlay values are matched to schema columns by position, not by key. A short list, an
      // empty slot or a value of another type all end in the column's missing value.
      if (a.overlays && k < a.overlays->values().size() && a.overlays->values()[k]) v = &*a.overlays->values()[k];
      if (v == nullptr || v->type() != type) {
        col.missing(i);
      } else if (type == OverlayType::Real) {
        col.real(i, *v->real());
      } else if (type == OverlayType::Bool) {
        col.boolean(i, *v->boolean());
      } else {
        col.text(i, **v->str());
      }
    }
    set_item(dict.get(), columns[k].key.c_str(), col.take());
  }
  // Nothing below reads the atoms, so they are destroyed before the package is imported and the
  // DataFrame built; whether there were none is remembered in placeholder.
  atoms = {};
  if (output.kind == CandlesOutput::Kind::Numpy) return dict;
  const bool pandas = output.kind == CandlesOutput::Kind::Pandas;
  PyObject* module = PyImport_ImportModule(pandas ? "pandas" : "polars");
  if (module == nullptr) {
    bind::discard_error();
    bind::raise_value_error(pandas ? "output='pandas' requested but the pandas package is not installed"
                                   : "output='polars' requested but the polars package is not installed");
  }
  Ref mod = Ref::steal(module);
  Ref frame_type = bind::getattr(mod.get(), "DataFrame");
  Ref built = bind::check(PyObject_CallOneArg(frame_type.get(), dict.get()));
  if (!placeholder) return built;
  Ref head = bind::getattr(built.get(), "head");
  Ref zero = bind::py_int(0);
  return bind::check(PyObject_CallOneArg(head.get(), zero.get()));
}

}  // namespace kavora::py::data
