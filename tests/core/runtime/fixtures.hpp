/*
 * Builds bars with predictable closes and nodes simple enough to work out by hand. Each node's
 * update returns the output that value() then repeats, and reset clears what the bars have built
 * up while keeping the constructor arguments. Saved states hold running fields only, so a state
 * belongs in a node constructed with the same arguments. Nodes that need a candle answer a bar
 * without one with an absent output, not an error. snap turns a node into an owned chain, the form
 * in which Plus holds its two legs.
 */
#pragma once
// Small nodes over snapshots for the runtime tests.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/any_chain.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/stop.hpp"

namespace kavora::testing::rt {

using runtime::Chain;
using runtime::SnapChain;

// The close of the bar's first entry, if it has a candle.
inline std::optional<double> close_of(const Snapshot& s) {
  // A missing atom and an atom without a candle give the same result, so callers need only one
  // test for a gap.
  const Atom* a = s.find(Selector{});
  if (!a || !a->candle) return std::nullopt;
  return a->candle->close;
}

// The candle is derived from the close alone: bar(4) has high 5, low 3 and volume 1, and opens and
// closes at 4. Without a `time` the atom carries none, and HourOf is then absent.
inline Snapshot bar(double close, std::optional<std::int64_t> time = std::nullopt) {
  Atom a = Atom::of_candle(Candle{close, close + 1, close - 1, close, 1.0});
  a.time = time ? std::optional<Timestamp>(Timestamp(*time)) : std::nullopt;
  return Snapshot::of_atom(a);
}
inline Snapshot empty_bar() { return Snapshot::of_atom(Atom{}); }

// Closes rise by 1 from `start` and times by 3600000 from 0: bars(3) closes at 1, 2, 3. An `n` of
// zero or less gives an empty series.
inline std::vector<Snapshot> bars(int n, double start = 1.0) {
  std::vector<Snapshot> out;
  for (int i = 0; i < n; ++i) out.push_back(bar(start + i, 3600000LL * i));
  return out;
}

// Running sum of closes, reported once `warm` closes were seen; claims
// `unstable` further bars of settling. Stops on a close equal to `stop_on`.
class Summer {
 public:
  using Input = Snapshot;
  using Output = double;

  // NaN as the default switches the stop off, because no close compares equal to it.
  explicit Summer(Count warm = 1, Count unstable = 0, double stop_on = std::nan(""))
      : warm_(warm), unstable_(unstable), stop_on_(stop_on) {}

  std::optional<double> update(const Snapshot& s) {
    auto c = close_of(s);
    if (!c) {
      // Only the output is cleared. Sum and count survive a gap, so with a warm-up of 1 the closes
      // 1, gap, 2 yield 1, absent, 3.
      value_.reset();
      return value_;
    }
    // The refusal comes before any field changes, so a stop leaves this node's sum, count and
    // value as they were.
    if (*c == stop_on_) stop(fmt::format("Summer: refusing close {}", *c));
    sum_ += *c;
    ++n_;
    // The count already includes this close: with `warm_` 3 the third close is the first to yield.
    // A `warm_` of 0 acts like 1 here.
    value_ = n_ >= warm_ ? std::optional<double>(sum_) : std::nullopt;
    return value_;
  }
  std::optional<double> value() const { return value_; }
  bool is_ready() const { return value_.has_value(); }
  Count warm_up_bars() const { return warm_; }
  Count unstable_bars() const { return unstable_; }
  void reset() {
    sum_ = 0.0;
    n_ = 0;
    value_.reset();
  }
  // The warm-up, unstable count and refused close are not part of the state; they come from the
  // constructor.
  Json save_state() const {
    Json j = Json::object();
    j["n"] = runtime::state::save(n_);
    j["sum"] = runtime::state::save(sum_);
    j["value"] = runtime::state::save(value_);
    return j;
  }
  Status load_state(const Json& d) {
    auto l = runtime::state::Loader::open(d);
    if (!l) return fail(std::move(l).error());
    KAVORA_TRY(l->field("n", n_));
    KAVORA_TRY(l->field("sum", sum_));
    KAVORA_TRY(l->field("value", value_));
    return {};
  }

 private:
  Count warm_, unstable_;
  double stop_on_;
  double sum_ = 0.0;
  // Counts closes, not bars, so gaps do not bring the warm-up nearer.
  std::uint64_t n_ = 0;
  std::optional<double> value_;
};

// A constant: a value before any bar, no state.
template <class O>
class Const {
 public:
  using Input = Snapshot;
  using Output = O;
  explicit Const(O v) : v_(std::move(v)) {}
  // The bar is not looked at, so even a bar without a candle yields the constant.
  std::optional<O> update(const Snapshot&) { return v_; }
  std::optional<O> value() const { return v_; }
  bool is_ready() const { return true; }
  // Zero lets the other leg of a Plus alone decide the warm-up.
  Count warm_up_bars() const { return 0; }
  Count unstable_bars() const { return 0; }
  void reset() {}

 private:
  O v_;
};

// close > previous close; absent on the first bar and on bars without a candle.
class Rising {
 public:
  using Input = Snapshot;
  using Output = bool;
  std::optional<bool> update(const Snapshot& s) {
    auto c = close_of(s);
    if (!c) {
      // `prev_` is kept, so the next candle is compared with the last close before the gap.
      value_.reset();
      return value_;
    }
    // The comparison must come before `prev_` is replaced; otherwise each close would be compared
    // with itself and never be rising.
    value_ = prev_ ? std::optional<bool>(*c > *prev_) : std::nullopt;
    prev_ = c;
    return value_;
  }
  std::optional<bool> value() const { return value_; }
  bool is_ready() const { return value_.has_value(); }
  Count warm_up_bars() const { return 2; }
  Count unstable_bars() const { return 0; }
  void reset() {
    prev_.reset();
    value_.reset();
  }
  Json save_state() const {
    Json j = Json::object();
    j["prev"] = runtime::state::save(prev_);
    j["value"] = runtime::state::save(value_);
    return j;
  }
  Status load_state(const Json& d) {
    auto l = runtime::state::Loader::open(d);
    if (!l) return fail(std::move(l).error());
    KAVORA_TRY(l->field("prev", prev_));
    KAVORA_TRY(l->field("value", value_));
    return {};
  }

 private:
  std::optional<double> prev_;
  std::optional<bool> value_;
};

// lhs + rhs over two owned chains, following the binary-operator counts.
class Plus {
 public:
  using Input = Snapshot;
  using Output = double;
  Plus(SnapChain<double> lhs, SnapChain<double> rhs) : lhs_(std::move(lhs)), rhs_(std::move(rhs)) {}

  std::optional<double> update(const Snapshot& s) {
    // Both legs are updated before either result is tested. Skipping the right leg when the left
    // is absent would leave it bars behind.
    auto a = lhs_.update(s);
    auto b = rhs_.update(s);
    value_ = a && b ? std::optional<double>(*a + *b) : std::nullopt;
    return value_;
  }
  std::optional<double> value() const { return value_; }
  bool is_ready() const { return value_.has_value(); }
  Count warm_up_bars() const { return max_count(lhs_.warm_up_bars(), rhs_.warm_up_bars()); }
  // The sum settles when its slower leg does, so the warm-up is taken off the larger stable count.
  // Legs with 6 + 1 and 2 + 7 bars give a warm-up of 6 and 9 - 6 = 3 unstable bars, not 7.
  Count unstable_bars() const { return sat_sub(max_count(lhs_.stable_bars(), rhs_.stable_bars()), warm_up_bars()); }
  void reset() {
    lhs_.reset();
    rhs_.reset();
    value_.reset();
  }
  Json save_state() const {
    Json j = Json::object();
    j["lhs"] = lhs_.save_state();
    j["rhs"] = rhs_.save_state();
    // The last sum is saved beside the legs because loading does not compute it again from them.
    j["value"] = runtime::state::save(value_);
    return j;
  }
  // The legs load their own nested states, so this node must be composed like the one that was
  // saved.
  Status load_state(const Json& d) {
    auto l = runtime::state::Loader::open(d);
    if (!l) return fail(std::move(l).error());
    KAVORA_TRY(l->child("lhs", lhs_));
    KAVORA_TRY(l->child("rhs", rhs_));
    KAVORA_TRY(l->field("value", value_));
    return {};
  }

  const SnapChain<double>& lhs() const { return lhs_; }

 private:
  SnapChain<double> lhs_, rhs_;
  std::optional<double> value_;
};

// A derived candle stream: merges `every` input candles into one (first
// open, highest high, lowest low, last close, summed volume) and yields it
// on the bar that completes it. Bars without a candle do not count.
class EveryN {
 public:
  using Input = Snapshot;
  using Output = Candle;
  // A `warm` of 0 stands for "not given" and falls back to `every`.
  explicit EveryN(std::uint64_t every, Count warm = 0) : every_(every), warm_(warm ? warm : every) {}

  std::optional<Candle> update(const Snapshot& s) {
    const Atom* a = s.find(Selector{});
    // Clearing first limits a merged candle to the bar that completes it; any other bar, gaps
    // included, reports nothing.
    out_.reset();
    if (!a || !a->candle) return out_;
    const Candle& c = *a->candle;
    // The first candle of a group replaces the accumulator whole, so nothing of the previous group
    // carries over.
    if (count_ == 0) {
      acc_ = c;
      acc_.volume = c.volume;
    } else {
      if (c.high > acc_.high) acc_.high = c.high;
      if (c.low < acc_.low) acc_.low = c.low;
      acc_.close = c.close;
      acc_.volume = acc_.volume + c.volume;
    }
    // With `every_` 3, bars closing at 1, 2, 3 merge into open 1, high 4, low 0, close 3, volume
    // 3. Setting the count back to 0 is what starts the next group.
    if (++count_ >= every_) {
      out_ = acc_;
      count_ = 0;
    }
    return out_;
  }
  std::optional<Candle> value() const { return out_; }
  bool is_ready() const { return out_.has_value(); }
  Count warm_up_bars() const { return warm_; }
  Count unstable_bars() const { return 0; }
  void reset() {
    count_ = 0;
    acc_ = Candle{};
    out_.reset();
  }
  // The state holds the group in progress and its count. The finished candle is left out, and
  // load_state clears it, so value() is absent after a load until a group completes.
  Json save_state() const {
    Json j = Json::object();
    j["count"] = runtime::state::save(count_);
    j["open"] = runtime::state::save(acc_.open);
    j["high"] = runtime::state::save(acc_.high);
    j["low"] = runtime::state::save(acc_.low);
    j["close"] = runtime::state::save(acc_.close);
    j["volume"] = runtime::state::save(acc_.volume);
    return j;
  }
  Status load_state(const Json& d) {
    auto l = runtime::state::Loader::open(d);
    if (!l) return fail(std::move(l).error());
    KAVORA_TRY(l->field("count", count_));
    KAVORA_TRY(l->field("open", acc_.open));
    KAVORA_TRY(l->field("high", acc_.high));
    KAVORA_TRY(l->field("low", acc_.low));
    KAVORA_TRY(l->field("close", acc_.close));
    KAVORA_TRY(l->field("volume", acc_.volume));
    out_.reset();
    return {};
  }

 private:
  std::uint64_t every_;
  Count warm_;
  std::uint64_t count_ = 0;
  Candle acc_{};
  std::optional<Candle> out_;
};

// What the one-bar leaves share: the last output (ready when there is
// one), one bar of warm-up, no state.
template <class In, class O>
class LastOutput {
 public:
  using Input = In;
  using Output = O;
  std::optional<O> value() const { return value_; }
  bool is_ready() const { return value_.has_value(); }
  Count warm_up_bars() const { return 1; }
  Count unstable_bars() const { return 0; }
  void reset() { value_.reset(); }

 protected:
  // Set by the update of the derived class, which must also clear it on a bar with no output, or
  // value() would repeat an older one.
  std::optional<O> value_;
};

// The hour of the bar's time (a calendar field); absent without a time.
class HourOf : public LastOutput<Snapshot, double> {
 public:
  std::optional<double> update(const Snapshot& s) {
    const Atom* a = s.find(Selector{});
    value_.reset();
    // Absent in three cases: no atom, no time on it, or a time that does not convert to a calendar
    // date.
    if (a && a->time)
      if (auto dt = a->time->to_datetime()) value_ = static_cast<double>(dt->hour);
    return value_;
  }
};

// The bar's first atom (or its candle, or its time), as a leaf reading the current bar.
template <class O>
class FirstOf : public LastOutput<Snapshot, O> {
 public:
  std::optional<O> update(const Snapshot& s) {
    const Atom* a = s.find(Selector{});
    value_.reset();
    if (!a) return value_;
    // The branch is chosen at compile time by the output type. Candle and time are copied as
    // optionals, so a missing one gives an absent output. The string form formats the close, and
    // bar(3) yields the text "3".
    if constexpr (std::is_same_v<O, Atom>)
      value_ = *a;
    else if constexpr (std::is_same_v<O, Candle>)
      value_ = a->candle;
    else if constexpr (std::is_same_v<O, Timestamp>)
      value_ = a->time;
    else if constexpr (std::is_same_v<O, runtime::SharedStr>)
      value_ = a->candle ? std::optional<O>(market::make_str(fmt::format("{}", a->candle->close))) : std::nullopt;
    return value_;
  }

 private:
  using LastOutput<Snapshot, O>::value_;
};

// Real input: the input times `k`, keeps a running count.
class Scale {
 public:
  using Input = double;
  using Output = double;
  explicit Scale(double k) : k_(k) {}
  std::optional<double> update(const double& x) {
    // The count never affects the output. It is there for the state: two nodes with equal outputs
    // but different numbers of updates save different states.
    ++n_;
    value_ = x * k_;
    return value_;
  }
  std::optional<double> value() const { return value_; }
  bool is_ready() const { return value_.has_value(); }
  Count warm_up_bars() const { return 1; }
  Count unstable_bars() const { return 0; }
  void reset() {
    n_ = 0;
    value_.reset();
  }
  Json save_state() const {
    Json j = Json::object();
    j["n"] = runtime::state::save(n_);
    j["value"] = runtime::state::save(value_);
    return j;
  }
  Status load_state(const Json& d) {
    auto l = runtime::state::Loader::open(d);
    if (!l) return fail(std::move(l).error());
    KAVORA_TRY(l->field("n", n_));
    KAVORA_TRY(l->field("value", value_));
    return {};
  }

 private:
  double k_;
  std::uint64_t n_ = 0;
  std::optional<double> value_;
};

// Atom input: the close, or absent without a candle.
class AtomClose : public LastOutput<Atom, double> {
 public:
  // Takes an atom instead of a snapshot, so its input type matches the output of FirstOf<Atom>.
  std::optional<double> update(const Atom& a) {
    value_ = a.candle ? std::optional<double>(a.candle->close) : std::nullopt;
    return value_;
  }
};

// Takes the node by value and moves it on, so a temporary can be passed directly and the chain
// owns its node.
template <class T>
auto snap(T node) {
  return runtime::erase(std::move(node));
}

}  // namespace kavora::testing::rt
