#pragma once
// Every<In>: a boolean clock that yields true on every `period`-th update
// and false on the others, whatever its input holds. The first pulse comes
// on update `period`, so each pulse closes a full block of bars; a period
// of 1 fires on every bar and a period of 0 never fires.
#include <optional>

#include "indicators/node/instances.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/sat.hpp"

namespace kavora::indicators {

using kavora::Count;

template <class In>
class Every {
 public:
  using Input = In;
  using Output = bool;

  explicit Every(Count period) noexcept : period_(period) {}

  std::optional<bool> update(const In&) noexcept {
    seen_ = sat_add(seen_, 1);
    last_ = period_ != 0 && seen_ % period_ == 0;
    return last_;
  }
  std::optional<bool> value() const noexcept { return last_; }
  bool is_ready() const noexcept { return last_.has_value(); }
  Count warm_up_bars() const noexcept { return 0; }
  Count unstable_bars() const noexcept { return 0; }
  Count stable_bars() const noexcept { return 0; }
  void reset() noexcept {
    seen_ = 0;
    last_.reset();
  }

  // {"last", "period", "seen"}; the period is compared on load, never taken.
  Json save_state() const;
  Status load_state(const Json& state);

  Count period() const noexcept { return period_; }
  Count seen() const noexcept { return seen_; }

 private:
  Count period_;
  Count seen_ = 0;
  std::optional<bool> last_;
};

}  // namespace kavora::indicators

extern template class ::kavora::indicators::Every<::kavora::snapshot::Snapshot>;
extern template class ::kavora::indicators::Every<::kavora::market::Atom>;
KAVORA_EXTERN_NODE(::kavora::indicators::Every<::kavora::snapshot::Snapshot>)
KAVORA_EXTERN_NODE(::kavora::indicators::Every<::kavora::market::Atom>)
