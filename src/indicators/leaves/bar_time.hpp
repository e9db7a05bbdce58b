#pragma once
// The leaves that read the bar's time itself: IsWeekday and IsWeekend tell
// whether the UTC date of the bar is a working day (Monday to Friday) or a
// weekend day, and CurrentTime passes the bar's Timestamp on unchanged. An
// atom without a time gives nothing; the weekday leaves also give nothing
// outside the years -9999 to 9999, while CurrentTime checks no range.
#include <optional>

#include "indicators/leaves/leaf.hpp"
#include "indicators/leaves/pick.hpp"
#include "time/timestamp.hpp"

namespace kavora::indicators {

template <bool Weekend>
struct WeekdayReader {
  using Output = bool;
  std::optional<bool> read(const market::Atom& a) const noexcept {
    if (!a.time) return std::nullopt;
    const auto dt = a.time->to_datetime();
    if (!dt) return std::nullopt;
    const bool weekend = dt->iso_weekday >= 6;
    return Weekend ? weekend : !weekend;
  }
};

struct TimeReader {
  using Output = time::Timestamp;
  std::optional<time::Timestamp> read(const market::Atom& a) const noexcept { return a.time; }
};

template <AtomSource S = Identity<market::Atom>>
class IsWeekday : public AtomLeaf<S, WeekdayReader<false>> {
 public:
  using AtomLeaf<S, WeekdayReader<false>>::AtomLeaf;
  // Over the atom it is fed.
  IsWeekday() requires std::same_as<S, Identity<market::Atom>> : AtomLeaf<S, WeekdayReader<false>>(S{}) {}
};

template <AtomSource S = Identity<market::Atom>>
class IsWeekend : public AtomLeaf<S, WeekdayReader<true>> {
 public:
  using AtomLeaf<S, WeekdayReader<true>>::AtomLeaf;
  IsWeekend() requires std::same_as<S, Identity<market::Atom>> : AtomLeaf<S, WeekdayReader<true>>(S{}) {}
};

template <AtomSource S>
class CurrentTime : public AtomLeaf<S, TimeReader> {
 public:
  using AtomLeaf<S, TimeReader>::AtomLeaf;
};

}  // namespace kavora::indicators

#define KAVORA_WEEKDAY_SOURCES(X)        \
  X(::kavora::indicators::PickAny)       \
  X(::kavora::indicators::SnapAtomChain) \
  X(::kavora::indicators::AtomAtomChain) \
  X(::kavora::indicators::Identity<::kavora::market::Atom>)

namespace kavora {
#define KAVORA_EXTERN_WEEKDAY(S)                                   \
  extern template class runtime::Erased<indicators::IsWeekday<S>>; \
  extern template class runtime::Erased<indicators::IsWeekend<S>>;
KAVORA_WEEKDAY_SOURCES(KAVORA_EXTERN_WEEKDAY)
#undef KAVORA_EXTERN_WEEKDAY
extern template class runtime::Erased<indicators::CurrentTime<indicators::SnapAtomChain>>;
}  // namespace kavora
