#pragma once
// Bars and leaf chains for the shape tests: snapshots of one unnamed series
// (or of named symbols), the document leaves over them, and a pass-through
// that reports given warm-up and unstable counts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/leaves/pick.hpp"
#include "market/atom.hpp"
#include "market/candle.hpp"
#include "market/symbol.hpp"
#include "runtime/indicator.hpp"
#include "snapshot/snapshot.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/stop.hpp"

// The harness options are given with designated initializers that leave the
// other members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kavora::testing::shapes {

using market::Atom;
using market::Candle;
using snapshot::Snapshot;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using OptD = std::optional<double>;
using OptB = std::optional<bool>;
inline const OptB T = true, F = false, A = std::nullopt;

inline Snapshot bar(const Candle& c) { return Snapshot::of_atom(Atom::of_candle(c)); }
inline Snapshot no_candle() { return Snapshot::of_atom(Atom{}); }
inline Snapshot hlc(double h, double l, double c) { return bar(Candle{c, h, l, c, 1.0}); }
// A bar whose candle is flat at x.
inline Snapshot at(double x) { return bar(Candle{x, x, x, x, 1.0}); }
// One bar per value, a bar without a candle where the value is missing.
inline std::vector<Snapshot> closes(const std::vector<OptD>& xs) {
  std::vector<Snapshot> out;
  for (const auto& x : xs) out.push_back(x ? at(*x) : no_candle());
  return out;
}
// n bars with a wandering close, every `gap`-th one without a candle.
inline std::vector<Snapshot> walk(int n, int gap = 0, double start = 100.0) {
  std::vector<Snapshot> out;
  double x = start;
  for (int i = 0; i < n; ++i) {
    x += std::sin(i * 0.7) * 2.0 + 0.3;
    if (gap > 0 && i % gap == gap - 1) {
      out.push_back(no_candle());
    } else {
      out.push_back(bar(Candle{x - 0.4, x + 1.5 + (i % 3), x - 1.25 - (i % 2), x, 10.0 + (i % 5)}));
    }
  }
  return out;
}
// A bar of named symbols, each with its close (nullopt: the symbol is absent).
inline Snapshot symbols(const std::vector<std::pair<std::string, OptD>>& entries) {
  Snapshot s;
  for (const auto& [name, x] : entries)
    if (x) s.push(market::Symbol(name), std::nullopt, Atom::of_candle(Candle{*x, *x, *x, *x, 1.0}));
  return s;
}

// Passes the atom of a pick through, reporting the counts it is given.
class CountedPick {
 public:
  using Input = Snapshot;
  using Output = Atom;
  CountedPick(Count warm, Count unstable) : warm_(warm), unstable_(unstable) {}
  std::optional<Atom> update(const Snapshot& s) { return pick_.update(s); }
  std::optional<Atom> value() const { return pick_.value(); }
  bool is_ready() const { return pick_.is_ready(); }
  Count warm_up_bars() const { return warm_; }
  Count unstable_bars() const { return unstable_; }
  void reset() { pick_.reset(); }

 private:
  indicators::Pick pick_;
  Count warm_;
  Count unstable_;
};

inline indicators::SnapAtomChain pick() { return runtime::erase(indicators::Pick()); }
inline indicators::SnapAtomChain counted(Count warm, Count unstable) {
  return runtime::erase(CountedPick(warm, unstable));
}
inline runtime::Chain<Snapshot, double> close() {
  return indicators::field_chain(indicators::CandleFieldId::Close, pick());
}
// The close of an atom source of another type than a pick: a leaf that no
// chain runs in place.
inline runtime::Chain<Snapshot, double> unheld_close() {
  return indicators::field_chain(indicators::CandleFieldId::Close, counted(1, 0));
}
inline runtime::Chain<Snapshot, double> high() {
  return indicators::field_chain(indicators::CandleFieldId::High, pick());
}
inline runtime::Chain<Snapshot, double> constant(double x) { return runtime::erase(indicators::Value<Snapshot>(x)); }

inline std::string error_of(const Status& st) { return st ? std::string("<ok>") : st.error(); }

template <class F>
std::string stop_of(F&& f) {
  try {
    f();
  } catch (const Stop& s) {
    return s.message();
  }
  return "<no stop>";
}

inline Json reparse(const Json& j) { return *json::parse(json::compact(j)); }

inline const std::string kResumeTail = " — resuming continues the same strategy, so the document must not have changed";

}  // namespace kavora::testing::shapes
