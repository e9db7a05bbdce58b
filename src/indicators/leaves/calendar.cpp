/*
 * Turns a calendar field chosen at run time into a compiled leaf. The id selects a marker type
 * through visit_calendar_field, and the lambda given to it either reads that marker's name or
 * builds the Calendar over the source and erases it.
 */
#include "indicators/leaves/calendar.hpp"

namespace kavora::indicators {

std::string_view calendar_field_name(CalendarFieldId id) noexcept {
  return visit_calendar_field(id, [](auto f) { return decltype(f)::name; });
}

// Scans the fields for an exact, case-sensitive match: "day" gives DayOfMonth, "Day" gives
// nothing.
std::optional<CalendarFieldId> calendar_field_by_name(std::string_view name) noexcept {
  for (CalendarFieldId id : kCalendarFields)
    if (calendar_field_name(id) == name) return id;
  return std::nullopt;
}

namespace {
template <class S>
runtime::Chain<typename S::Input, double> make_calendar(CalendarFieldId id, S source) {
  // Erasing inside the lambda gives all twelve branches one return type, which the visitor's
  // decltype(auto) requires. Only one branch runs, so the source is moved once.
  return visit_calendar_field(id, [&](auto f) {
    using F = decltype(f);
    return runtime::erase(Calendar<F, S>(std::move(source)));
  });
}
}  // namespace

runtime::Chain<market::Atom, double> calendar_chain(CalendarFieldId id) {
  return make_calendar(id, Identity<market::Atom>{});
}
runtime::Chain<market::Atom, double> calendar_chain(CalendarFieldId id, AtomAtomChain source) {
  return make_calendar(id, std::move(source));
}
runtime::Chain<snapshot::Snapshot, double> calendar_chain(CalendarFieldId id, SnapAtomChain source) {
  return make_calendar(id, std::move(source));
}

}  // namespace kavora::indicators

namespace kavora {
#define KAVORA_CALENDAR(F, S) template class runtime::Erased<indicators::Calendar<F, S>>;
KAVORA_CALENDAR_FIELDS_OVER(KAVORA_CALENDAR, indicators::Identity<market::Atom>)
KAVORA_CALENDAR_FIELDS_OVER(KAVORA_CALENDAR, indicators::AtomAtomChain)
KAVORA_CALENDAR_FIELDS_OVER(KAVORA_CALENDAR, indicators::SnapAtomChain)
#undef KAVORA_CALENDAR
}  // namespace kavora
