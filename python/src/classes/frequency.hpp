#pragma once
// The Python class Frequency: a bar cadence.
#include "bind/box.hpp"
#include "market/frequency.hpp"

namespace kavora::py::classes {

PyTypeObject* frequency_type();
inline bool is_frequency(PyObject* o) { return bind::is_instance(o, frequency_type()); }
inline const market::Frequency& frequency_value(PyObject* o) { return bind::value_of<market::Frequency>(o); }
bind::Ref wrap_frequency(const market::Frequency& f);

// SipHash-1-3 (key 0, 0) of the unit index (8 bytes LE) and the count (4 bytes LE).
Py_hash_t frequency_hash(const market::Frequency& f) noexcept;

// A 64-bit digest as a Python hash: read as signed, -1 (the error value) as -2.
inline Py_hash_t python_hash(std::uint64_t digest) noexcept {
  auto h = static_cast<Py_hash_t>(static_cast<std::int64_t>(digest));
  return h == -1 ? -2 : h;
}

}  // namespace kavora::py::classes
