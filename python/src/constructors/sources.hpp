#pragma once
// The argument helpers of the module-level constructors: handle arguments
// read under a shared borrow, count and float parameters, the refusal of a
// node check as a ValueError, and the ways a constructor turns its source
// into the chain its node is built over.
//
//   over_source        the source dispatch of a single-source node: a bare
//                      candle field becomes a fresh leaf of that field
//                      (candle root), the bare identity leaf a copy of the
//                      hint's leaf (identity root), any other chain a deep
//                      copy in its own root, a constant a Value leaf over
//                      atoms. The nodes these constructors build hold their
//                      source as a boxed chain, so the leaf is boxed too;
//   over_value_source  the source of a multi-output node that reads values:
//                      the hint is ignored, a candle chain is lifted onto
//                      atoms, a constant becomes a Value leaf over atoms;
//   require_candle_source
//                      the source of a node that reads whole bars: an
//                      atom-input chain, identity and snapshot roots refused;
//   accumulate_inner   the shared front of volume and dollar bars.
//
// Every copy of an argument's chain is made in a CopySession, so a copy of a
// shared-multi projection never drives the indicator of the original.
#include <cstdint>
#include <optional>
#include <utility>

#include "bind/box.hpp"
#include "carriers/any_source.hpp"
#include "carriers/bare_leaf.hpp"
#include "carriers/copy_session.hpp"
#include "carriers/str_source.hpp"
#include "classes/indicator.hpp"
#include "classes/signal.hpp"
#include "classes/str_source.hpp"
#include "constructors/table.hpp"
#include "convert/arguments.hpp"
#include "indicators/kernels/window_extreme.hpp"
#include "util/result.hpp"

namespace kavora::py::constructors {

using carriers::AnySignal;
using carriers::AnySource;
using carriers::RealChain;
using market::Atom;
using market::Candle;
using snapshot::Snapshot;

// An `Indicator` argument, borrowed shared for as long as this object lives.
// Anything else raises TypeError naming the argument.
class IndicatorArg {
 public:
  IndicatorArg(PyObject* obj, const char* name);
  IndicatorArg(const IndicatorArg&) = delete;
  IndicatorArg& operator=(const IndicatorArg&) = delete;

  const AnySource& source() const { return classes::indicator_data(obj_).source; }
  const carriers::BareLeaf& hint() const { return classes::indicator_data(obj_).hint; }
  PyObject* object() const noexcept { return obj_; }

 private:
  PyObject* obj_;
  bind::SharedBorrow borrow_;
};

// A `Signal` argument, borrowed shared for as long as this object lives.
class SignalArg {
 public:
  SignalArg(PyObject* obj, const char* name);
  SignalArg(const SignalArg&) = delete;
  SignalArg& operator=(const SignalArg&) = delete;

  const AnySignal& signal() const { return classes::signal_data(obj_); }

 private:
  PyObject* obj_;
  bind::SharedBorrow borrow_;
};

// An optional `AtomSource` argument (absent or None: no source), borrowed
// shared while this object lives. Anything else raises TypeError naming it.
class AtomSourceArg {
 public:
  AtomSourceArg(PyObject* obj, const char* name);
  AtomSourceArg(const AtomSourceArg&) = delete;
  AtomSourceArg& operator=(const AtomSourceArg&) = delete;

  bool given() const noexcept { return obj_ != nullptr; }
  // A deep copy of the source's chain (given() only).
  carriers::AnyAtomSource copy() const;

 private:
  PyObject* obj_ = nullptr;
  std::optional<bind::SharedBorrow> borrow_;
};

// A count parameter as an unsigned 64-bit integer. Omitted: `fallback`. An
// explicit None, like any other value that is no integer, is refused by the
// conversion (TypeError; OverflowError when negative or too wide).
std::uint64_t count_arg(PyObject* obj, const char* name, std::uint64_t fallback);
std::uint64_t count_arg(PyObject* obj, const char* name);
// A float parameter by the float protocol; omitted: `fallback`.
double float_arg(PyObject* obj, const char* name, double fallback);
double float_arg(PyObject* obj, const char* name);

// A failed node check as the ValueError carrying its message.
void refuse(const Status& s);

// The boxed candle-input leaf of a whole-bar node: the candle it is fed.
runtime::Chain<Candle, Candle> candle_itself();
// The candle of the atom it is fed (CurrentBar), boxed.
runtime::Chain<Atom, Candle> atom_candle();

// A candle-rooted chain lifted onto atoms.
RealChain<Atom> lift(RealChain<Candle> chain);

// The source dispatch: build(RealChain<I>) over the chain the hint or the
// source gives, boxed in that domain (an AnySource or an AnySignal).
template <class Build>
auto over_source(const IndicatorArg& src, Build&& build) {
  if (auto code = src.hint().field_code()) return carriers::box(build(carriers::field_chain(*code)));
  if (const auto* leaf = src.hint().identity_leaf())
    return carriers::box(build(RealChain<double>(runtime::erase(indicators::Identity<double>(*leaf)))));
  AnySource copy = carriers::session_copy(src.source());
  return carriers::visit_rooted(std::move(copy), [&](auto chain) { return carriers::box(build(std::move(chain))); });
}

// build(RealChain<I>) for I in {Atom, double, Snapshot}: a candle chain
// lifted onto atoms, a constant as a Value leaf over atoms. The source is
// consumed.
template <class Build>
decltype(auto) over_value_source(AnySource src, Build&& build) {
  return std::visit(
      [&](auto&& alt) -> decltype(auto) {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, double>) {
          return build(carriers::const_to_atom_source(alt));
        } else if constexpr (std::is_same_v<A, RealChain<Candle>>) {
          return build(lift(std::move(alt)));
        } else {
          return build(std::move(alt));
        }
      },
      std::move(src.variant()));
}

// The input type of a chain.
template <class C>
using InputOf = typename C::Input;

// The slot sizes of the windowed nodes' window rule.
inline constexpr std::size_t kValueSlot = sizeof(double);
inline constexpr std::size_t kExtremeSlot = sizeof(indicators::ExtremeEntry);

// The check of a node holding windows of `slot_bytes` per period, and of
// one holding none.
inline auto window_of(std::size_t slot_bytes) {
  return [slot_bytes](std::uint64_t period) { convert::ensure_window("window", period, slot_bytes); };
}
inline auto no_window() {
  return [](std::uint64_t) {};
}

// The common course of `name(source, period)`: the source, the period
// (omitted: the row's default), the zero test, the node's own check, then
// build(chain, period) by the source dispatch.
template <class Check, class Build>
bind::Ref source_period(const Call& c, Check&& check, Build&& build) {
  IndicatorArg src(c[0], "source");
  const std::uint64_t period = c.count(1);
  convert::ensure_period(period);
  check(period);
  return classes::wrap_indicator(over_source(src, [&](auto chain) { return build(std::move(chain), period); }));
}

// A deep copy of the argument's chain (in a CopySession).
AnySource copy_of(const IndicatorArg& src);
// Deep copies of both arguments' chains, made in one CopySession (so
// projections of one shared cell stay on one copied cell), paired into
// their common root.
carriers::Pair paired_copies(const IndicatorArg& lhs, const IndicatorArg& rhs);

// The source of a node that reads whole bars: candle lifted onto atoms, atom
// kept, constant as a Value leaf over atoms; identity or snapshot raises
// TypeError "this indicator reads OHLC bars internally, so its source must
// be candle-rooted (e.g. close()), not identity- or snapshot-rooted". The
// source is consumed.
RealChain<Atom> require_candle_source(AnySource src);

// `name` is "volume_bars" or "dollar_bars": ValueError "{name} threshold
// must be finite and greater than zero" unless the threshold is finite and
// > 0 (checked first); then require_candle_source of a copy of `inner`.
RealChain<Atom> accumulate_inner(const char* name, const IndicatorArg& inner, double threshold);

}  // namespace kavora::py::constructors
