/*
 * Converts Python data to Json and back by recursion over the containers. from_py picks a branch
 * by type and carries the depth as an argument, so that it can stop at kMaxDepth. json_to_py_at
 * switches on the Json type, passes one shared depth counter to a RecursionGuard and reuses key
 * strings through a KeyCache. Both public functions start a fresh conversion and keep no state
 * between calls.
 */
#include "convert/json_value.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "bind/convert.hpp"
#include "bind/error.hpp"
#include "bind/recursion.hpp"

namespace kavora::py::convert {

namespace {

constexpr int kMaxDepth = 256;

std::string type_name_of(PyObject* obj) {
  std::string out;
  if (!bind::type_name(obj, out)) out = "object";
  return out;
}

Json from_py(PyObject* obj, int depth, bool keep_non_finite) {
  // The outermost value has depth 0, so a value inside 256 containers still converts and one
  // inside 257 is refused. A list that contains itself also ends here instead of recursing without
  // end.
  if (depth > kMaxDepth) bind::raise_value_error(fmt::format("values nest deeper than {} levels", kMaxDepth));
  if (obj == Py_None) return Json(nullptr);
  // bool is a subclass of int, so this test must precede PyLong_Check or True would become 1.
  if (PyBool_Check(obj)) return Json(obj == Py_True);
  if (PyLong_Check(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred()) bind::throw_error_set();
    if (overflow == 0) return Json(static_cast<std::int64_t>(v));
    // Above the int64 range the value is retried as unsigned: 2^63 is stored as a uint64, while
    // 2^64 does not fit and Python's own OverflowError is passed on. What remains for the raise
    // below are values less than -2^63.
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
      if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) bind::throw_error_set();
      return Json(static_cast<std::uint64_t>(u));
    }
    bind::raise(PyExc_OverflowError, "int too small to convert");
  }
  if (PyFloat_Check(obj)) {
    const double x = PyFloat_AS_DOUBLE(obj);
    return keep_non_finite || std::isfinite(x) ? Json(x) : Json(nullptr);
  }
  if (PyUnicode_Check(obj)) return Json(std::string(bind::to_str(obj, "value")));
  if (PyDict_Check(obj)) {
    Json out = Json::object();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      if (!PyUnicode_Check(key))
        bind::raise_type_error(fmt::format("dict keys must be str, got {}", type_name_of(key)));
      // Hold both across the recursion: a nested conversion may run code.
      const bind::Ref k = bind::Ref::borrow(key), v = bind::Ref::borrow(value);
      out[std::string(bind::to_str(k.get(), "key"))] = from_py(v.get(), depth + 1, keep_non_finite);
    }
    return out;
  }
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    Json out = Json::array();
    const bind::Ref seq = bind::check(PySequence_Fast(obj, "expected a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      // PySequence_Fast_GET_ITEM returns a borrowed reference; the Ref keeps the item alive while
      // it is being converted.
      const bind::Ref item = bind::Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
      out.push_back(from_py(item.get(), depth + 1, keep_non_finite));
    }
    return out;
  }
  bind::raise_type_error(fmt::format("cannot convert {} to JSON", type_name_of(obj)));
}

constexpr const char* kFromJson = " while converting from JSON";

// The key objects of one conversion, by text: a document of many alike
// objects (the windows of a metrics document) shares one str per key, whose
// hash is computed once.
using KeyCache = std::unordered_map<std::string_view, bind::Ref>;

bind::Ref json_to_py_at(const Json& j, int& depth, KeyCache& keys) {
  switch (j.type()) {
    case Json::value_t::null: return bind::none();
    case Json::value_t::boolean: return bind::py_bool(j.get<bool>());
    case Json::value_t::number_integer: return bind::py_int(j.get<std::int64_t>());
    case Json::value_t::number_unsigned: return bind::py_uint(j.get<std::uint64_t>());
    case Json::value_t::number_float: return bind::py_float(j.get<double>());
    case Json::value_t::string: return bind::py_str(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      bind::Ref out = bind::new_list(static_cast<Py_ssize_t>(j.size()));
      for (std::size_t i = 0; i < j.size(); ++i) {
        const bind::RecursionGuard guard(depth, kFromJson);
        bind::list_set(out.get(), static_cast<Py_ssize_t>(i), json_to_py_at(j[i], depth, keys));
      }
      return out;
    }
    case Json::value_t::object: {
      bind::Ref out = bind::check(PyDict_New());
      for (auto it = j.begin(); it != j.end(); ++it) {
        const bind::RecursionGuard guard(depth, kFromJson);
        const std::string& k = it.key();  // lives as long as `j`, which outlives the cache
        auto found = keys.find(k);
        // The map's key is a view of the text inside `j`, and its value owns the str; later
        // objects with the same key skip py_str.
        if (found == keys.end()) found = keys.emplace(k, bind::py_str(k)).first;
        bind::check_status(
            PyDict_SetItem(out.get(), found->second.get(), json_to_py_at(it.value(), depth, keys).get()));
      }
      return out;
    }
    // Binary and discarded Json values end here and come back as None.
    default: return bind::none();
  }
}

}  // namespace

bind::Ref py_from_json(const Json& j) {
  int depth = 0;
  KeyCache keys;
  return json_to_py_at(j, depth, keys);
}

Json json_from_py(PyObject* obj, bool keep_non_finite) { return from_py(obj, 0, keep_non_finite); }

}  // namespace kavora::py::convert
