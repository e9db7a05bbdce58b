#include "convert/columns.hpp"

#include <cstdint>
#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bind/convert.hpp"
#include "bind/error.hpp"

namespace kavora::py::convert {

using bind::Ref;

namespace {

bool is_native_f64_format(const char* f) noexcept {
  if (!f) return false;
  return std::strcmp(f, "d") == 0 || std::strcmp(f, "@d") == 0 || std::strcmp(f, "=d") == 0 ||
         std::strcmp(f, "<d") == 0;
}

constexpr std::size_t kSignalEvery = 4096;
// Values reserved ahead of an iteration: what the object's length or length
// hint can honestly promise. A length beyond what a vector could ever hold
// is a MemoryError at once; otherwise at most kReserveCap values are
// reserved and the vector grows with the rows actually read.
constexpr std::size_t kReserveCap = std::size_t{1} << 20;
std::size_t honest_reserve(PyObject* obj) {
  const Py_ssize_t hint = PyObject_LengthHint(obj, 0);
  if (hint < 0) {
    bind::discard_error();
    return 0;
  }
  const auto n = static_cast<std::size_t>(hint);
  if (n > std::vector<double>().max_size()) {
    PyErr_NoMemory();
    bind::throw_error_set();
  }
  return n < kReserveCap ? n : kReserveCap;
}

[[noreturn]] void not_a_sequence(std::string_view name) {
  bind::raise_type_error(
      fmt::format("'{}' must be a 1-D sequence of numbers (list, NumPy array, or pandas Series)", name));
}

// The sequence error, saying what row `row` holds.
[[noreturn]] void not_a_sequence_at(std::string_view name, std::string_view why) {
  bind::raise_type_error(
      fmt::format("'{}' must be a 1-D sequence of numbers (list, NumPy array, or pandas Series): {}", name, why));
}

[[noreturn]] void missing_row(std::string_view name, std::optional<std::size_t> row, std::string_view marker) {
  not_a_sequence_at(name, fmt::format("{} holds a missing value ({}); drop or fill the missing rows first (a NaN "
                                      "is read as NaN)",
                                      row ? fmt::format("row {}", *row) : std::string("a row"), marker));
}

[[noreturn]] void missing_value(std::string_view name, std::size_t row, PyObject* item) {
  missing_row(name, row, object_text(item, true));
}

[[noreturn]] void complex_value(std::string_view name, std::size_t row, PyObject* item) {
  not_a_sequence_at(name, fmt::format("row {} is the complex number {}; pass the real parts (.real) if those "
                                      "are meant",
                                      row, object_text(item, true)));
}

// Whether `obj`'s type comes from the package `package` (its module is the
// package or within it) and, when `name` is given, has that name.
bool type_from(PyObject* obj, std::string_view package, std::string_view name = {}) {
  PyTypeObject* t = Py_TYPE(obj);
  if (!name.empty()) {
    std::string_view bare(t->tp_name ? t->tp_name : "");
    if (const std::size_t dot = bare.rfind('.'); dot != std::string_view::npos) bare.remove_prefix(dot + 1);
    if (bare != name) return false;
  }
  PyObject* m = PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__");
  if (!m) {
    bind::discard_error();
    return false;
  }
  Ref mod = Ref::steal(m);
  std::string_view text;
  if (!PyUnicode_Check(mod.get()) || !bind::str_view(mod.get(), text)) {
    bind::discard_error();
    return false;
  }
  return text.substr(0, package.size()) == package && (text.size() == package.size() || text[package.size()] == '.');
}

// None, pandas' NA and NaT: the markers a frame library puts where a value is missing.
bool is_missing_marker(PyObject* item) {
  return item == Py_None || type_from(item, "pandas", "NAType") || type_from(item, "pandas", "NaTType");
}

// obj.name as a new reference; null, the error discarded, when it has none.
Ref attribute_quietly(PyObject* obj, const char* name) {
  PyObject* a = PyObject_GetAttrString(obj, name);
  if (!a) bind::discard_error();
  return Ref::steal(a);
}

// The position of the first true value of a boolean column (as NumPy's
// argmax finds it); nullopt when it cannot be read.
std::optional<std::size_t> first_true(PyObject* mask) {
  Ref arr = call_quietly(mask, "__array__");
  if (!arr) return std::nullopt;
  Ref at = call_quietly(arr.get(), "argmax");
  if (!at) return std::nullopt;
  const Py_ssize_t i = PyNumber_AsSsize_t(at.get(), nullptr);
  if (i < 0) {
    bind::discard_error();
    return std::nullopt;
  }
  return static_cast<std::size_t>(i);
}

// A column that marks missing values apart from NaN, holding one, is
// refused naming the first such row: a polars Series or an Arrow array
// (their null count), a pandas Series of a nullable dtype (one whose
// missing marker is not NaN: Float64, Int64, Arrow types). Other objects
// are not asked.
void refuse_missing(PyObject* obj, std::string_view name) {
  if (type_from(obj, "polars") || type_from(obj, "pyarrow")) {
    Ref count = attribute_quietly(obj, "null_count");
    if (count && PyCallable_Check(count.get())) count = call_quietly(count.get(), "__call__");
    if (!count) return;
    const Py_ssize_t n = PyNumber_AsSsize_t(count.get(), nullptr);
    if (n == -1 && PyErr_Occurred()) {
      bind::discard_error();
      return;
    }
    if (n <= 0) return;
    Ref mask = call_quietly(obj, "is_null");
    missing_row(name, mask ? first_true(mask.get()) : std::nullopt, "null");
  }
  if (!type_from(obj, "pandas")) return;
  Ref dtype = attribute_quietly(obj, "dtype");
  if (!dtype || !type_from(dtype.get(), "pandas")) return;
  Ref marker = attribute_quietly(dtype.get(), "na_value");
  if (!marker || PyFloat_Check(marker.get())) return;
  Ref has = attribute_quietly(obj, "hasnans");
  if (!has || PyObject_IsTrue(has.get()) != 1) {
    bind::discard_error();
    return;
  }
  Ref mask = call_quietly(obj, "isna");
  missing_row(name, mask ? first_true(mask.get()) : std::nullopt, object_text(marker.get(), true));
}

// A column of complex numbers is refused: it has no one real value a row.
void refuse_complex(PyObject* obj, std::string_view name) {
  Ref dtype = attribute_quietly(obj, "dtype");
  if (!dtype) return;
  Ref kind = attribute_quietly(dtype.get(), "kind");
  std::string_view k;
  if (!kind || !PyUnicode_Check(kind.get()) || !bind::str_view(kind.get(), k)) {
    bind::discard_error();
    return;
  }
  if (k != "c") return;
  not_a_sequence_at(name, fmt::format("its values are complex numbers ({}); pass the real parts (.real) if those "
                                      "are meant",
                                      object_text(dtype.get())));
}

// Whether the pending error says that a looked-up column does not exist: a
// KeyError (dicts, pandas) or polars' ColumnNotFoundError.
bool is_missing_column_error() {
  if (PyErr_ExceptionMatches(PyExc_KeyError)) return true;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  bool missing = false;
  if (type && PyType_Check(type)) {
    PyObject* mro = reinterpret_cast<PyTypeObject*>(type)->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
      const char* name = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_name;
      std::string_view n(name ? name : "");
      if (n == "ColumnNotFoundError" || (n.size() > 20 && n.substr(n.size() - 20) == ".ColumnNotFoundError")) {
        missing = true;
        break;
      }
    }
  }
  PyErr_Restore(type, value, tb);
  return missing;
}

// The frame's column under `name`, converted under the lowercase name;
// nullopt when no spelling is found.
std::optional<Column> fetch_column(PyObject* frame, std::string_view name) {
  Ref value = find_column(frame, name);
  if (!value) return std::nullopt;
  return Column::of(value.get(), name);
}

// A polars LazyFrame is a query, not its rows.
void refuse_lazy_frame(PyObject* obj) {
  if (type_from(obj, "polars", "LazyFrame"))
    bind::raise_type_error(
        "a polars LazyFrame holds no rows until it is collected: call .collect() on it and pass the DataFrame");
}

// Looks up `columns`: true when present, false on AttributeError; any other
// error propagates.
bool has_columns_attribute(PyObject* obj) {
  PyObject* c = PyObject_GetAttrString(obj, "columns");
  if (c) {
    Py_DECREF(c);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) bind::throw_error_set();
  PyErr_Clear();
  return false;
}

}  // namespace

std::string object_text(PyObject* obj, bool repr) {
  PyObject* r = repr ? PyObject_Repr(obj) : PyObject_Str(obj);
  if (!r) {
    bind::discard_error();
    return "?";
  }
  Ref text = Ref::steal(r);
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (!utf8) {
    bind::discard_error();
    return "?";
  }
  return std::string(utf8, static_cast<std::size_t>(n));
}

Ref call_quietly(PyObject* obj, const char* method) {
  PyObject* fn = PyObject_GetAttrString(obj, method);
  if (!fn) {
    bind::discard_error();
    return Ref();
  }
  Ref f = Ref::steal(fn);
  PyObject* r = PyObject_CallNoArgs(f.get());
  if (!r) bind::discard_error();
  return Ref::steal(r);
}

Ref find_column(PyObject* frame, std::string_view name) {
  std::string spellings[3] = {std::string(name), std::string(name), std::string(name)};
  if (!spellings[1].empty() && spellings[1][0] >= 'a' && spellings[1][0] <= 'z') spellings[1][0] -= 'a' - 'A';
  for (char& c : spellings[2])
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  for (const std::string& key : spellings) {
    Ref k = bind::py_str(key);
    PyObject* v = PyObject_GetItem(frame, k.get());
    if (!v) {
      // Only a missing column means this spelling is absent; any other
      // failure of the lookup is the caller's error and propagates.
      if (!is_missing_column_error()) bind::throw_error_set();
      PyErr_Clear();
      continue;
    }
    return Ref::steal(v);
  }
  return Ref();
}

std::optional<BufferView> BufferView::of(PyObject* obj) {
  if (!PyObject_CheckBuffer(obj)) return std::nullopt;
  auto* view = new Py_buffer{};
  if (PyObject_GetBuffer(obj, view, PyBUF_FORMAT | PyBUF_ND) != 0) {
    delete view;
    bind::discard_error();
    return std::nullopt;
  }
  BufferView b;
  b.view_ = view;
  // Read in place only 1-D C-contiguous native doubles that can be read
  // where they stand (a misaligned or strided view is copied out instead).
  // With PyBUF_ND and without PyBUF_STRIDES an exporter hands out only
  // C-contiguous memory, or refuses.
  const bool usable = view->ndim == 1 && view->itemsize == 8 && is_native_f64_format(view->format) && view->len >= 0 &&
                      view->len % 8 == 0 && (view->len == 0 || view->buf) && PyBuffer_IsContiguous(view, 'C') == 1 &&
                      reinterpret_cast<std::uintptr_t>(view->buf) % alignof(double) == 0;
  if (!usable) return std::nullopt;
  b.data_ = static_cast<const double*>(view->buf);
  b.size_ = static_cast<std::size_t>(view->len / 8);
  return b;
}

BufferView& BufferView::operator=(BufferView&& o) noexcept {
  if (this != &o) {
    release();
    view_ = std::exchange(o.view_, nullptr);
    data_ = o.data_;
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void BufferView::release() noexcept {
  if (view_) {
    PyBuffer_Release(view_);
    delete view_;
  }
  view_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

std::span<const double> Column::values() const noexcept {
  if (const auto* b = std::get_if<BufferView>(&v_)) return std::span<const double>(b->data(), b->size());
  const auto& v = std::get<std::vector<double>>(v_);
  return std::span<const double>(v.data(), v.size());
}

Column Column::of(PyObject* obj, std::string_view name) {
  if (auto b = BufferView::of(obj)) return Column(std::move(*b));
  // Before to_numpy, which reads a null as NaN.
  refuse_missing(obj, name);
  refuse_complex(obj, name);
  for (const char* method : {"to_numpy", "__array__"}) {
    Ref arr = call_quietly(obj, method);
    if (!arr) continue;
    if (auto b = BufferView::of(arr.get())) return Column(std::move(*b));
    refuse_complex(arr.get(), name);
  }
  PyObject* it = PyObject_GetIter(obj);
  if (!it) {
    bind::discard_error();
    not_a_sequence(name);
  }
  Ref iter = Ref::steal(it);
  std::vector<double> values;
  values.reserve(honest_reserve(obj));
  std::size_t read = 0;
  while (PyObject* raw = PyIter_Next(iter.get())) {
    Ref item = Ref::steal(raw);
    if (!PyFloat_CheckExact(item.get()) && PyComplex_Check(item.get())) [[unlikely]]
      complex_value(name, read, item.get());
    double x = PyFloat_AsDouble(item.get());
    if (x == -1.0 && PyErr_Occurred()) {
      bind::discard_error();
      if (is_missing_marker(item.get())) missing_value(name, read, item.get());
      not_a_sequence(name);
    }
    values.push_back(x);
    // A long iteration lets the interpreter run its signal handlers.
    if (++read % kSignalEvery == 0 && PyErr_CheckSignals() != 0) bind::throw_error_set();
  }
  if (PyErr_Occurred()) bind::throw_error_set();
  return Column(std::move(values));
}

market::Candle CandleColumns::candle_at(std::size_t i) const {
  const auto at = [i](const Column& c) {
    std::span<const double> v = c.values();
    if (i >= v.size()) stop(fmt::format("index out of bounds: the len is {} but the index is {}", v.size(), i));
    return v[i];
  };
  const double c = at(close);
  market::Candle k;
  k.open = open ? at(*open) : c;
  k.high = high ? at(*high) : c;
  k.low = low ? at(*low) : c;
  k.close = c;
  k.volume = volume ? at(*volume) : 0.0;
  return k;
}

namespace {

// Whether every value is a finite positive number (NaN fails both tests),
// without a branch per value (two values a step where SSE2 is at hand).
bool all_positive_finite(std::span<const double> v) noexcept {
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::size_t i = 0;
  bool ok = true;
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd(), top = _mm_set1_pd(inf);
  __m128d all = _mm_castsi128_pd(_mm_set1_epi64x(-1));
  for (; i + 2 <= v.size(); i += 2) {
    const __m128d x = _mm_loadu_pd(v.data() + i);
    all = _mm_and_pd(all, _mm_and_pd(_mm_cmpgt_pd(x, zero), _mm_cmplt_pd(x, top)));
  }
  ok = _mm_movemask_pd(all) == 3;
#endif
  for (; i < v.size(); ++i) ok &= (v[i] > 0.0) & (v[i] < inf);
  return ok;
}

}  // namespace

bool CandleColumns::all_priced() const noexcept {
  // An absent open, high or low reads the close, tested once.
  const std::size_t r = rows();
  for (const std::optional<Column>* c : {&open, &high, &low}) {
    if (!*c) continue;
    const std::span<const double> v = (*c)->values();
    if (v.size() < r || !all_positive_finite(v.first(r))) return false;
  }
  return all_positive_finite(close.values());
}

bool CandleColumns::all_in_range() const noexcept {
  const std::optional<runtime::CandleColumnSpan> cols = column_span();
  if (!cols) return false;
  const double *o = cols->open, *h = cols->high, *l = cols->low, *c = cols->close;
  std::size_t i = 0;
  bool ok = true;
#if defined(__SSE2__)
  // Two rows a step, without a branch per row.
  __m128d all = _mm_castsi128_pd(_mm_set1_epi64x(-1));
  for (; i + 2 <= cols->rows; i += 2) {
    const __m128d vo = _mm_loadu_pd(o + i), vh = _mm_loadu_pd(h + i), vl = _mm_loadu_pd(l + i),
                  vc = _mm_loadu_pd(c + i);
    all = _mm_and_pd(all, _mm_and_pd(_mm_and_pd(_mm_cmple_pd(vl, vo), _mm_cmple_pd(vo, vh)),
                                     _mm_and_pd(_mm_cmple_pd(vl, vc), _mm_cmple_pd(vc, vh))));
  }
  ok = _mm_movemask_pd(all) == 3;
#endif
  for (; i < cols->rows; ++i) ok &= (l[i] <= o[i]) & (o[i] <= h[i]) & (l[i] <= c[i]) & (c[i] <= h[i]);
  return ok;
}

std::optional<runtime::CandleColumnSpan> CandleColumns::column_span() const noexcept {
  const std::size_t r = rows();
  const std::span<const double> c = close.values();
  const std::span<const double> o = open ? open->values() : c;
  const std::span<const double> h = high ? high->values() : c;
  const std::span<const double> l = low ? low->values() : c;
  const std::span<const double> v = volume ? volume->values() : std::span<const double>();
  if (o.size() < r || h.size() < r || l.size() < r || (volume && v.size() < r)) return std::nullopt;
  return runtime::CandleColumnSpan{o.data(), h.data(), l.data(), c.data(), volume ? v.data() : nullptr, r};
}

CandleColumns frame_columns(PyObject* obj) {
  std::optional<Column> close = fetch_column(obj, "close");
  if (!close) bind::raise_value_error("a DataFrame/dict passed to feed() must have a 'close' column");
  CandleColumns cols{std::move(*close), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  cols.open = fetch_column(obj, "open");
  cols.high = fetch_column(obj, "high");
  cols.low = fetch_column(obj, "low");
  cols.volume = fetch_column(obj, "volume");
  return cols;
}

bool is_frame_or_dict(PyObject* obj) { return has_columns_attribute(obj) || PyDict_Check(obj); }

CandleColumns columns_from_frame(PyObject* obj) {
  refuse_lazy_frame(obj);
  if (!is_frame_or_dict(obj))
    bind::raise_type_error(
        "this indicator consumes candles: pass a DataFrame or dict with OHLCV columns. To compute over a bare "
        "numeric series, root the indicator at identity().");
  CandleColumns cols = frame_columns(obj);
  const std::size_t rows = cols.rows();
  const std::pair<const char*, const std::optional<Column>*> optional[] = {{"open", &cols.open},
                                                                           {"high", &cols.high},
                                                                           {"low", &cols.low},
                                                                           {"volume", &cols.volume}};
  for (const auto& [name, col] : optional) {
    if (*col && (*col)->size() != rows)
      bind::raise_value_error(fmt::format("'{}' has length {} but 'close' has length {}", name, (*col)->size(), rows));
  }
  return cols;
}

Column reals_from_series(PyObject* obj) {
  refuse_lazy_frame(obj);
  if (is_frame_or_dict(obj))
    bind::raise_type_error(
        "an identity-rooted indicator consumes a 1-D numeric series (list, NumPy array, or pandas/polars Series), "
        "not a DataFrame or dict.");
  return Column::of(obj, "input");
}

}  // namespace kavora::py::convert
