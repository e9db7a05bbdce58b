#pragma once
// Donchian<In>: the highest value of a high source and the lowest value of
// a low source over their last `period` values, and their midpoint
// (lower + upper) × 0.5. Each half is a rolling extreme over its own
// source; a source bar without a value does not advance that half's window
// and gives no record.
#include <optional>

#include "indicators/node/band_lines.hpp"
#include "indicators/operators/extreme.hpp"
#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

struct DonchianTag {};
using DonchianValue = BandLines<DonchianTag>;

// donchian(high, low, period=20).
inline constexpr ParamDescription kDonchianParams[] = {
    describe::child("high", "high", "the values whose highest is taken"),
    describe::child("low", "low", "the values whose lowest is taken"),
    describe::count("period", 20, describe::window(sizeof(ExtremeEntry), "window period must be greater than zero"),
                    "the window of the extremes"),
};
inline constexpr NodeDescription kDonchianNode{"donchian", "bands", kDonchianParams,
                                               "Donchian channel of `high` and `low`: {upper, middle, lower}.",
                                               BandLines<DonchianTag>::kLineNames};

// What Donchian's constructor would stop with.
Status donchian_check(Count period);

template <class In>
class Donchian {
 public:
  using Input = In;
  using Output = DonchianValue;
  using Source = RealChain<In>;

  // Both sources read the same input; stops as donchian_check says.
  Donchian(Source high, Source low, Count period);
  static Result<Donchian> create(Source high, Source low, Count period);

  std::optional<DonchianValue> update(const In& in);
  std::optional<DonchianValue> value() const noexcept { return band_record<DonchianTag>(upper_, middle_, lower_); }
  bool is_ready() const noexcept { return upper_ && middle_ && lower_; }
  // The later half's warm-up; the later half's (warm-up + source unstable)
  // less that; their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset();
  // {"high", "low", "lower", "middle", "upper"}, each half as the rolling
  // extreme saves itself.
  Json save_state() const;
  Status load_state(const Json& doc);

  std::optional<double> upper() const noexcept { return upper_; }
  std::optional<double> middle() const noexcept { return middle_; }
  std::optional<double> lower() const noexcept { return lower_; }
  Count period() const noexcept { return high_.period(); }

 private:
  void clear_lines() noexcept {
    upper_.reset();
    middle_.reset();
    lower_.reset();
  }

  Extreme<Source, MaxOp> high_;
  Extreme<Source, MinOp> low_;
  std::optional<double> upper_;
  std::optional<double> middle_;
  std::optional<double> lower_;
};

}  // namespace kavora::indicators

KAVORA_EXTERN_NODES(Donchian)
