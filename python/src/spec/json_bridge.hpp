#pragma once
// Python objects to and from the engine's JSON values, and the metrics
// document as nested dicts.
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bind/ref.hpp"
#include "util/json.hpp"

namespace kavora::spec {
struct Metrics;
struct WindowMetrics;
}  // namespace kavora::spec

namespace kavora::py::spec {

// None, bool, ints that fit 64 bits, floats (non-finite as null), str,
// dict (str keys), list, tuple and any other iterable; TypeError for the
// rest. Nesting is bounded by the interpreter's recursion limit
// (RecursionError), so a container that holds itself ends in an error.
Json py_to_json(PyObject* obj);
// dicts come back in the object's ascending key order.
bind::Ref json_to_py(const Json& j);
bind::Ref metrics_to_py(const kavora::spec::Metrics& m);

// The dicts of many window entries ({end_bar, metrics, start_bar}, the
// metrics document of the window in it), built straight from the values:
// the same dicts as the JSON form converted, without that form, and with one
// str object per key shared by every entry made through one converter. A
// window carries no Monte Carlo section.
class WindowDicts {
 public:
  bind::Ref operator()(const kavora::spec::WindowMetrics& w);
  // The str of a key (borrowed from the converter).
  PyObject* key(std::string_view name);
  // The strs of a field table's names, made on the first call for `table`.
  const std::vector<bind::Ref>& table_keys(const void* table, std::span<const std::string_view> names);

 private:
  // Keys are the names of the field tables and literals: static storage.
  std::unordered_map<std::string_view, bind::Ref> keys_;
  std::vector<std::pair<const void*, std::vector<bind::Ref>>> tables_;
};

}  // namespace kavora::py::spec
