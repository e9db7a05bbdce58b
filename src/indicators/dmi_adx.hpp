#pragma once
// Dmi<In> and Adx<In>: Wilder's directional movement system over a candle
// source. Dmi yields +DI and -DI, the Wilder-smoothed upward and downward
// movement as percentages of the Wilder-smoothed true range; Adx adds the
// Wilder average of DX = 100 |+DI - -DI| / (+DI + -DI). A bar without a
// candle changes nothing; Dmi then yields nothing, while a seeded Adx
// yields its last record again.
#include <array>
#include <optional>
#include <string_view>

#include "indicators/instances.hpp"
#include "indicators/smoothing/wilder_state.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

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
  // Present while both lines are.
  std::optional<DmiValue> value() const noexcept;
  bool is_ready() const noexcept { return plus_di_.has_value() && minus_di_.has_value(); }
  // max(w, 1) + period, u + s(period), and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  Count stable_bars() const;
  void reset();
  // {"minus_di", "minus_dm", "plus_di", "plus_dm", "prev", "source", "true_range"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return true_range_.period(); }
  const Source& source() const noexcept { return source_; }

 private:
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
  // Present while the three lines are.
  std::optional<AdxValue> value() const noexcept;
  bool is_ready() const noexcept { return plus_di_ && minus_di_ && adx_; }
  // max(w, 1) + n + m - 1, u + s(n) + s(m), and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  Count stable_bars() const;
  void reset();
  // {"adx", "dmi", "dx", "minus_di", "plus_di"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return dmi_.period(); }
  Count adx_period() const noexcept { return dx_.period(); }
  const Dmi<In>& dmi() const noexcept { return dmi_; }

 private:
  Dmi<In> dmi_;
  WilderState dx_;
  std::optional<double> plus_di_;
  std::optional<double> minus_di_;
  std::optional<double> adx_;
};

}  // namespace kavora::indicators

// The node and its erased form, for every root. The node's members are
// instantiated as well, since the composite nodes call them directly.
#define KAVORA_DMI_ADX_EXTERN(R)                      \
  extern template class ::kavora::indicators::Dmi<R>; \
  KAVORA_EXTERN_NODE(::kavora::indicators::Dmi<R>)    \
  extern template class ::kavora::indicators::Adx<R>; \
  KAVORA_EXTERN_NODE(::kavora::indicators::Adx<R>)
KAVORA_FOR_EACH_CANDLE_ROOT(KAVORA_DMI_ADX_EXTERN)
#undef KAVORA_DMI_ADX_EXTERN
