#pragma once
// Sources and inputs for the trend-indicator tests: a probe source over each
// root input that reads one number (or one candle) per bar, reports the
// accounting it is given and saves a small state of its own, so that the
// nodes' nesting of their children can be seen.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "market/atom.hpp"
#include "node_harness.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "snapshot/snapshot.hpp"
#include "util/json.hpp"

namespace kavora::trend_test {

using market::Atom;
using market::Candle;
using snapshot::Snapshot;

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
  // {"seen": updates since construction}; a load requires an object with it.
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

// A candle with these prices (open = close, volume 0).
inline Candle hlc(double h, double l, double c) { return Candle{c, h, l, c, 0.0}; }
inline Candle flat(double x) { return Candle{x, x, x, x, 0.0}; }

// The close of the bar's candle, or nothing.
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

// One bar of root In carrying the candle c, or no candle (Snapshot and Atom
// roots only).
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

// Bars whose close is each value (nothing where the value is missing).
template <class In>
std::vector<In> real_bars(const std::vector<std::optional<double>>& xs) {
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

// The series with every k-th bar (from bar 2 on) lacking its candle.
inline std::vector<std::optional<Candle>> with_gaps(std::vector<std::optional<Candle>> cs, std::size_t k = 7) {
  for (std::size_t i = 2; i < cs.size(); i += k) cs[i].reset();
  return cs;
}

// The harness settings for bars that can lack their value: the first value
// then comes later than warm_up_bars, and the candle nodes keep their last
// result across such bars.
inline testing::HarnessOptions gap_options(bool keeps_value) {
  testing::HarnessOptions o;
  o.check_first_value = false;
  o.value_is_last_output = !keeps_value;
  return o;
}

inline std::vector<std::optional<double>> closes(const std::vector<std::optional<Candle>>& cs) {
  std::vector<std::optional<double>> out;
  for (const auto& c : cs) out.push_back(c ? std::optional<double>(c->close) : std::nullopt);
  return out;
}

// Outputs of feeding every bar in turn.
template <class Node, class In>
std::vector<std::optional<typename Node::Output>> feed(Node& node, const std::vector<In>& bars) {
  std::vector<std::optional<typename Node::Output>> out;
  for (const auto& b : bars) out.push_back(node.update(b));
  return out;
}

// A JSON document from its text.
inline Json js(const char* text) {
  auto r = json::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Json(nullptr);
}

// The saved-period message of the window and smoothing kernels.
inline std::string period_mismatch(std::uint64_t saved, std::uint64_t configured) {
  return "state was saved at period " + std::to_string(saved) + " but this run is configured with period " +
         std::to_string(configured) +
         " — resuming continues the same strategy, so the document must not have changed";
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

// Root lists for the typed tests.
using RealRoots = ::testing::Types<Snapshot, Atom, Candle, double>;
using CandleRoots = ::testing::Types<Snapshot, Atom, Candle>;
// Roots on which a bar can lack its value.
using GappyRoots = ::testing::Types<Snapshot, Atom>;

}  // namespace kavora::trend_test
