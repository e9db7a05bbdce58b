/*
 * Prepares what a batch feed returns: it detects the container family of the input, and allocates
 * and fills NumPy arrays. The arrays are created through numpy's Python functions and written
 * through the buffer protocol, so no NumPy C header is needed. WritableF64 holds the buffer for as
 * long as the writing lasts.
 */
#include "convert/outputs.hpp"

#include <bit>
#include <cstdint>
#include <string_view>

#include "bind/convert.hpp"
#include "bind/error.hpp"

namespace kavora::py::convert {

using bind::Ref;

OutputKind OutputKind::detect(PyObject* input) {
  OutputKind kind;
  PyObject* m = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(input)), "__module__");
  if (!m) {
    bind::discard_error();
    return kind;
  }
  Ref module = Ref::steal(m);
  std::string_view text;
  if (!bind::str_view(module.get(), text)) return kind;
  std::string_view first = text.substr(0, text.find('.'));
  if (first == "pandas") {
    kind.family = Family::Pandas;
    kind.index = bind::getattr(input, "index");
  } else if (first == "polars") {
    kind.family = Family::Polars;
  }
  return kind;
}

Ref empty_f64_array(std::size_t n) {
  Ref numpy = bind::import("numpy");
  Ref empty = bind::getattr(numpy.get(), "empty");
  Ref dtype = bind::getattr(numpy.get(), "float64");
  Ref args = bind::tuple_of({bind::py_uint(n)});
  Ref kwargs = bind::check(PyDict_New());
  bind::check_status(PyDict_SetItemString(kwargs.get(), "dtype", dtype.get()));
  return bind::check(PyObject_Call(empty.get(), args.get(), kwargs.get()));
}

WritableF64::WritableF64(PyObject* array) {
  // PyBUF_ND without strides makes a non-contiguous array refuse, so data() can be indexed
  // straight through. Writability is not requested, which leaves a read-only array to the test
  // below.
  if (PyObject_GetBuffer(array, &view_, PyBUF_FORMAT | PyBUF_ND) != 0) bind::throw_error_set();
  if (view_.readonly) {
    // The destructor does not run when a constructor throws, so the buffer must be released here.
    PyBuffer_Release(&view_);
    bind::raise_type_error("numpy array is not writable");
  }
}

Ref ndarray_from_values(std::span<const std::optional<double>> values) {
  Ref array = empty_f64_array(values.size());
  WritableF64 out(array.get());
  const double nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000000ULL});
  const std::size_t n = values.size() < out.size() ? values.size() : out.size();
  double* p = out.data();
  for (std::size_t i = 0; i < n; ++i) p[i] = values[i] ? *values[i] : nan;
  return array;
}

void candles_as_atoms(std::span<const market::Candle> chunk, std::vector<market::Atom>& atoms) {
  atoms.clear();
  for (const auto& c : chunk) atoms.push_back(market::Atom::of_candle(c));
}

Ref values_to_dict(std::span<const std::string> names, std::span<const double> values) {
  Ref dict = bind::check(PyDict_New());
  const std::size_t n = names.size() < values.size() ? names.size() : values.size();
  for (std::size_t i = 0; i < n; ++i) {
    Ref key = bind::py_str(names[i]);
    Ref v = bind::py_float(values[i]);
    // When a name occurs twice, the later value replaces the earlier one.
    bind::check_status(PyDict_SetItem(dict.get(), key.get(), v.get()));
  }
  return dict;
}

}  // namespace kavora::py::convert
