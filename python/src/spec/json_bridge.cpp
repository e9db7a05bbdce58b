/*
 * Carries values between Python objects, the engine's JSON values and the metrics structs. Python
 * input is walked recursively, with one depth counter shared by the whole walk. Metrics reach
 * Python by two routes: through a JSON tree for a single document, or straight from the structs
 * through `WindowDicts` when there are many windows. Both routes must give the same dicts, so the
 * direct one repeats the JSON form's key order, its null for non-finite numbers and its omission
 * of absent values.
 */
#include "spec/json_bridge.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>
#include <variant>
#include <string>

#include <fmt/format.h>

#include "bind/convert.hpp"
#include "bind/error.hpp"
#include "bind/recursion.hpp"
#include "convert/json_value.hpp"
#include "classes/selector.hpp"
#include "spec/metrics/document.hpp"
#include "spec/metrics/fields.hpp"
#include "spec/metrics/windows.hpp"

namespace kavora::py::spec {

using bind::Ref;

namespace bridge_detail {

constexpr const char* kWhere = " while converting to JSON";
using Depth = bind::RecursionGuard;

// Declared ahead because `array_of` and `to_json` call each other.
Json to_json(PyObject* obj, int& depth);

// The items of a list (copied: converting one may run code that changes it),
// a tuple or any other iterable, converted in order.
Json array_of(PyObject* iterable, int& depth) {
  Ref it = bind::check(PyObject_GetIter(iterable));
  Json out = Json::array();
  while (PyObject* raw = PyIter_Next(it.get())) {
    const Ref item = Ref::steal(raw);
    Depth guard(depth, kWhere);
    out.push_back(to_json(item.get(), depth));
  }
  // `PyIter_Next` returns null both at the end and on failure; only the pending error tells them
  // apart. Without this check an iterator that raises halfway would pass as a shorter array.
  if (PyErr_Occurred()) bind::throw_error_set();
  return out;
}

// Tries the kinds in a fixed order, and the order matters: bool comes before int because it is a
// subclass of int, and str before the iterables because a str yields strs and would recurse
// without end. A numeric attempt that fails drops its Python error and falls through to the next
// kind.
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
      // -1 is also a valid result, so the error flag decides. An int outside long long sets
      // `overflow` instead and falls through to the float step: -2**70 becomes a double, while
      // 10**400 is too large for that too and ends in the TypeError below.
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
      // JSON has no NaN or infinity, so both become null.
      return std::isfinite(x) ? Json(x) : Json(nullptr);
    }
  }
  std::string_view text;
  if (bind::str_view(obj, text)) return Json(std::string(text));
  if (PyDict_Check(obj)) {
    // `PyDict_Items` makes a new list that holds the keys and values, so code run while a value is
    // converted may change the dict without disturbing this loop.
    const Ref items = bind::check(PyDict_Items(obj));
    Json out = Json::object();
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      std::string_view key;
      if (!bind::str_view(PyTuple_GET_ITEM(pair, 0), key))
        bind::raise_type_error("dict keys must be strings when converting to JSON");
      std::string k(key);
      Depth guard(depth, kWhere);
      out[std::move(k)] = to_json(PyTuple_GET_ITEM(pair, 1), depth);
    }
    return out;
  }
  if (PyList_Check(obj)) {
    const Ref copy = bind::check(PyList_AsTuple(obj));
    return array_of(copy.get(), depth);
  }
  if (PyTuple_Check(obj)) return array_of(obj, depth);
  // Only a probe for iterability, dropped unread. An iterator returns itself here, so `array_of`
  // still finds all its items.
  if (PyObject* it = PyObject_GetIter(obj)) {
    Py_DECREF(it);
    return array_of(obj, depth);
  }
  bind::discard_error();
  // `text` may point into `type_name`, which therefore has to live until the message is formatted.
  const Ref type_name = bind::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!bind::str_view(type_name.get(), text)) text = Py_TYPE(obj)->tp_name;
  bind::raise_type_error(fmt::format("cannot convert Python value to JSON: {}", text));
}

}  // namespace bridge_detail

Json py_to_json(PyObject* obj) {
  int depth = 0;
  return bridge_detail::to_json(obj, depth);
}

Ref json_to_py(const Json& j) { return convert::py_from_json(j); }

// A failure while the JSON form is made becomes a ValueError, except for lack of memory, which
// passes unchanged. The conversion to dicts stands outside the try, so its errors keep their own
// kind.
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

namespace bridge_detail {

// The rows of a field table in ascending byte order of their names, the
// order of the keys of the JSON form.
template <class Table>
std::array<std::size_t, std::tuple_size_v<Table>> sorted_rows(const Table& table) {
  // Sorts row numbers, not rows, leaving the table as it is: names c, a, b give 1, 2, 0.
  std::array<std::size_t, std::tuple_size_v<Table>> rows;
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  std::sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return table[a].name < table[b].name; });
  return rows;
}
// The names of a field table in that order.
template <class Table>
std::array<std::string_view, std::tuple_size_v<Table>> sorted_names(const Table& table) {
  std::array<std::string_view, std::tuple_size_v<Table>> names;
  const auto rows = sorted_rows(table);
  for (std::size_t i = 0; i < rows.size(); ++i) names[i] = table[rows[i]].name;
  return names;
}

// `PyDict_SetItem` takes its own references, so callers can pass temporaries as values.
void dict_set(PyObject* dict, PyObject* key, const Ref& value) {
  bind::check_status(PyDict_SetItem(dict, key, value.get()));
}

// Builds one section's dict by reading each field through its member pointer. An empty optional
// leaves its key out, while a present but non-finite number is kept as None. The cached order
// belongs to the instantiation, not to the table argument, so a pair of `S` and `N` must go with
// one table only.
template <class S, std::size_t N>
Ref section(WindowDicts& keys, const S& s, const std::array<kavora::spec::fields::Field<S>, N>& table) {
  static const auto rows = sorted_rows(table);
  static const auto names = sorted_names(table);
  const std::vector<Ref>& row_keys = keys.table_keys(&table, names);
  Ref out = bind::check(PyDict_New());
  for (std::size_t r = 0; r < N; ++r) {
    const std::size_t i = rows[r];
    std::visit(
        [&](auto member) {
          const auto& v = s.*member;
          using V = std::decay_t<decltype(v)>;
          PyObject* k = row_keys[r].get();
          if constexpr (std::is_same_v<V, double>) {
            dict_set(out.get(), k, std::isfinite(v) ? bind::py_float(v) : bind::none());
          } else if constexpr (std::is_same_v<V, kavora::spec::Count>) {
            dict_set(out.get(), k, bind::py_uint(v));
          } else if constexpr (std::is_same_v<V, kavora::spec::OptReal>) {
            if (v) dict_set(out.get(), k, std::isfinite(*v) ? bind::py_float(*v) : bind::none());
          } else if constexpr (std::is_same_v<V, std::optional<kavora::spec::Count>>) {
            if (v) dict_set(out.get(), k, bind::py_uint(*v));
          } else {
            if (v) dict_set(out.get(), k, bind::py_str(*v));
          }
        },
        table[i].member);
  }
  return out;
}

}  // namespace bridge_detail

PyObject* WindowDicts::key(std::string_view name) {
  auto it = keys_.find(name);
  if (it == keys_.end()) it = keys_.emplace(name, bind::py_str(name)).first;
  return it->second.get();
}

// Tables are told apart by address, and `names` is read only on the first call for each. A later
// call that adds a table may move the vector's elements, so the returned reference should not be
// held across one; `section` fetches it anew each time.
const std::vector<Ref>& WindowDicts::table_keys(const void* table, std::span<const std::string_view> names) {
  for (const auto& [t, made] : tables_)
    if (t == table) return made;
  std::vector<Ref> made;
  made.reserve(names.size());
  // Goes through `key`, so a name that occurs in several tables is still one str.
  for (std::string_view n : names) made.push_back(Ref::borrow(key(n)));
  tables_.emplace_back(table, std::move(made));
  return tables_.back().second;
}

Ref WindowDicts::operator()(const kavora::spec::WindowMetrics& w) {
  namespace f = kavora::spec::fields;
  const kavora::spec::Metrics& m = w.metrics;
  // The sections in byte order of their keys.
  Ref metrics = bind::check(PyDict_New());
  // A window without costs gets no `costs` key at all, rather than None.
  if (m.costs) bridge_detail::dict_set(metrics.get(), key("costs"), bridge_detail::section(*this, *m.costs, f::kCosts));
  bridge_detail::dict_set(metrics.get(), key("drawdown"), bridge_detail::section(*this, m.drawdown, f::kDrawdown));
  bridge_detail::dict_set(metrics.get(), key("returns"), bridge_detail::section(*this, m.returns, f::kReturns));
  bridge_detail::dict_set(metrics.get(), key("risk_adjusted"),
                          bridge_detail::section(*this, m.risk_adjusted, f::kRiskAdjusted));
  bridge_detail::dict_set(metrics.get(), key("run"), bridge_detail::section(*this, m.run, f::kRun));
  bridge_detail::dict_set(metrics.get(), key("trades"), bridge_detail::section(*this, m.trades, f::kTrades));
  Ref out = bind::check(PyDict_New());
  bridge_detail::dict_set(out.get(), key("end_bar"), bind::py_uint(w.end_bar));
  bridge_detail::dict_set(out.get(), key("metrics"), metrics);
  bridge_detail::dict_set(out.get(), key("start_bar"), bind::py_uint(w.start_bar));
  // Neither dict can be part of a cycle: they hold numbers, strs and dicts of
  // those. Untracked (as the interpreter untracks a dict of numbers), the
  // millions of a long rolling list cost the collector nothing; a container
  // a caller puts in later tracks the dict again.
  PyObject_GC_UnTrack(metrics.get());
  PyObject_GC_UnTrack(out.get());
  return out;
}

}  // namespace kavora::py::spec
