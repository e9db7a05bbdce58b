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
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "node_fixtures.hpp"
#include "node_harness.hpp"

namespace kavora::stats_test {

using namespace ::kavora::testing;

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

// A boxed probe reading one part of the bar; stable defaults to warm + unstable.
template <class In, Part P = Part::Close>
runtime::Chain<In, double> real_source(Count warm = 1, Count unstable = 0, std::optional<Count> stable = std::nullopt) {
  return runtime::erase(Probe<In, double>(&read_part<In, P>, warm, unstable, stable));
}
template <class In>
runtime::Chain<In, bool> signal_source(Count warm = 1, Count unstable = 0) {
  return runtime::erase(Probe<In, bool>(&read_signal<In>, warm, unstable));
}
template <class In>
runtime::Chain<In, Candle> candle_source(Count warm = 1, Count unstable = 0) {
  return runtime::erase(Probe<In, Candle>(&candle_of<In>, warm, unstable));
}

// A bar of the Candle root lacking its candle has a negative volume.
inline constexpr auto kCandleGap = testing::NoCandle::NegativeVolume;

inline Candle ohlc(double o, double h, double l, double c) { return Candle{o, h, l, c, 0.0}; }

// Bars whose close (and every other price) is each value.
template <class In>
std::vector<In> real_bars(const std::vector<Opt>& xs) {
  return testing::real_bars<In, kCandleGap>(xs);
}
// Bars whose close is x and open y (the two legs of a pair); a missing
// value is a gap in that leg only.
template <class In>
std::vector<In> pair_bars(const std::vector<Opt>& xs, const std::vector<Opt>& ys) {
  std::vector<In> out;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    out.push_back(bar_of<In, kCandleGap>(Candle{ys[i].value_or(kGap), 0.0, 0.0, xs[i].value_or(kGap), 0.0}));
  }
  return out;
}
template <class In>
std::vector<In> candle_bars(const std::vector<std::optional<Candle>>& cs) {
  return testing::candle_bars<In, kCandleGap>(cs);
}

// A walk of n candles (node_fixtures.hpp) with every k-th bar lacking its
// candle (roots that can lack one).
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

inline std::string param_mismatch(const std::string& key, const std::string& saved, const std::string& configured) {
  return "field `" + key + "`: state was saved with " + saved + " but this run is configured with " + configured +
         " — resuming continues the same strategy, so the document must not have changed";
}

inline std::string show(const Opt& v) {
  if (!v) return "None";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", *v);
  return buf;
}
inline ::testing::AssertionResult same_outs(const Outs& got, const Outs& want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "length " << got.size() << " vs " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i)
    if (!same(got[i], want[i]))
      return ::testing::AssertionFailure() << "bar " << i << ": got " << show(got[i]) << ", want " << show(want[i]);
  return ::testing::AssertionSuccess();
}
inline bool is_nan(const Opt& v) { return v && std::isnan(*v); }

}  // namespace kavora::stats_test
