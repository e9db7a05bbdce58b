#pragma once
// Small sources for the operator tests, over every root input. A source
// reads the bar's value from the input it is fed (a number, a candle's
// close, an atom's or the first snapshot entry's candle close), so two
// children fed the same bar see the same value; a bar built from nullopt
// carries no value. A source counts its bars (its saved state), yields
// nothing before its warm-up is reached and can be told to stop on a bar.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "market/overlay.hpp"
#include "node_fixtures.hpp"

// The tests configure sources and the harness with designated initializers
// that leave the other members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kavora::testing::ops {

using ::kavora::testing::feed;
using ::kavora::testing::kInf;
using ::kavora::testing::kNaN;
using ::kavora::testing::same;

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
// An absent output.
inline const std::optional<double> none;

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
  Json save_state() const { return count_state("bars", bars_); }
  Status load_state(const Json& j) { return load_count(j, "bars", bars_); }
  Count bars() const { return bars_; }
  const SrcConfig& config() const { return c_; }

 private:
  SrcConfig c_;
  std::uint64_t bars_ = 0;
};

// A source over root I counting its bars: once warm, it yields what Map
// makes of the value the bar carries (nothing on a bar without one).
template <class I, class Map>
class Mapped {
 public:
  using Input = I;
  using Output = typename Map::Output;
  explicit Mapped(SrcConfig c = {}, Map map = {}) : n_(c), map_(std::move(map)) {}

  std::optional<Output> update(const I& in) {
    const bool on = n_.advance();
    const auto v = read_input(in);
    last_.reset();
    if (on && v) last_ = map_(*v, n_.config());
    return last_;
  }
  std::optional<Output> value() const { return last_; }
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
  Map map_;
  std::optional<Output> last_;
};

// A number source: yields scale * value + offset.
struct Scaled {
  using Output = double;
  double operator()(double v, const SrcConfig& c) const { return c.scale * v + c.offset; }
};
// A boolean source: the value read is true when it is positive.
struct Positive {
  using Output = bool;
  bool operator()(double v, const SrcConfig&) const { return v > 0.0; }
};
// A text source: the value read, as an index, picks a text of the table.
struct FromTable {
  using Output = market::SharedStr;
  std::vector<std::string> table;
  market::SharedStr operator()(double v, const SrcConfig&) const {
    return market::make_str(table.at(static_cast<std::size_t>(v)));
  }
};

template <class I>
using Src = Mapped<I, Scaled>;
template <class I>
using Flag = Mapped<I, Positive>;
template <class I>
using Text = Mapped<I, FromTable>;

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
  return runtime::erase(Text<I>(c, FromTable{std::move(table)}));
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
  Json save_state() const { return count_state("bars", i_); }
  Status load_state(const Json& j) { return load_count(j, "bars", i_); }
  std::uint64_t bars() const { return i_; }

 private:
  std::vector<std::optional<O>> script_;
  Count warm_, unstable_;
  std::uint64_t i_ = 0;
  std::optional<O> last_;
};
using Script = ScriptOf<double>;
using BoolScript = ScriptOf<bool>;

// Candles with distinct fields: open, high, low, close, volume.
// with_nan: the fourth candle is all NaN.
inline std::vector<Candle> field_candles(bool with_nan = true) {
  std::vector<Candle> out;
  const double closes[] = {10, 12, 11, with_nan ? kNaN : 9.0, 13, -2, 0, 15, 14, 16, 0.5, 17};
  for (std::size_t i = 0; i < std::size(closes); ++i) {
    const double c = closes[i];
    out.push_back(Candle{c - 1, c + 2, c - 3, c, 100.0 + static_cast<double>(i)});
  }
  return out;
}

inline std::string show(const std::optional<double>& v) {
  if (!v) return "absent";
  return std::to_string(*v) + (std::signbit(*v) && *v == 0.0 ? " (-0)" : "");
}

#define EXPECT_SAME_SEQ(got, want)                                                         \
  do {                                                                                     \
    const auto& g_ = (got);                                                                \
    const ::kavora::testing::ops::Values w_ = (want);                                      \
    ASSERT_EQ(g_.size(), w_.size());                                                       \
    for (std::size_t i_ = 0; i_ < w_.size(); ++i_)                                         \
      EXPECT_TRUE(::kavora::testing::ops::same(g_[i_], w_[i_]))                            \
          << "bar " << i_ << ": got " << ::kavora::testing::ops::show(g_[i_]) << ", want " \
          << ::kavora::testing::ops::show(w_[i_]);                                         \
  } while (0)

}  // namespace kavora::testing::ops
