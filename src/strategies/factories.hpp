#pragma once
// Per-symbol chain factories: what a many-symbol strategy calls when it
// first meets a symbol, to make that symbol's own fresh chains. A factory
// keeps no state between calls; one that cannot build a chain stops with
// its own message.
#include <functional>

#include "market/symbol.hpp"
#include "shadow/position.hpp"
#include "strategies/chains.hpp"

namespace kavora::strategies {

// Symbol -> Bool chain over snapshots (enter and exit signals).
using SignalFactory = std::function<BoolChain(const market::Symbol&)>;
// Symbol -> Real chain over snapshots (scores, sizes, sizing).
using SourceFactory = std::function<RealChain(const market::Symbol&)>;
// (Symbol, that symbol's Position) -> Real chain (protective levels), so a
// level can read the entry price or the extremes of the position.
using LevelFactory = std::function<RealChain(const market::Symbol&, const shadow::Position&)>;

// A factory of chains that yield the constant on every bar.
SignalFactory constant_signal_factory(bool value);
SourceFactory constant_source_factory(double value);
// The exit of a side declared without one: never fires.
inline SignalFactory never_firing_exit() { return constant_signal_factory(false); }

}  // namespace kavora::strategies
