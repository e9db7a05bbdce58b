#pragma once
// The Python class Indicator: one real-valued chain of the engine, driven
// sample by sample (`update`) or over a whole series (`feed`), combined with
// operators, comparisons and derived-chain methods into new objects.
//
// An object holds the bare-leaf hint and an AnySource, both fixed when it is
// made; every producer of Indicator objects ends with wrap_indicator. Methods
// that advance or reset the chain take the object's borrow flag exclusively,
// every other use (a query, an operand, a source) takes it shared.
#include <memory>
#include <optional>

#include "bind/box.hpp"
#include "bind/ref.hpp"
#include "carriers/any_source.hpp"
#include "carriers/bare_leaf.hpp"

namespace kavora::py::classes {

struct IndicatorData {
  carriers::BareLeaf hint;
  carriers::AnySource source;
  // The float `update` last returned, handed out again while the value
  // stays the same bit for bit (no new float for a repeated reading).
  bind::Ref last_result;
};

PyTypeObject* indicator_type();
inline bool is_indicator(PyObject* o) { return bind::is_instance(o, indicator_type()); }
inline IndicatorData& indicator_data(PyObject* o) { return bind::value_of<IndicatorData>(o); }
inline bind::BorrowFlag& indicator_borrow(PyObject* o) { return bind::box_of<IndicatorData>(o)->borrow; }

// A new Indicator object holding the source and the hint.
bind::Ref wrap_indicator(carriers::AnySource source, carriers::BareLeaf hint = {});

// The other operand of an Indicator operator: an Indicator (read under a
// shared borrow held by the operand) or a number (the float conversion).
// Anything else raises TypeError "expected a kavora Indicator or a number".
class Operand {
 public:
  static Operand of(PyObject* obj);
  // A copy of the operand's source (call inside a CopySession for a chain).
  carriers::AnySource copy() const;
  // The origin of the operand's source (of the number, for a constant).
  std::uint64_t origin() const;

 private:
  Operand() = default;
  std::optional<double> constant_;
  PyObject* indicator_ = nullptr;
  std::unique_ptr<bind::SharedBorrow> borrow_;
};

}  // namespace kavora::py::classes
