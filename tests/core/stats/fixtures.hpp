#pragma once
// Sources and inputs for the statistics, band, counter and transform tests.
//
// Every root carries one bar per input: a Snapshot with one entry, an Atom,
// a Candle, or a plain number. A bar may lack its candle (Snapshot and Atom:
// no candle; Candle: a negative volume marks it), and a probe reading a
// field then yields nothing; a number always carries its value. A number x
// stands for the candle {open 0.5 x² - 1, high x + 1, low x - 1, close x},
// so two legs over a number root still differ.
//
// The probes report the accounting they are given and save {"seen": n}, so
// a node's nesting and restoring of its children shows in its state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "market/atom.hpp"
#include "market/candle.hpp"
#include "node_harness.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "snapshot/snapshot.hpp"
#include "util/json.hpp"
#include "util/sat.hpp"

namespace kavora::stats_test {

using market::Atom;
using market::Candle;
using snapshot::Snapshot;
using Opt = std::optional<double>;
using Outs = std::vector<Opt>;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr std::optional<double> kNone = std::nullopt;

// The candle a bar carries, if any.
template <class In>
std::optional<Candle> candle_of(const In& in) {
  if constexpr (std::is_same_v<In, Snapshot>) {
    if (in.empty()) return std::nullopt;
    return in.entries().front().atom.candle;
  } else if constexpr (std::is_same_v<In, Atom>) {
    return in.candle;
  } else if constexpr (std::is_same_v<In, Candle>) {
    if (in.volume < 0.0) return std::nullopt;
    return in;
  } else {
    return Candle{0.5 * in * in - 1.0, in + 1.0, in - 1.0, in, 0.0};
  }
}

enum class Part { Open, High, Low, Close };

// A price equal to kGap reads as no value (one leg of a pair missing).
inline constexpr double kGap = -9.75e300;

template <class In, Part P>
std::optional<double> read_part(const In& in) {
  const auto c = candle_of(in);
  if (!c) return std::nullopt;
  double x = 0.0;
  switch (P) {
    case Part::Open: x = c->open; break;
    case Part::High: x = c->high; break;
    case Part::Low: x = c->low; break;
    case Part::Close: x = c->close; break;
  }
  if (x == kGap) return std::nullopt;
  return x;
}
template <class In>
std::optional<double> read_close(const In& in) {
  return read_part<In, Part::Close>(in);
}
// A signal: the close read as a truth value (0 false, anything else true).
template <class In>
std::optional<bool> read_signal(const In& in) {
  const auto x = read_close(in);
  if (!x) return std::nullopt;
  return *x != 0.0;
}

template <class In, class O>
class Probe {
 public:
  using Input = In;
  using Output = O;
  using Read = std::optional<O> (*)(const In&);

  Probe(Read read, Count warm, Count unstable, Count stable)
      : read_(read), warm_(warm), unstable_(unstable), stable_(stable) {}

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
  Count warm_, unstable_, stable_;
  std::uint64_t seen_ = 0;
  std::optional<O> last_;
};

// A boxed probe reading one part of the bar; stable defaults to warm + unstable.
template <class In, Part P = Part::Close>
runtime::Chain<In, double> real_source(Count warm = 1, Count unstable = 0,
                                       std::optional<Count> stable = std::nullopt) {
  return runtime::erase(Probe<In, double>(&read_part<In, P>, warm, unstable, stable.value_or(sat_add(warm, unstable))));
}
template <class In>
runtime::Chain<In, bool> signal_source(Count warm = 1, Count unstable = 0) {
  return runtime::erase(Probe<In, bool>(&read_signal<In>, warm, unstable, sat_add(warm, unstable)));
}
template <class In>
runtime::Chain<In, Candle> candle_source(Count warm = 1, Count unstable = 0) {
  return runtime::erase(Probe<In, Candle>(&candle_of<In>, warm, unstable, sat_add(warm, unstable)));
}

// One bar of root In carrying c, or no candle.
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
    return c ? *c : Candle{0.0, 0.0, 0.0, 0.0, -1.0};
  } else {
    EXPECT_TRUE(c.has_value()) << "a number root always carries its value";
    return c ? c->close : 0.0;
  }
}

inline Candle flat(double x) { return Candle{x, x, x, x, 0.0}; }
inline Candle ohlc(double o, double h, double l, double c) { return Candle{o, h, l, c, 0.0}; }

// Bars whose close (and every other price) is each value.
template <class In>
std::vector<In> real_bars(const std::vector<Opt>& xs) {
  std::vector<In> out;
  for (const auto& x : xs) out.push_back(bar_of<In>(x ? std::optional<Candle>(flat(*x)) : std::nullopt));
  return out;
}
// Bars whose close is x and open y (the two legs of a pair); a missing
// value is a gap in that leg only.
template <class In>
std::vector<In> pair_bars(const std::vector<Opt>& xs, const std::vector<Opt>& ys) {
  std::vector<In> out;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    out.push_back(bar_of<In>(Candle{ys[i].value_or(kGap), 0.0, 0.0, xs[i].value_or(kGap), 0.0}));
  }
  return out;
}
template <class In>
std::vector<In> candle_bars(const std::vector<std::optional<Candle>>& cs) {
  std::vector<In> out;
  for (const auto& c : cs) out.push_back(bar_of<In>(c));
  return out;
}

// A deterministic wandering series of n candles.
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
// The same with every k-th bar lacking its candle (roots that can lack one).
template <class In>
std::vector<In> walk_bars(std::size_t n, std::size_t gap_every = 0, std::uint64_t seed = 7) {
  auto cs = walk(n, seed);
  constexpr bool gappy = std::is_same_v<In, Snapshot> || std::is_same_v<In, Atom> || std::is_same_v<In, Candle>;
  if (gappy && gap_every > 0)
    for (std::size_t i = gap_every - 1; i < cs.size(); i += gap_every) cs[i].reset();
  if constexpr (std::is_same_v<In, double>) {
    std::vector<double> out;
    for (const auto& c : cs) out.push_back(c->close);
    return out;
  } else {
    return candle_bars<In>(cs);
  }
}

// Outputs of feeding every bar in turn.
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
inline std::string param_mismatch(const std::string& key, const std::string& saved, const std::string& configured) {
  return "field `" + key + "`: state was saved with " + saved + " but this run is configured with " + configured +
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
  return Accounting{n.warm_up_bars(), n.unstable_bars(), runtime::stable_bars_of(n)};
}
inline std::ostream& operator<<(std::ostream& os, const Accounting& a) {
  return os << a.warm << " / " << a.unstable << " / " << a.stable;
}

// Bitwise equality of optional outputs (NaN equals NaN).
inline bool same(const Opt& a, const Opt& b) { return testing::same_output(a, b); }
inline std::string show(const Opt& v) {
  if (!v) return "None";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", *v);
  return buf;
}
inline ::testing::AssertionResult same_outs(const Outs& got, const Outs& want) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "length " << got.size() << " vs " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i)
    if (!same(got[i], want[i]))
      return ::testing::AssertionFailure() << "bar " << i << ": got " << show(got[i]) << ", want " << show(want[i]);
  return ::testing::AssertionSuccess();
}
inline bool is_nan(const Opt& v) { return v && std::isnan(*v); }

using RealRoots = ::testing::Types<Snapshot, Atom, Candle, double>;
using CandleRoots = ::testing::Types<Snapshot, Atom, Candle>;

}  // namespace kavora::stats_test
