#pragma once
// Dmi<In> and Adx<In>: Wilder's directional movement system over a candle
// source. Dmi yields +DI and -DI, the Wilder-smoothed upward and downward
// movement as percentages of the Wilder-smoothed true range; Adx adds the
// Wilder average of DX = 100 |+DI - -DI| / (+DI + -DI). A bar without a
// candle changes nothing; Dmi then yields nothing, while a seeded Adx
// yields its last record again.
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/wilder_state.hpp"
#include "indicators/bar/true_range.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// dmi(period=14) and adx(period=14) over candles.
inline constexpr ParamDescription kDirectionalParams[] = {
    describe::child("source", "current", "the candles read"),
    describe::count("period", 14, describe::non_zero("Wilder period must be greater than zero"),
                    "the Wilder smoothing period"),
};

struct DmiValue {
  double plus_di = 0.0;
  double minus_di = 0.0;
  // The lines by name, in record order.
  static constexpr std::array<std::string_view, 2> kLines = {"plus_di", "minus_di"};
  std::array<double, 2> lines() const noexcept { return {plus_di, minus_di}; }
  friend bool operator==(const DmiValue&, const DmiValue&) = default;
};

struct AdxValue {
  double plus_di = 0.0;
  double minus_di = 0.0;
  double adx = 0.0;
  // The lines by name, in record order.
  static constexpr std::array<std::string_view, 3> kLines = {"plus_di", "minus_di", "adx"};
  std::array<double, 3> lines() const noexcept { return {plus_di, minus_di, adx}; }
  friend bool operator==(const AdxValue&, const AdxValue&) = default;
};

inline constexpr NodeDescription kDmiNode{"dmi", "trend / directional", kDirectionalParams,
                                          "Directional movement index: {plus_di, minus_di}.", DmiValue::kLines};
inline constexpr NodeDescription kAdxNode{"adx", "trend / directional", kDirectionalParams,
                                          "Average directional index: {plus_di, minus_di, adx}.", AdxValue::kLines};

template <class In>
class Adx;

template <class In>
class Dmi {
 public:
  using Input = In;
  using Output = DmiValue;
  using Source = runtime::Chain<In, market::Candle>;

  // Stops as wilder_check (rma.hpp) says.
  Dmi(Source source, Count period);
  static Result<Dmi> create(Source source, Count period);

  std::optional<DmiValue> update(const In& in);
  // update over a column of inputs, each row's result into `sink`. Rows run
  // through update's own code until the node is steady (a previous candle,
  // the three averages seeded, both lines present); from then on with that
  // state in locals.
  template <class Sink>
  void column(std::span<const In> in, const Sink& sink) {
    runtime::with_source_rows(source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
      std::size_t i = 0;
      for (; i < n && !steady(); ++i) emit(sink, b + i, take(candle_at(rows, i)));
      if (i == n) return;
      // Locals over the rest of the run (the sink's stores cannot alias
      // them), stored back at its end, so a stop in a later run of the
      // source leaves the node holding exactly the rows it took.
      Steady r = steady_run();
      for (; i < n; ++i) {
        if (rows.has(i)) {
          r.step(rows.get(i));
          sink.put(b + i, DmiValue{r.plus_di(), r.minus_di()});
        } else {
          sink.none(b + i);
        }
      }
      commit(r);
    });
  }
  // Present while both lines are.
  std::optional<DmiValue> value() const noexcept;
  bool is_ready() const noexcept { return plus_di_.has_value() && minus_di_.has_value(); }
  // max(w, 1) + period, u + s(period), and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset();
  // {"minus_di", "minus_dm", "plus_di", "plus_dm", "prev", "source", "true_range"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return true_range_.period(); }
  const Source& source() const noexcept { return source_; }

 private:
  friend class Adx<In>;

  // update after the source: from the candle it yielded, or none.
  std::optional<DmiValue> take(const std::optional<market::Candle>& c);
  // Row i of a source run, and a row's result into a sink.
  template <class Rows>
  static std::optional<market::Candle> candle_at(const Rows& rows, std::size_t i) {
    if (!rows.has(i)) return std::nullopt;
    return rows.get(i);
  }
  template <class Sink, class R>
  static void emit(const Sink& sink, std::size_t i, const std::optional<R>& v) {
    if (v) {
      sink.put(i, *v);
    } else {
      sink.none(i);
    }
  }

  // A previous candle, the three averages seeded over one period and both
  // lines present: then every candle moves all of them.
  bool steady() const noexcept {
    return prev_ && plus_di_ && minus_di_ && plus_dm_.value() && minus_dm_.value() && true_range_.value() &&
           plus_dm_.period() == true_range_.period() && minus_dm_.period() == true_range_.period();
  }
  // The steady state as plain values, for the batch loops: step(c) is
  // take(c) from a present candle, with the same arithmetic.
  struct Steady {
    using Pair = WilderState::Pair;
    double prev_high;
    double prev_low;
    double prev_close;
    Pair dm;  // the plus and minus averages
    double true_range;
    Pair di;      // the plus and minus lines
    double keep;  // -1.0 + period
    double period_f;

    double plus_di() const noexcept { return di[0]; }
    double minus_di() const noexcept { return di[1]; }
    // Inlined: a call would keep the running state in memory.
    [[gnu::always_inline]] void step(const market::Candle& c) noexcept {
      const double h = c.high, l = c.low;
      // The upward and downward moves, a lane each; a move counts when it
      // is positive and exceeds the other one. Selected lane by lane without
      // a branch (the comparison goes either way from bar to bar).
      const Pair move = {h - prev_high, prev_low - l};
      const Pair other = {move[1], move[0]};
      const Pair zero = {0.0, 0.0};
      const Pair counted = ((other < move) & (zero < move)) ? move : zero;
      const double tr = true_range_after(h, l, prev_close);
      prev_high = h;
      prev_low = l;
      prev_close = c.close;
      dm = WilderState::next(dm, counted, keep, period_f);
      true_range = WilderState::next(true_range, tr, keep, period_f);
      if (true_range == 0.0) {
        di = Pair{0.0, 0.0};
      } else {
        di = (dm * 100.0) / true_range;
      }
    }
  };
  // Precondition for both: steady().
  Steady steady_run() const noexcept {
    const WilderState::Run t = true_range_.run();
    return Steady{(*prev_)[0],
                  (*prev_)[1],
                  (*prev_)[2],
                  WilderState::Pair{*plus_dm_.value(), *minus_dm_.value()},
                  *true_range_.value(),
                  WilderState::Pair{*plus_di_, *minus_di_},
                  t.keep,
                  t.period_f};
  }
  void commit(const Steady& r) noexcept {
    prev_ = std::array<double, 3>{r.prev_high, r.prev_low, r.prev_close};
    commit_value(plus_dm_, r.dm[0]);
    commit_value(minus_dm_, r.dm[1]);
    commit_value(true_range_, r.true_range);
    plus_di_ = r.plus_di();
    minus_di_ = r.minus_di();
  }
  static void commit_value(WilderState& w, double v) noexcept {
    WilderState::Run r = w.run();
    r.value = v;
    w.commit(r);
  }

  Source source_;
  std::optional<std::array<double, 3>> prev_;  // high, low, close
  WilderState plus_dm_;
  WilderState minus_dm_;
  WilderState true_range_;
  std::optional<double> plus_di_;
  std::optional<double> minus_di_;
};

template <class In>
class Adx {
 public:
  using Input = In;
  using Output = AdxValue;
  using Source = runtime::Chain<In, market::Candle>;

  // The ADX smoothing with the directional movement's period.
  Adx(Source source, Count period);
  // Periods n (directional movement) and m (ADX); stops as wilder_check says.
  Adx(Source source, Count period, Count adx_period);
  static Result<Adx> create(Source source, Count period);
  static Result<Adx> create(Source source, Count period, Count adx_period);

  std::optional<AdxValue> update(const In& in);
  // update over a column of inputs, each row's result into `sink`: the
  // candles from the directional movement's source. Rows run through
  // update's own code until the node is steady (its directional movement
  // steady, the ADX average seeded, the three lines present and equal to
  // what the averages last gave); from then on with that state in locals.
  template <class Sink>
  void column(std::span<const In> in, const Sink& sink) {
    runtime::with_source_rows(dmi_.source_, in, [&](const auto& rows, std::size_t b, std::size_t n) {
      std::size_t i = 0;
      for (; i < n && !steady(); ++i) Dmi<In>::emit(sink, b + i, take(Dmi<In>::candle_at(rows, i)));
      if (i == n) return;
      // Locals over the rest of the run (the sink's stores cannot alias
      // them), stored back at its end, so a stop in a later run of the
      // source leaves the node holding exactly the rows it took.
      typename Dmi<In>::Steady d = dmi_.steady_run();
      const WilderState::Run a = dx_.run();
      const double keep = a.keep, period_f = a.period_f;
      double adx = a.value;
      for (; i < n; ++i) {
        if (rows.has(i)) {
          d.step(rows.get(i));
          const double p = d.plus_di(), q = d.minus_di();
          const double total = p + q;
          const double dx = total == 0.0 ? 0.0 : (std::fabs(p - q) * 100.0) / total;
          adx = WilderState::next(adx, dx, keep, period_f);
        }
        sink.put(b + i, AdxValue{d.plus_di(), d.minus_di(), adx});
      }
      dmi_.commit(d);
      Dmi<In>::commit_value(dx_, adx);
      plus_di_ = d.plus_di();
      minus_di_ = d.minus_di();
      adx_ = adx;
    });
  }
  // Present while the three lines are.
  std::optional<AdxValue> value() const noexcept;
  bool is_ready() const noexcept { return plus_di_ && minus_di_ && adx_; }
  // max(w, 1) + n + m - 1, u + s(n) + s(m), and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset();
  // {"adx", "dmi", "dx", "minus_di", "plus_di"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return dmi_.period(); }
  Count adx_period() const noexcept { return dx_.period(); }
  const Dmi<In>& dmi() const noexcept { return dmi_; }

 private:
  // What the node holds, in the order its state document lists it (node/lifecycle.hpp).
  template <class Self>
  static auto state_of(Self& self);
  // update after the source: from the candle it yielded, or none.
  std::optional<AdxValue> take(const std::optional<market::Candle>& c);
  // The directional movement steady, the ADX average seeded and the three
  // lines present, each holding the bits its average last gave (as they do
  // in any run; a loaded state may say otherwise and then runs row by row).
  bool steady() const noexcept {
    return dmi_.steady() && dx_.value() && plus_di_ && minus_di_ && adx_ && same_bits(*plus_di_, *dmi_.plus_di_) &&
           same_bits(*minus_di_, *dmi_.minus_di_) && same_bits(*adx_, *dx_.value());
  }
  static bool same_bits(double a, double b) noexcept {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  }

  Dmi<In> dmi_;
  WilderState dx_;
  std::optional<double> plus_di_;
  std::optional<double> minus_di_;
  std::optional<double> adx_;
};

}  // namespace kavora::indicators

// The node and its erased form, for every root. The node's members are
// instantiated as well, since the composite nodes call them directly.
KAVORA_EXTERN_CANDLE_NODES(Dmi)
KAVORA_EXTERN_CANDLE_NODES(Adx)
