/*
 * Compiles the erased weekday, weekend and current-time leaves once, matching the extern
 * declarations that spare including units the work.
 */
#include "indicators/leaves/bar_time.hpp"

namespace kavora {
#define KAVORA_WEEKDAY(S)                                   \
  template class runtime::Erased<indicators::IsWeekday<S>>; \
  template class runtime::Erased<indicators::IsWeekend<S>>;
KAVORA_WEEKDAY_SOURCES(KAVORA_WEEKDAY)
#undef KAVORA_WEEKDAY
template class runtime::Erased<indicators::CurrentTime<indicators::SnapAtomChain>>;
}  // namespace kavora
