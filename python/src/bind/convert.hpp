#pragma once
// Conversions of Python arguments into C++ values. A failure raises the
// conversion's own exception with the note "while processing 'name'".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bind/ref.hpp"

namespace kavora::py::bind {

// The interpreter's float conversion (float, int, anything with __float__ or __index__).
double to_f64(PyObject* obj, const char* name);
// The interpreter's integer conversion to signed / unsigned 64 bits (int or
// __index__; a float is refused).
std::int64_t to_i64(PyObject* obj, const char* name);
std::uint64_t to_u64(PyObject* obj, const char* name);
// A str as UTF-8; the view lives as long as the object.
std::string_view to_str(PyObject* obj, const char* name);
// A Python bool, or NumPy's boolean scalar.
bool to_bool(PyObject* obj, const char* name);
// A sequence (not a str) as its items, in order.
std::vector<Ref> to_list(PyObject* obj, const char* name);
// A sequence (not a str) of str.
std::vector<std::string> to_str_list(PyObject* obj, const char* name);

// The UTF-8 text of a str without raising: false (error discarded) when the
// object is not a str or its text cannot be encoded.
bool str_view(PyObject* obj, std::string_view& out) noexcept;

// TypeError "'U' object is not an instance of 'T'" ("'None' is not an
// instance of 'T'" for None), noted with the argument.
[[noreturn]] void raise_wrong_type(PyObject* obj, const char* expected, const char* name);

}  // namespace kavora::py::bind
