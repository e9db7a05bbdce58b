#pragma once
// Strategy inputs: the one rule by which every Python strategy builder turns
// the chain of a Signal or an Indicator into a chain over snapshots, the
// check that a factory argument is callable, and the per-symbol factories
// made from Python callables.
//
//   snapshot-rooted   a copy of the chain, unchanged
//   atom-rooted       AtomLift over a copy
//   candle-rooted     AtomLift over AtomOverCandle over a copy
//   constant          a Value leaf over snapshots (sources only)
//   identity-rooted   refused with ValueError
//
// Copies are made with the chain's own clone operation (state included);
// call the conversions inside a CopySession so that the copy never shares a
// multi-output cell with the Python object.
#include <string_view>

#include "bind/ref.hpp"
#include "carriers/any_source.hpp"
#include "strategies/chains.hpp"
#include "strategies/factories.hpp"

namespace kavora::py::strategy {

inline constexpr const char* kBareSignal =
    "a strategy signal must be candle- or snapshot-rooted, not a bare value (Real) signal";
inline constexpr const char* kBareSource =
    "a sizing source must be candle- or snapshot-rooted (or a constant), not a bare value (Real) source";

// With the interpreter lock held; ValueError kBareSignal / kBareSource for an
// identity-rooted carrier.
// With `root`, a chain over atoms or candles reads that symbol's entry of
// every bar (as a document's root), else the bar's sole priced entry.
strategies::BoolChain snapshot_signal(const carriers::AnySignal& signal, const market::Symbol* root = nullptr);
strategies::RealChain snapshot_source(const carriers::AnySource& source, const market::Symbol* root = nullptr);

// A signal as the gate of a strategy that names no asset of its own (a
// basket's or a portfolio's rebalance): snapshot-rooted as it is; atom-rooted
// over the bars' shared time (SharedTimeLift), so clocks and calendar leaves
// work as they do in a document; a chain that reads an asset's candle without
// naming the asset is refused with ValueError naming the leaf, `owner` (such
// as "BasketStrategy.rebalance_on") in front. With the lock held, inside a
// CopySession.
strategies::BoolChain unrooted_signal(const carriers::AnySignal& signal, std::string_view owner);

// Nothing when `value` is callable; TypeError "{method}() takes a per-symbol
// factory — a callable `sym -> {returns}` — but got {type}. ..." otherwise.
void require_factory(PyObject* value, std::string_view method, std::string_view returns);

// Per-symbol factories over a callable that passed require_factory. Each
// call takes the interpreter lock for itself (from any thread), calls the
// callable with the symbol's name and converts the Signal / Indicator it
// returns; a failure stops with the factory's message. The callable is
// shared by every copy of the factory and released (deferred when no lock
// is held) with the last one.
strategies::SignalFactory signal_factory_from_callable(PyObject* callable);
strategies::SourceFactory source_factory_from_callable(PyObject* callable);

}  // namespace kavora::py::strategy
