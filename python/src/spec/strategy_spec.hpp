#pragma once
// The Python class StrategySpec: one loaded strategy document of any kind,
// never changed after load_spec made it, and load_spec itself. The run
// methods read the document through spec_document under a shared borrow of
// spec_borrow.
#include <string>
#include <vector>

#include "bind/box.hpp"
#include "spec/shape/shape.hpp"

namespace kavora::py::spec {

struct SpecHolder {
  kavora::spec::StrategySpec doc;
  std::vector<std::string> reads;  // explicit picks, sorted, each once
};

PyTypeObject* strategy_spec_type();
inline bool is_strategy_spec(PyObject* o) { return bind::is_instance(o, strategy_spec_type()); }
inline const kavora::spec::StrategySpec& spec_document(PyObject* o) { return bind::value_of<SpecHolder>(o).doc; }
inline bind::BorrowFlag& spec_borrow(PyObject* o) { return bind::box_of<SpecHolder>(o)->borrow; }

extern PyMethodDef load_spec_def;

}  // namespace kavora::py::spec
