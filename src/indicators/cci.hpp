#pragma once
// Cci<In>: the commodity channel index of a Real source: how far the newest
// value lies from the mean of the last `period` values, in units of 0.015
// times their mean absolute deviation; 0 when the deviation is zero. The
// mean is the window's running sum over the period (never recomputed from
// the window), so a NaN keeps the index NaN until a reset or a load. A bar
// without a source value yields nothing and leaves the window untouched.
#include <optional>

#include "indicators/instances.hpp"
#include "indicators/stats/window_stats.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

// What Cci's constructor would stop with: a period of 0 gives
// "window period must be greater than zero".
Status cci_check(Count period);

template <class In>
class Cci {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, double>;

  // Stops as cci_check says.
  Cci(Source source, Count period);
  static Result<Cci> create(Source source, Count period);

  std::optional<double> update(const In& in);
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // max(w, 1) + period - 1, u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  Count stable_bars() const;
  void reset();
  // {"source", "stats", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return stats_.period(); }
  const Source& source() const noexcept { return source_; }
  const WindowStats& stats() const noexcept { return stats_; }

 private:
  Source source_;
  WindowStats stats_;
  std::optional<double> value_;
};

}  // namespace kavora::indicators

#define KAVORA_CCI_EXTERN(R) \
  extern template class ::kavora::indicators::Cci<R>; \
  KAVORA_EXTERN_NODE(::kavora::indicators::Cci<R>)
KAVORA_FOR_EACH_ROOT(KAVORA_CCI_EXTERN)
#undef KAVORA_CCI_EXTERN
