#pragma once
// Basket selection rules on the Python side: the tree a `Selection` object
// holds (everything, top_bottom, threshold, quantile, each narrowing an
// inner rule), its build into the engine's rules, the class and the four
// module functions that make trees.
#include <cstdint>
#include <memory>

#include "bind/box.hpp"
#include "strategies/selection.hpp"

namespace kavora::py::strategy {

class BasketSelection {
 public:
  enum class Kind : std::uint8_t { Everything = 0, TopBottom = 1, Threshold = 2, Quantile = 3 };

  BasketSelection() = default;  // the everything leaf
  static BasketSelection top_bottom(std::uint64_t longs, std::uint64_t shorts, BasketSelection of);
  static BasketSelection threshold(double long_min, double short_max, BasketSelection of);
  static BasketSelection quantile(double long_q, double short_q, BasketSelection of);

  // Copies are deep: no two trees share a node.
  BasketSelection(const BasketSelection& o);
  BasketSelection& operator=(const BasketSelection& o);
  BasketSelection(BasketSelection&&) noexcept = default;
  BasketSelection& operator=(BasketSelection&&) noexcept = default;

  Kind kind() const noexcept { return kind_; }
  // Nodes from this one down to the leaf.
  std::uint64_t depth() const noexcept { return depth_; }
  // The engine rule, built bottom-up; never fails.
  strategies::DynSelection build() const;

 private:
  static BasketSelection node(Kind kind, std::uint64_t longs, std::uint64_t shorts, double first, double second,
                              BasketSelection of);

  Kind kind_ = Kind::Everything;
  std::uint64_t longs_ = 0, shorts_ = 0;
  double first_ = 0.0, second_ = 0.0;
  std::uint64_t depth_ = 1;
  std::unique_ptr<BasketSelection> inner_;
};

PyTypeObject* selection_type();
// The tree of a Selection argument (copied), or the everything leaf for an
// absent / None `of`; TypeError naming `name` for anything else.
BasketSelection selection_arg(PyObject* obj, const char* name);
BasketSelection optional_selection_arg(PyObject* obj, const char* name);

// The trees of top_bottom / threshold / quantile from (first, second, of),
// converted in that order; shared by the module functions and the basket's
// convenience methods.
BasketSelection top_bottom_from(PyObject* longs, PyObject* shorts, PyObject* of);
BasketSelection threshold_from(PyObject* long_min, PyObject* short_max, PyObject* of);
BasketSelection quantile_from(PyObject* long_q, PyObject* short_q, PyObject* of);

extern PyMethodDef everything_def;
extern PyMethodDef top_bottom_def;
extern PyMethodDef threshold_def;
extern PyMethodDef quantile_def;

}  // namespace kavora::py::strategy
