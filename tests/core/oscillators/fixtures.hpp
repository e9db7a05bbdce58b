#pragma once
// Sources and bars for the oscillator and volume-indicator tests.
//
// - The shared probe sources over any root (node_fixtures.hpp): they read
//   the bar's number (or candle), report the accounting they are given and
//   save {"seen": n}, so the nesting of a node's "source" is visible and a
//   load of it can fail.
// - CandleNumber<F>: the fused candle-field leaf as the Python layer roots
//   a chain in it (one number of each candle, never none, saves null).
// - The close of a named asset: Field<CloseField, Pick>.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/leaves/pick.hpp"
#include "market/symbol.hpp"
#include "node_fixtures.hpp"

namespace kavora::osc_test {

using namespace ::kavora::testing;

// The fields of the fused leaf, in the order of operations the Python
// layer's leaf uses.
struct BarClose {
  static double of(const Candle& c) { return c.close; }
};
struct BarHigh {
  static double of(const Candle& c) { return c.high; }
};
struct BarTypical {
  static double of(const Candle& c) { return ((c.high + c.low) + c.close) / 3.0; }
};
struct BarMedian {
  static double of(const Candle& c) { return (c.high + c.low) * 0.5; }
};

template <class F>
class CandleNumber {
 public:
  using Input = Candle;
  using Output = double;
  std::optional<double> update(const Candle& c) {
    last_ = F::of(c);
    return last_;
  }
  std::optional<double> value() const { return last_; }
  bool is_ready() const { return last_.has_value(); }
  Count warm_up_bars() const { return 1; }
  Count unstable_bars() const { return 0; }
  void reset() { last_.reset(); }
  Json save_state() const { return Json(nullptr); }
  Status load_state(const Json&) { return {}; }

 private:
  std::optional<double> last_;
};

template <class F>
runtime::Chain<Candle, double> bar_field() {
  return runtime::erase(CandleNumber<F>());
}
inline runtime::Chain<double, double> identity() { return runtime::erase(indicators::Identity<double>()); }
inline runtime::Chain<Candle, Candle> candle_identity() { return runtime::erase(indicators::Identity<Candle>()); }

inline const market::Symbol& btc() {
  static const market::Symbol s("BTCUSDT");
  return s;
}
// The close of BTCUSDT in each snapshot.
inline runtime::Chain<Snapshot, double> asset_close() {
  using indicators::CloseField;
  using indicators::Field;
  using indicators::Pick;
  return runtime::erase(Field<CloseField, Pick>(Pick::matching(market::Selector::by_symbol(btc()))));
}
// A bar with an ETHUSDT entry and, unless x is none, a BTCUSDT one closing at x.
inline Snapshot asset_bar(std::optional<double> x) {
  Snapshot s;
  s.push(market::Symbol("ETHUSDT"), std::nullopt, Atom::of_candle(Candle{50, 50, 50, 50, 1}));
  if (x) s.push(btc(), std::nullopt, Atom::of_candle(Candle{*x, *x, *x, *x, 1}));
  return s;
}
inline std::vector<Snapshot> asset_bars(const std::vector<Opt>& xs) {
  std::vector<Snapshot> out;
  for (const auto& x : xs) out.push_back(asset_bar(x));
  return out;
}

// The walk with every k-th bar (from bar 2 on) missing its candle.
inline std::vector<std::optional<Candle>> gappy_walk(std::size_t n, std::size_t k = 5) { return with_gaps(walk(n), k); }

// An absent output.
inline const Opt no;

inline std::string show(const Outs& xs) {
  std::string s = "[";
  for (const auto& x : xs) {
    if (s.size() > 1) s += ", ";
    s += x ? std::to_string(*x) : "None";
  }
  return s + "]";
}

}  // namespace kavora::osc_test
