#pragma once
// One Python sample converted for a chain fed I, as the `update` methods of
// the indicator classes read it: a candle root takes an Atom or a Candle and
// feeds its candle; an atom root an Atom or a Candle (lifted to an atom); an
// identity root anything the float conversion accepts; a snapshot root a
// Snapshot or a dict of keys to Atom / Candle. The sample is converted
// completely before the chain is touched.
#include <utility>

#include "classes/atom.hpp"
#include "classes/candle.hpp"

#include "classes/extract_atom.hpp"
#include "convert/extract_real.hpp"
#include "classes/snapshots.hpp"
#include "market/atom.hpp"
#include "snapshot/snapshot.hpp"

namespace kavora::py::classes {

// Calls f(const I&) with the converted sample and returns true; returns false
// without calling f for a candle root given an atom that carries no candle.
template <class I, class F>
bool with_sample(PyObject* sample, F&& f) {
  if constexpr (std::is_same_v<I, market::Candle>) {
    // The candle of extract_atom's atom, read without building the atom.
    if (is_candle(sample)) {
      f(candle_value(sample));
      return true;
    }
    if (is_atom(sample)) {
      const auto& candle = atom_value(sample).candle;
      if (!candle) return false;
      f(*candle);
      return true;
    }
    (void)classes::extract_atom(sample);  // raises the candle TypeError
    return false;
  } else if constexpr (std::is_same_v<I, market::Atom>) {
    f(classes::extract_atom(sample));
  } else if constexpr (std::is_same_v<I, double>) {
    // A float is read in place; anything else through the float protocol.
    if (PyFloat_CheckExact(sample)) {
      f(PyFloat_AS_DOUBLE(sample));
    } else {
      f(convert::extract_real(sample));
    }
  } else {
    static_assert(std::is_same_v<I, snapshot::Snapshot>);
    f(classes::extract_snapshot(sample));
  }
  return true;
}

}  // namespace kavora::py::classes
