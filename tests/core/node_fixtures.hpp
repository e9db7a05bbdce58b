#pragma once
// Sources, bars and helpers that the node tests of several directories
// share (each directory's fixtures add what only its own tests need):
//
// - Probe<In, O>: a boxed source over any root that reads one value of the
//   bar, reports the accounting it is given and saves {"seen": n}, so the
//   nesting of a node's source shows in its state and a load of it can fail.
//   real_source / candle_source read the bar's close or candle.
// - bar_of / real_bars / candle_bars: one bar of root In per value, the
//   Snapshot and Atom roots lacking the candle where the value is missing
//   (a Candle root may mark it, NoCandle);
//   walk / with_gaps: a deterministic wandering candle series.
// - count_state / load_count: the {key: n} state of a source counting bars.
// - same: outputs equal bit for bit (NaN equal to NaN); js: a JSON document
//   from its text; stop_message; Accounting; the root lists of typed tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "market/atom.hpp"
#include "market/candle.hpp"
#include "node_harness.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "snapshot/snapshot.hpp"
#include "util/json.hpp"
#include "util/sat.hpp"
#include "util/stop.hpp"

namespace kavora::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

using Opt = std::optional<double>;
using Outs = std::vector<Opt>;

// The state of a test source that counts its bars: {key: n}. A load
// requires an object with that field.
inline Json count_state(std::string_view key, std::uint64_t n) {
  Json j = Json::object();
  j[std::string(key)] = n;
  return j;
}
inline Status load_count(const Json& doc, std::string_view key, std::uint64_t& n) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  return l->field(key, n);
}

// stable defaults to warm + unstable.
template <class In, class O>
class Probe {
 public:
  using Input = In;
  using Output = O;
  using Read = std::optional<O> (*)(const In&);

  Probe(Read read, Count warm, Count unstable, std::optional<Count> stable = std::nullopt)
      : read_(read), warm_(warm), unstable_(unstable), stable_(stable.value_or(sat_add(warm, unstable))) {}

  std::optional<O> update(const In& in) {
    ++seen_;
    last_ = read_(in);
    return last_;
  }
  std::optional<O> value() const { return last_; }
  bool is_ready() const { return last_.has_value(); }
  Count warm_up_bars() const { return warm_; }
  Count unstable_bars() const { return unstable_; }
  Count stable_bars() const { return stable_; }
  void reset() {
    seen_ = 0;
    last_.reset();
  }
  Json save_state() const { return count_state("seen", seen_); }
  Status load_state(const Json& doc) { return load_count(doc, "seen", seen_); }

 private:
  Read read_;
  Count warm_, unstable_, stable_;
  std::uint64_t seen_ = 0;
  std::optional<O> last_;
};

// A candle with these prices (open = close).
inline Candle hlc(double h, double l, double c, double v = 0.0) { return Candle{c, h, l, c, v}; }
inline Candle flat(double x) { return Candle{x, x, x, x, 0.0}; }
inline Candle candle(double o, double h, double l, double c, double v = 1.0) { return Candle{o, h, l, c, v}; }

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

// How a bar of the Candle root carries a missing candle.
enum class NoCandle {
  Refused,         // it cannot: such bars expect every candle present
  NegativeVolume,  // as a candle of volume -1, for readers that take it as none
};

// One bar of root In carrying the candle c, or no candle (Snapshot and Atom
// roots; the Candle root as G says).
template <class In, NoCandle G = NoCandle::Refused>
In bar_of(const std::optional<Candle>& c) {
  if constexpr (std::is_same_v<In, Snapshot>) {
    Atom a;
    a.candle = c;
    return Snapshot::of_atom(a);
  } else if constexpr (std::is_same_v<In, Atom>) {
    Atom a;
    a.candle = c;
    return a;
  } else if constexpr (std::is_same_v<In, Candle> && G == NoCandle::NegativeVolume) {
    return c ? *c : Candle{0.0, 0.0, 0.0, 0.0, -1.0};
  } else if constexpr (std::is_same_v<In, Candle>) {
    EXPECT_TRUE(c.has_value()) << "a candle root always carries a candle";
    return c.value_or(Candle{});
  } else {
    EXPECT_TRUE(c.has_value()) << "a number root always carries a value";
    return c ? c->close : 0.0;
  }
}

// Bars whose close (and every other price) is each value (nothing where
// the value is missing).
template <class In, NoCandle G = NoCandle::Refused>
std::vector<In> real_bars(const std::vector<Opt>& xs) {
  std::vector<In> out;
  for (const auto& x : xs) out.push_back(bar_of<In, G>(x ? std::optional<Candle>(flat(*x)) : std::nullopt));
  return out;
}
template <class In, NoCandle G = NoCandle::Refused>
std::vector<In> candle_bars(const std::vector<std::optional<Candle>>& cs) {
  std::vector<In> out;
  for (const auto& c : cs) out.push_back(bar_of<In, G>(c));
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

inline Outs closes(const std::vector<std::optional<Candle>>& cs) {
  Outs out;
  for (const auto& c : cs) out.push_back(c ? Opt(c->close) : std::nullopt);
  return out;
}
inline std::vector<Candle> present(const std::vector<std::optional<Candle>>& cs) {
  std::vector<Candle> out;
  for (const auto& c : cs)
    if (c) out.push_back(*c);
  return out;
}

// Outputs of feeding every bar in turn.
template <class Node, class In>
std::vector<std::optional<typename Node::Output>> feed(Node& node, const std::vector<In>& bars) {
  std::vector<std::optional<typename Node::Output>> out;
  for (const auto& b : bars) out.push_back(node.update(b));
  return out;
}

// Bit-for-bit equality (NaN equal to NaN, 0 unequal to -0).
inline bool same(double a, double b) { return same_value(a, b); }
inline bool same(const Opt& a, const Opt& b) { return same_output(a, b); }
inline bool same(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}
inline bool same(const Outs& a, const Outs& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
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
         std::to_string(configured) + " — resuming continues the same strategy, so the document must not have changed";
}

// The message of the stop f() raises, or "" when it returns normally.
template <class F>
std::string stop_message(F&& f) {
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
  return Accounting{n.warm_up_bars(), n.unstable_bars(), runtime::stable_bars_of(n)};
}
inline std::ostream& operator<<(std::ostream& os, const Accounting& a) {
  return os << a.warm << " / " << a.unstable << " / " << a.stable;
}

// Root lists for the typed tests.
using RealRoots = ::testing::Types<Snapshot, Atom, Candle, double>;
using CandleRoots = ::testing::Types<Snapshot, Atom, Candle>;
// Roots on which a bar can lack its value.
using GappyRoots = ::testing::Types<Snapshot, Atom>;

}  // namespace kavora::testing
