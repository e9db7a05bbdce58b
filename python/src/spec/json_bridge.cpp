#include "spec/json_bridge.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "bind/convert.hpp"
#include "bind/error.hpp"
#include "classes/selector.hpp"
#include "spec/metrics/document.hpp"

namespace kavora::py::spec {

using bind::Ref;

namespace bridge_detail {

// The interpreter's recursion limit guards the depth; this bound holds when
// a program raises that limit beyond what the C stack can carry.
constexpr int kMaxDepth = 4096;

class Depth {
 public:
  explicit Depth(int& depth) : depth_(depth) {
    if (depth_ >= kMaxDepth) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while converting to JSON");
      bind::throw_error_set();
    }
    if (Py_EnterRecursiveCall(" while converting to JSON")) bind::throw_error_set();
    ++depth_;
  }
  ~Depth() {
    --depth_;
    Py_LeaveRecursiveCall();
  }
  Depth(const Depth&) = delete;
  Depth& operator=(const Depth&) = delete;

 private:
  int& depth_;
};

Json to_json(PyObject* obj, int& depth);

// The items of a list (copied: converting one may run code that changes it),
// a tuple or any other iterable, converted in order.
Json array_of(PyObject* iterable, int& depth) {
  Ref it = bind::check(PyObject_GetIter(iterable));
  Json out = Json::array();
  while (PyObject* raw = PyIter_Next(it.get())) {
    const Ref item = Ref::steal(raw);
    Depth guard(depth);
    out.push_back(to_json(item.get(), depth));
  }
  if (PyErr_Occurred()) bind::throw_error_set();
  return out;
}

Json to_json(PyObject* obj, int& depth) {
  if (obj == Py_None) return Json(nullptr);
  if (classes::is_python_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) bind::throw_error_set();
    return Json(truth != 0);
  }
  if (PyLong_Check(obj) || PyIndex_Check(obj)) {
    if (PyObject* index = PyNumber_Index(obj)) {
      const Ref i = Ref::steal(index);
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
      if (v == -1 && PyErr_Occurred()) {
        bind::discard_error();
      } else if (overflow == 0) {
        return v < 0 ? Json(static_cast<std::int64_t>(v)) : Json(static_cast<std::uint64_t>(v));
      }
    } else {
      bind::discard_error();
    }
  }
  {
    const double x = PyFloat_AsDouble(obj);
    if (x == -1.0 && PyErr_Occurred()) {
      bind::discard_error();
    } else {
      return std::isfinite(x) ? Json(x) : Json(nullptr);
    }
  }
  std::string_view text;
  if (bind::str_view(obj, text)) return Json(std::string(text));
  if (PyDict_Check(obj)) {
    const Ref items = bind::check(PyDict_Items(obj));
    Json out = Json::object();
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      std::string_view key;
      if (!bind::str_view(PyTuple_GET_ITEM(pair, 0), key))
        bind::raise_type_error("dict keys must be strings when converting to JSON");
      std::string k(key);
      Depth guard(depth);
      out[std::move(k)] = to_json(PyTuple_GET_ITEM(pair, 1), depth);
    }
    return out;
  }
  if (PyList_Check(obj)) {
    const Ref copy = bind::check(PyList_AsTuple(obj));
    return array_of(copy.get(), depth);
  }
  if (PyTuple_Check(obj)) return array_of(obj, depth);
  if (PyObject* it = PyObject_GetIter(obj)) {
    Py_DECREF(it);
    return array_of(obj, depth);
  }
  bind::discard_error();
  const Ref type_name = bind::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!bind::str_view(type_name.get(), text)) text = Py_TYPE(obj)->tp_name;
  bind::raise_type_error(fmt::format("cannot convert Python value to JSON: {}", text));
}

Ref to_py(const Json& j, int& depth) {
  switch (j.type()) {
    case Json::value_t::null: return bind::none();
    case Json::value_t::boolean: return bind::py_bool(j.get<bool>());
    case Json::value_t::number_integer: return bind::py_int(j.get<std::int64_t>());
    case Json::value_t::number_unsigned: return bind::py_uint(j.get<std::uint64_t>());
    case Json::value_t::number_float: return bind::py_float(j.get<double>());
    case Json::value_t::string: return bind::py_str(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      Ref out = bind::new_list(static_cast<Py_ssize_t>(j.size()));
      for (std::size_t i = 0; i < j.size(); ++i) {
        Depth guard(depth);
        bind::list_set(out.get(), static_cast<Py_ssize_t>(i), to_py(j[i], depth));
      }
      return out;
    }
    case Json::value_t::object: {
      Ref out = bind::check(PyDict_New());
      for (const auto& [k, v] : j.items()) {
        Depth guard(depth);
        const Ref value = to_py(v, depth);
        bind::check_status(PyDict_SetItem(out.get(), bind::py_str(k).get(), value.get()));
      }
      return out;
    }
    default: return bind::none();
  }
}

}  // namespace bridge_detail

Json py_to_json(PyObject* obj) {
  int depth = 0;
  return bridge_detail::to_json(obj, depth);
}

Ref json_to_py(const Json& j) {
  int depth = 0;
  return bridge_detail::to_py(j, depth);
}

Ref metrics_to_py(const kavora::spec::Metrics& m) {
  Json doc;
  try {
    doc = kavora::spec::to_json(m);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    bind::raise_value_error(fmt::format("serializing metrics: {}", e.what()));
  }
  return json_to_py(doc);
}

}  // namespace kavora::py::spec
