/*
 * Turns the Python arguments of a constructor into C++ values and source chains. Handles are
 * type-checked before they are borrowed, and the borrow lasts as long as the argument object, so a
 * chain read through it must be copied before a node takes it over. Counts and floats are
 * converted or replaced by a fallback, and a failed node check is raised as a Python error. The
 * chain helpers then move a copy to the root its node reads: candle chains are lifted onto atoms
 * and constants become leaves over atoms.
 */
#include "constructors/sources.hpp"

#include <cmath>
#include <string>

#include "bind/convert.hpp"
#include "bind/error.hpp"
#include "carriers/atom_over_candle.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/constant.hpp"

namespace kavora::py::constructors {

namespace {

PyObject* checked_indicator(PyObject* obj, const char* name) {
  if (!classes::is_indicator(obj)) bind::raise_wrong_type(obj, "Indicator", name);
  return obj;
}

PyObject* checked_signal(PyObject* obj, const char* name) {
  if (!classes::is_signal(obj)) bind::raise_wrong_type(obj, "Signal", name);
  return obj;
}

constexpr const char* kNeedsBars =
    "this indicator reads OHLC bars internally, so its source must be candle-rooted (e.g. close()), not identity- "
    "or snapshot-rooted";

}  // namespace

// obj_ is declared before borrow_, so the type check runs first and the borrow is asked only of an
// object already known to be an Indicator. Swapping the two members would break that.
IndicatorArg::IndicatorArg(PyObject* obj, const char* name)
    : obj_(checked_indicator(obj, name)),
      borrow_(bind::shared_borrow_of_argument(classes::indicator_borrow(obj_), name)) {}

SignalArg::SignalArg(PyObject* obj, const char* name)
    : obj_(checked_signal(obj, name)), borrow_(bind::shared_borrow_of_argument(classes::signal_borrow(obj_), name)) {}

// Returning early leaves obj_ null, which is what given() tests. obj_ is set last, after the type
// check and the borrow.
AtomSourceArg::AtomSourceArg(PyObject* obj, const char* name) {
  if (!obj || obj == Py_None) return;
  if (!classes::is_atom_source(obj)) bind::raise_wrong_type(obj, "AtomSource", name);
  bind::check_shared_borrow(classes::atom_source_borrow(obj), name);
  borrow_.emplace(classes::atom_source_borrow(obj));
  obj_ = obj;
}

carriers::AnyAtomSource AtomSourceArg::copy() const { return carriers::session_copy(classes::atom_source_data(obj_)); }

std::uint64_t count_arg(PyObject* obj, const char* name, std::uint64_t fallback) {
  return obj ? bind::to_u64(obj, name) : fallback;
}

std::uint64_t count_arg(PyObject* obj, const char* name) { return bind::to_u64(obj, name); }

double float_arg(PyObject* obj, const char* name, double fallback) { return obj ? bind::to_f64(obj, name) : fallback; }

double float_arg(PyObject* obj, const char* name) { return bind::to_f64(obj, name); }

void refuse(const Status& s) {
  if (!s) bind::raise_value_error(s.error());
}

runtime::Chain<Candle, Candle> candle_itself() { return runtime::erase(indicators::Identity<Candle>()); }

runtime::Chain<Atom, Candle> atom_candle() { return runtime::erase(indicators::CurrentBar<>()); }

RealChain<Atom> lift(RealChain<Candle> chain) {
  return runtime::erase(carriers::AtomOverCandle<double>(std::move(chain)));
}

AnySource copy_of(const IndicatorArg& src) { return carriers::session_copy(src.source()); }

carriers::Pair paired_copies(const IndicatorArg& lhs, const IndicatorArg& rhs) {
  // Works by its lifetime alone: it must be declared above both copies and outlive them.
  carriers::CopySession session;
  AnySource l = lhs.source();
  AnySource r = rhs.source();
  return carriers::pair(std::move(l), std::move(r));
}

RealChain<Atom> require_candle_source(AnySource src) {
  return std::visit(
      [](auto&& alt) -> RealChain<Atom> {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, double>) {
          return carriers::const_to_atom_source(alt);
        } else if constexpr (std::is_same_v<A, RealChain<Candle>>) {
          return lift(std::move(alt));
        } else if constexpr (std::is_same_v<A, RealChain<Atom>>) {
          return std::move(alt);
        } else {
          bind::raise_type_error(kNeedsBars);
        }
      },
      std::move(src.variant()));
}

RealChain<Atom> accumulate_inner(const char* name, const IndicatorArg& inner, double threshold) {
  // Infinity passes the comparison with zero, so it needs the isfinite test; NaN fails both.
  if (!(std::isfinite(threshold) && threshold > 0.0))
    bind::raise_value_error(std::string(name) + " threshold must be finite and greater than zero");
  return require_candle_source(copy_of(inner));
}

}  // namespace kavora::py::constructors
