#pragma once
// Macd<In>: moving average convergence/divergence of a Real source. A fast
// and a slow exponential average of the source give the MACD line (fast -
// slow), an exponential average of that line gives the signal line, and the
// histogram is their difference. All three averages are seeded by their
// first sample, so the first record is (0, 0, 0) for a finite value. A bar
// without a source value yields nothing and leaves the averages where they
// were.
#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <span>
#include <type_traits>

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/ema_state.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// One bar of the three MACD lines.
struct MacdValue {
  double macd = 0.0;
  double signal = 0.0;
  double histogram = 0.0;

  // The line names, in line order.
  static constexpr std::array<std::string_view, 3> kLineNames = {"macd", "signal", "histogram"};
  static constexpr std::array<const char*, 3> kLines = {kLineNames[0].data(), kLineNames[1].data(),
                                                        kLineNames[2].data()};
  // Line k (k < kLines.size()); any other k gives NaN.
  double line(std::size_t k) const noexcept {
    switch (k) {
      case 0: return macd;
      case 1: return signal;
      case 2: return histogram;
      default: return std::numeric_limits<double>::quiet_NaN();
    }
  }
  friend bool operator==(const MacdValue&, const MacdValue&) = default;
};

// macd(source, fast=12, slow=26, signal=9): moving average convergence/divergence.
inline constexpr ParamDescription kMacdParams[] = {
    describe::child("source", "close", "the values averaged"),
    describe::count("fast", 12, describe::non_zero("alpha must be in (0, 1]"), "the fast average's period"),
    describe::count("slow", 26, describe::non_zero("alpha must be in (0, 1]"), "the slow average's period"),
    describe::count("signal", 9, describe::non_zero("alpha must be in (0, 1]"), "the signal average's period"),
};
inline constexpr NodeDescription kMacdNode{"macd", "macd", kMacdParams, "MACD of `source`: {macd, signal, histogram}.",
                                           MacdValue::kLineNames};

// What Macd's constructor would stop with: the smoothing factors
// 2 / (n + 1) of fast, slow and signal, in that order, the first one outside
// (0, 1] (a period of 0) giving "alpha must be in (0, 1]".
Status macd_check(Count fast, Count slow, Count signal);

template <class In>
class Macd {
 public:
  using Input = In;
  using Output = MacdValue;
  using Source = runtime::Chain<In, double>;

  // Stops as macd_check says; fast need not be below slow.
  Macd(Source source, Count fast, Count slow, Count signal);
  static Result<Macd> create(Source source, Count fast, Count slow, Count signal);

  std::optional<MacdValue> update(const In& in) {
    const std::optional<double> x = source_.update(in);
    if (!x) {
      macd_.reset();
      signal_.reset();
      histogram_.reset();
      return std::nullopt;
    }
    const double f = fast_.update(*x);
    const double s = slow_.update(*x);
    const double m = f - s;
    const double sig = signal_ema_.update(m);
    const double h = m - sig;
    macd_ = m;
    signal_ = sig;
    histogram_ = h;
    return MacdValue{m, sig, h};
  }

  // update over a column of inputs, each row's record into `sink`, the
  // three averages side by side in locals.
  template <class Sink>
  void column(std::span<const In> in, const Sink& sink) {
    if (in.empty()) return;
    EmaState::Run fast = fast_.run();
    EmaState::Run slow = slow_.run();
    EmaState::Run sig = signal_ema_.run();
    bool have = false;
    double m = 0.0, g = 0.0, h = 0.0;
    runtime::with_source_rows(source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
      // The running values in locals of this run: stores to the sink could
      // alias whatever is reached by reference, forcing a reload per row.
      EmaState::Run f = fast, s = slow, q = sig;
      bool hv = have;
      double lm = m, lg = g, lh = h;
      // Row i: the three averages step (Seeded: all three are seeded, so
      // without the seeding test) and the record goes out.
      auto one = [&](auto seeded, std::size_t i) __attribute__((always_inline)) {
        if (!rows.has(i)) {
          hv = false;
          sink.none(b + i);
          return;
        }
        using Seeded = decltype(seeded);
        auto step = [](EmaState::Run & r, double v) __attribute__((always_inline)) {
          if constexpr (Seeded::value) {
            return r.step_seeded(v);
          } else {
            return r.step(v);
          }
        };
        const double x = rows.get(i);
        const double fv = step(f, x);
        const double sv = step(s, x);
        lm = fv - sv;
        lg = step(q, lm);
        lh = lm - lg;
        hv = true;
        sink.put(b + i, MacdValue{lm, lg, lh});
      };
      std::size_t i = 0;
      // Until all three are seeded (the first present row, or a restored
      // state seeded in part).
      for (; i < n && !(f.seeded && s.seeded && q.seeded); ++i) one(std::false_type{}, i);
      for (; i < n; ++i) one(std::true_type{}, i);
      fast = f;
      slow = s;
      sig = q;
      have = hv;
      m = lm;
      g = lg;
      h = lh;
    });
    fast_.commit(fast);
    slow_.commit(slow);
    signal_ema_.commit(sig);
    // The stored lines are the last row's.
    if (have) {
      macd_ = m;
      signal_ = g;
      histogram_ = h;
    } else {
      macd_.reset();
      signal_.reset();
      histogram_.reset();
    }
  }

  // The three stored lines, when all three are present.
  std::optional<MacdValue> value() const noexcept {
    if (!macd_ || !signal_ || !histogram_) return std::nullopt;
    return MacdValue{*macd_, *signal_, *histogram_};
  }
  bool is_ready() const noexcept { return macd_ && signal_ && histogram_; }
  // max(w, 1); max(k(fast), k(slow)) + u + k(signal), where k is the
  // settling tail of an exponential average; their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset();
  // {"fast", "histogram", "macd", "signal", "signal_ema", "slow", "source"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  const Source& source() const noexcept { return source_; }
  const EmaState& fast() const noexcept { return fast_; }
  const EmaState& slow() const noexcept { return slow_; }
  const EmaState& signal_ema() const noexcept { return signal_ema_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  Source source_;
  EmaState fast_;
  EmaState slow_;
  EmaState signal_ema_;
  std::optional<double> macd_;
  std::optional<double> signal_;
  std::optional<double> histogram_;
};

}  // namespace kavora::indicators

extern template class ::kavora::indicators::Macd<::kavora::snapshot::Snapshot>;
KAVORA_EXTERN_NODE(::kavora::indicators::Macd<::kavora::snapshot::Snapshot>)
extern template class ::kavora::indicators::Macd<::kavora::market::Atom>;
KAVORA_EXTERN_NODE(::kavora::indicators::Macd<::kavora::market::Atom>)
extern template class ::kavora::indicators::Macd<double>;
KAVORA_EXTERN_NODE(::kavora::indicators::Macd<double>)
