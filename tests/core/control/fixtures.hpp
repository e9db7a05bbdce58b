#pragma once
// Sources for the control-flow tests. Script<I, O> yields script[i] on its
// i-th update whatever it is fed (nothing past the end), reports the
// accounting it is given, saves its bar counter ({"bars": n}) and refuses
// anything but such an object; it can be told to stop on a bar. The bar
// helpers build snapshots of one unnamed asset, and the leaf chains read
// them as the document leaves do.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/pick.hpp"
#include "node_fixtures.hpp"

namespace kavora::testing::control {

using ::kavora::testing::candle;
using ::kavora::testing::kInf;
using ::kavora::testing::kNaN;

struct Accounting {
  Count warm = 1;
  Count unstable = 0;
  std::optional<Count> stop_at;  // stops on this update (1-based)

  Accounting() = default;
  Accounting(Count w, Count u, std::optional<Count> stop = std::nullopt) : warm(w), unstable(u), stop_at(stop) {}
};

template <class I, class O>
class Script {
 public:
  using Input = I;
  using Output = O;
  explicit Script(std::vector<std::optional<O>> script, Accounting a = {}) : script_(std::move(script)), a_(a) {}

  std::optional<O> update(const I&) {
    ++bars_;
    if (a_.stop_at && bars_ == *a_.stop_at) stop("script stopped");
    last_ = bars_ <= script_.size() ? script_[bars_ - 1] : std::nullopt;
    return last_;
  }
  std::optional<O> value() const { return last_; }
  bool is_ready() const { return last_.has_value(); }
  Count warm_up_bars() const { return a_.warm; }
  Count unstable_bars() const { return a_.unstable; }
  void reset() {
    bars_ = 0;
    last_.reset();
  }
  Json save_state() const { return count_state("bars", bars_); }
  Status load_state(const Json& j) {
    KAVORA_TRY(load_count(j, "bars", bars_));
    last_ = bars_ >= 1 && bars_ <= script_.size() ? script_[bars_ - 1] : std::nullopt;
    return {};
  }
  std::uint64_t bars() const { return bars_; }

 private:
  std::vector<std::optional<O>> script_;
  Accounting a_;
  std::uint64_t bars_ = 0;
  std::optional<O> last_;
};

template <class I, class O>
runtime::Chain<I, O> script(std::vector<std::optional<O>> s, Accounting a = {}) {
  return runtime::erase(Script<I, O>(std::move(s), a));
}

using OptB = std::optional<bool>;
using OptD = std::optional<double>;
using OptC = std::optional<Candle>;
inline const OptB T = true, F = false, A = std::nullopt;

// A plain candle around a close.
inline Candle around(double c, double v = 1.0) { return Candle{c - 0.5, c + 1.0, c - 1.0, c, v}; }

inline Snapshot bar(const Candle& c) { return Snapshot::of_atom(Atom::of_candle(c)); }
inline Snapshot no_candle() { return Snapshot::of_atom(Atom{}); }

inline std::vector<Snapshot> bars_of(const std::vector<OptC>& cs) {
  std::vector<Snapshot> out;
  for (const auto& c : cs) out.push_back(c ? bar(*c) : no_candle());
  return out;
}
// n bars with a wandering close, every `gap`-th one without a candle.
inline std::vector<Snapshot> walk(int n, int gap = 0) {
  std::vector<Snapshot> out;
  double x = 100.0;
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

// The document leaves over the bar's only asset.
inline runtime::Chain<Snapshot, Candle> current_bar() {
  return runtime::erase(indicators::CurrentBar<indicators::SnapAtomChain>(runtime::erase(indicators::Pick())));
}
inline runtime::Chain<Snapshot, double> field(indicators::CandleFieldId id) {
  return indicators::field_chain(id, runtime::erase(indicators::Pick()));
}
inline runtime::Chain<Snapshot, double> close() { return field(indicators::CandleFieldId::Close); }

inline std::vector<double> zeros(std::size_t n) { return std::vector<double>(n, 0.0); }

inline std::string load_error(Status st) { return st ? std::string("<ok>") : st.error(); }

}  // namespace kavora::testing::control
