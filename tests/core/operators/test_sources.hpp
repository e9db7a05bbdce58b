#pragma once
// Small sources for the operator tests, over every root input. A source
// reads the bar's value from the input it is fed (a number, a candle's
// close, an atom's or the first snapshot entry's candle close), so two
// children fed the same bar see the same value; a bar built from nullopt
// carries no value. A source counts its bars (its saved state), yields
// nothing before its warm-up is reached and can be told to stop on a bar.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "market/atom.hpp"
#include "market/candle.hpp"
#include "market/overlay.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "snapshot/snapshot.hpp"
#include "util/json.hpp"
#include "util/sat.hpp"
#include "util/stop.hpp"

// The tests configure sources and the harness with designated initializers
// that leave the other members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kavora::testing::ops {

using market::Atom;
using market::Candle;
using snapshot::Snapshot;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The close a candle of a value-less number bar carries.
inline constexpr double kGap = -123456.0;

using Values = std::vector<std::optional<double>>;

template <class I>
I make_input(std::optional<double> v);
template <>
inline double make_input<double>(std::optional<double> v) {
  return v ? *v : kGap;
}
template <>
inline Candle make_input<Candle>(std::optional<double> v) {
  const double c = v ? *v : kGap;
  return Candle{c, c, c, c, 1.0};
}
template <>
inline Atom make_input<Atom>(std::optional<double> v) {
  if (!v) return Atom{};
  return Atom::of_candle(make_input<Candle>(v));
}
template <>
inline Snapshot make_input<Snapshot>(std::optional<double> v) {
  return Snapshot::of_atom(make_input<Atom>(v));
}

inline std::optional<double> read_input(double x) {
  if (x == kGap) return std::nullopt;
  return x;
}
inline std::optional<double> read_input(const Candle& c) { return read_input(c.close); }
inline std::optional<double> read_input(const Atom& a) {
  if (!a.candle) return std::nullopt;
  return read_input(*a.candle);
}
inline std::optional<double> read_input(const Snapshot& s) {
  if (s.empty()) return std::nullopt;
  return read_input(s.entries().front().atom);
}

template <class I>
std::vector<I> inputs(const Values& vs) {
  std::vector<I> out;
  out.reserve(vs.size());
  for (const auto& v : vs) out.push_back(make_input<I>(v));
  return out;
}

struct SrcConfig {
  Count warm = 1;
  Count unstable = 0;
  std::optional<Count> stable;   // reported instead of warm + unstable
  std::optional<Count> stop_at;  // stops on this bar (1-based)
  double scale = 1.0;            // yields scale * value + offset
  double offset = 0.0;
};

// The bar counter every test source shares: its state is {"bars": n}, and
// anything but such an object is refused.
class BarCount {
 public:
  explicit BarCount(const SrcConfig& c) : c_(c) {}
  // Counts the bar; whether the source yields on it.
  bool advance() {
    ++bars_;
    if (c_.stop_at && bars_ == *c_.stop_at) stop("test source stopped");
    return bars_ >= c_.warm;
  }
  Count warm_up_bars() const { return c_.warm; }
  Count unstable_bars() const { return c_.unstable; }
  Count stable_bars() const { return c_.stable ? *c_.stable : sat_add(c_.warm, c_.unstable); }
  void reset() { bars_ = 0; }
  Json save_state() const { return Json{{"bars", bars_}}; }
  Status load_state(const Json& j) {
    auto doc = runtime::state::Loader::open(j);
    if (!doc) return fail(std::move(doc).error());
    return doc->field("bars", bars_);
  }
  Count bars() const { return bars_; }
  const SrcConfig& config() const { return c_; }

 private:
  SrcConfig c_;
  std::uint64_t bars_ = 0;
};

template <class I>
class Src {
 public:
  using Input = I;
  using Output = double;
  explicit Src(SrcConfig c = {}) : n_(c) {}

  std::optional<double> update(const I& in) {
    const bool on = n_.advance();
    const auto v = read_input(in);
    last_.reset();
    if (on && v) last_ = n_.config().scale * *v + n_.config().offset;
    return last_;
  }
  std::optional<double> value() const { return last_; }
  bool is_ready() const { return last_.has_value(); }
  Count warm_up_bars() const { return n_.warm_up_bars(); }
  Count unstable_bars() const { return n_.unstable_bars(); }
  Count stable_bars() const { return n_.stable_bars(); }
  void reset() {
    n_.reset();
    last_.reset();
  }
  Json save_state() const { return n_.save_state(); }
  Status load_state(const Json& j) { return n_.load_state(j); }
  Count bars() const { return n_.bars(); }

 private:
  BarCount n_;
  std::optional<double> last_;
};

// A boolean source: the value read is true when it is positive.
template <class I>
class Flag {
 public:
  using Input = I;
  using Output = bool;
  explicit Flag(SrcConfig c = {}) : n_(c) {}

  std::optional<bool> update(const I& in) {
    const bool on = n_.advance();
    const auto v = read_input(in);
    last_.reset();
    if (on && v) last_ = *v > 0.0;
    return last_;
  }
  std::optional<bool> value() const { return last_; }
  bool is_ready() const { return last_.has_value(); }
  Count warm_up_bars() const { return n_.warm_up_bars(); }
  Count unstable_bars() const { return n_.unstable_bars(); }
  Count stable_bars() const { return n_.stable_bars(); }
  void reset() {
    n_.reset();
    last_.reset();
  }
  Json save_state() const { return n_.save_state(); }
  Status load_state(const Json& j) { return n_.load_state(j); }

 private:
  BarCount n_;
  std::optional<bool> last_;
};

// A text source: the value read, as an index, picks a text of the table.
template <class I>
class Text {
 public:
  using Input = I;
  using Output = market::SharedStr;
  Text(std::vector<std::string> table, SrcConfig c = {}) : n_(c), table_(std::move(table)) {}

  std::optional<market::SharedStr> update(const I& in) {
    const bool on = n_.advance();
    const auto v = read_input(in);
    last_.reset();
    if (on && v) last_ = market::make_str(table_.at(static_cast<std::size_t>(*v)));
    return last_;
  }
  std::optional<market::SharedStr> value() const { return last_; }
  bool is_ready() const { return last_.has_value(); }
  Count warm_up_bars() const { return n_.warm_up_bars(); }
  Count unstable_bars() const { return n_.unstable_bars(); }
  void reset() {
    n_.reset();
    last_.reset();
  }
  Json save_state() const { return n_.save_state(); }
  Status load_state(const Json& j) { return n_.load_state(j); }

 private:
  BarCount n_;
  std::vector<std::string> table_;
  std::optional<market::SharedStr> last_;
};

template <class I>
runtime::Chain<I, double> real(SrcConfig c = {}) {
  return runtime::erase(Src<I>(c));
}
template <class I>
runtime::Chain<I, bool> flag(SrcConfig c = {}) {
  return runtime::erase(Flag<I>(c));
}
template <class I>
runtime::Chain<I, market::SharedStr> text(std::vector<std::string> table, SrcConfig c = {}) {
  return runtime::erase(Text<I>(std::move(table), c));
}

// A source over plain numbers whose output on bar i is script[i] (nullopt:
// nothing), whatever it is fed; its state is the bar counter. warm and
// unstable are only reported.
template <class O>
class ScriptOf {
 public:
  using Input = double;
  using Output = O;
  explicit ScriptOf(std::vector<std::optional<O>> script, Count warm = 1, Count unstable = 0)
      : script_(std::move(script)), warm_(warm), unstable_(unstable) {}

  std::optional<O> update(const double&) {
    last_ = i_ < script_.size() ? script_[i_] : std::nullopt;
    ++i_;
    return last_;
  }
  std::optional<O> value() const { return last_; }
  bool is_ready() const { return last_.has_value(); }
  Count warm_up_bars() const { return warm_; }
  Count unstable_bars() const { return unstable_; }
  void reset() {
    i_ = 0;
    last_.reset();
  }
  Json save_state() const { return Json{{"bars", i_}}; }
  Status load_state(const Json& j) {
    auto doc = runtime::state::Loader::open(j);
    if (!doc) return fail(std::move(doc).error());
    return doc->field("bars", i_);
  }
  std::uint64_t bars() const { return i_; }

 private:
  std::vector<std::optional<O>> script_;
  Count warm_, unstable_;
  std::uint64_t i_ = 0;
  std::optional<O> last_;
};
using Script = ScriptOf<double>;
using BoolScript = ScriptOf<bool>;

// Runs a node over the bars and collects its outputs.
template <class Node, class I>
std::vector<std::optional<typename Node::Output>> run(Node& n, const std::vector<I>& in) {
  std::vector<std::optional<typename Node::Output>> out;
  for (const auto& x : in) out.push_back(n.update(x));
  return out;
}

// Bitwise equality of optional floats (NaN equals NaN).
inline bool same(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (std::isnan(*a) && std::isnan(*b)) return true;
  return std::signbit(*a) == std::signbit(*b) && *a == *b;
}

inline std::string show(const std::optional<double>& v) {
  if (!v) return "absent";
  return std::to_string(*v) + (std::signbit(*v) && *v == 0.0 ? " (-0)" : "");
}

#define EXPECT_SAME_SEQ(got, want)                                                                  \
  do {                                                                                              \
    const auto& g_ = (got);                                                                         \
    const ::kavora::testing::ops::Values w_ = (want);                                               \
    ASSERT_EQ(g_.size(), w_.size());                                                                \
    for (std::size_t i_ = 0; i_ < w_.size(); ++i_)                                                  \
      EXPECT_TRUE(::kavora::testing::ops::same(g_[i_], w_[i_]))                                     \
          << "bar " << i_ << ": got " << ::kavora::testing::ops::show(g_[i_]) << ", want "         \
          << ::kavora::testing::ops::show(w_[i_]);                                                  \
  } while (0)

}  // namespace kavora::testing::ops
