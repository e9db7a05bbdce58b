#pragma once
// Sources and bars for the oscillator and volume-indicator tests.
//
// - Probe: a boxed source over any root that reads the bar's number (or
//   candle), reports the accounting it is given and saves {"seen": n}, so
//   the nesting of a node's "source" is visible and a load of it can fail.
// - CandleNumber<F>: the fused candle-field leaf as the Python layer roots
//   a chain in it (one number of each candle, never none, saves null).
// - The close of a named asset: Field<CloseField, Pick>.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "indicators/candle_field.hpp"
#include "indicators/constant.hpp"
#include "indicators/pick.hpp"
#include "market/atom.hpp"
#include "market/candle.hpp"
#include "market/symbol.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "snapshot/snapshot.hpp"
#include "util/json.hpp"
#include "util/stop.hpp"

namespace kavora::osc_test {

using market::Atom;
using market::Candle;
using snapshot::Snapshot;
using Opt = std::optional<double>;
using Outs = std::vector<Opt>;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

template <class In, class O>
class Probe {
 public:
  using Input = In;
  using Output = O;
  using Read = std::optional<O> (*)(const In&);

  Probe(Read read, Count warm, Count unstable) : read_(read), warm_(warm), unstable_(unstable) {}

  std::optional<O> update(const In& in) {
    ++seen_;
    last_ = read_(in);
    return last_;
  }
  std::optional<O> value() const { return last_; }
  bool is_ready() const { return last_.has_value(); }
  Count warm_up_bars() const { return warm_; }
  Count unstable_bars() const { return unstable_; }
  void reset() {
    seen_ = 0;
    last_.reset();
  }
  Json save_state() const {
    Json j = Json::object();
    j["seen"] = seen_;
    return j;
  }
  Status load_state(const Json& doc) {
    auto l = runtime::state::Loader::open(doc);
    if (!l) return fail(std::move(l).error());
    return l->field("seen", seen_);
  }

 private:
  Read read_;
  Count warm_;
  Count unstable_;
  std::uint64_t seen_ = 0;
  std::optional<O> last_;
};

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

// A candle with these prices (open = close).
inline Candle hlc(double h, double l, double c, double v = 0.0) { return Candle{c, h, l, c, v}; }
inline Candle flat(double x) { return Candle{x, x, x, x, 0.0}; }

template <class In>
std::optional<double> read_close(const In& in) {
  if constexpr (std::is_same_v<In, Snapshot>) {
    if (in.empty() || !in.entries().front().atom.candle) return std::nullopt;
    return in.entries().front().atom.candle->close;
  } else if constexpr (std::is_same_v<In, Atom>) {
    if (!in.candle) return std::nullopt;
    return in.candle->close;
  } else if constexpr (std::is_same_v<In, Candle>) {
    return in.close;
  } else {
    return in;
  }
}
template <class In>
std::optional<Candle> read_candle(const In& in) {
  if constexpr (std::is_same_v<In, Snapshot>) {
    if (in.empty()) return std::nullopt;
    return in.entries().front().atom.candle;
  } else if constexpr (std::is_same_v<In, Atom>) {
    return in.candle;
  } else {
    return in;
  }
}

template <class In>
runtime::Chain<In, double> real_source(Count warm = 1, Count unstable = 0) {
  return runtime::erase(Probe<In, double>(&read_close<In>, warm, unstable));
}
template <class In>
runtime::Chain<In, Candle> candle_source(Count warm = 1, Count unstable = 0) {
  return runtime::erase(Probe<In, Candle>(&read_candle<In>, warm, unstable));
}

template <class In>
In bar_of(const std::optional<Candle>& c) {
  if constexpr (std::is_same_v<In, Snapshot>) {
    Atom a;
    a.candle = c;
    return Snapshot::of_atom(a);
  } else if constexpr (std::is_same_v<In, Atom>) {
    Atom a;
    a.candle = c;
    return a;
  } else if constexpr (std::is_same_v<In, Candle>) {
    EXPECT_TRUE(c.has_value()) << "a candle root always carries a candle";
    return c.value_or(Candle{});
  } else {
    EXPECT_TRUE(c.has_value()) << "a number root always carries a value";
    return c ? c->close : 0.0;
  }
}
template <class In>
std::vector<In> real_bars(const std::vector<Opt>& xs) {
  std::vector<In> out;
  for (const auto& x : xs) out.push_back(bar_of<In>(x ? std::optional<Candle>(flat(*x)) : std::nullopt));
  return out;
}
template <class In>
std::vector<In> candle_bars(const std::vector<std::optional<Candle>>& cs) {
  std::vector<In> out;
  for (const auto& c : cs) out.push_back(bar_of<In>(c));
  return out;
}

// A deterministic wandering price series of n candles.
inline std::vector<std::optional<Candle>> walk(std::size_t n, std::uint64_t seed = 7) {
  std::vector<std::optional<Candle>> out;
  double p = 100.0;
  std::uint64_t s = seed;
  auto next = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;  // [0, 1)
  };
  for (std::size_t i = 0; i < n; ++i) {
    const double open = p;
    p += (next() - 0.5) * 4.0;
    const double close = p;
    const double high = (open > close ? open : close) + next() * 2.0;
    const double low = (open < close ? open : close) - next() * 2.0;
    out.push_back(Candle{open, high, low, close, 1000.0 * next()});
  }
  return out;
}
// The same with every k-th bar missing its candle.
inline std::vector<std::optional<Candle>> gappy_walk(std::size_t n, std::size_t k = 5) {
  auto w = walk(n);
  for (std::size_t i = 2; i < w.size(); i += k) w[i].reset();
  return w;
}
inline std::vector<Opt> closes(const std::vector<std::optional<Candle>>& cs) {
  std::vector<Opt> out;
  for (const auto& c : cs) out.push_back(c ? Opt(c->close) : std::nullopt);
  return out;
}
inline std::vector<Candle> present(const std::vector<std::optional<Candle>>& cs) {
  std::vector<Candle> out;
  for (const auto& c : cs)
    if (c) out.push_back(*c);
  return out;
}

template <class Node, class In>
std::vector<std::optional<typename Node::Output>> feed(Node& node, const std::vector<In>& bars) {
  std::vector<std::optional<typename Node::Output>> out;
  for (const auto& b : bars) out.push_back(node.update(b));
  return out;
}

inline Json js(const char* text) {
  auto r = json::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Json(nullptr);
}

inline std::string period_mismatch(std::uint64_t saved, std::uint64_t configured) {
  return "state was saved at period " + std::to_string(saved) + " but this run is configured with period " +
         std::to_string(configured) +
         " — resuming continues the same strategy, so the document must not have changed";
}

// The message a constructor stops with ("" when it does not stop).
template <class F>
std::string stop_of(F&& f) {
  try {
    f();
  } catch (const Stop& s) {
    return s.message();
  }
  return "";
}

struct Accounting {
  Count warm;
  Count unstable;
  Count stable;
  friend bool operator==(const Accounting&, const Accounting&) = default;
};
template <class Node>
Accounting accounting_of(const Node& n) {
  return Accounting{n.warm_up_bars(), n.unstable_bars(), n.stable_bars()};
}
inline std::ostream& operator<<(std::ostream& os, const Accounting& a) {
  return os << a.warm << " / " << a.unstable << " / " << a.stable;
}

// Outputs equal bit for bit (NaN equal to NaN).
inline bool same(const Outs& a, const Outs& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].has_value() != b[i].has_value()) return false;
    if (!a[i]) continue;
    if (std::isnan(*a[i]) && std::isnan(*b[i])) continue;
    if (std::signbit(*a[i]) != std::signbit(*b[i]) || *a[i] != *b[i]) return false;
  }
  return true;
}
inline std::string show(const Outs& xs) {
  std::string s = "[";
  for (const auto& x : xs) {
    if (s.size() > 1) s += ", ";
    s += x ? std::to_string(*x) : "None";
  }
  return s + "]";
}

using RealRoots = ::testing::Types<Snapshot, Atom, Candle, double>;
using GappyRoots = ::testing::Types<Snapshot, Atom>;

}  // namespace kavora::osc_test
