// The calendar leaves: the UTC date and time fields of the atom's time
// (`year` ... `unix_millis`) and the weekday signals. Without a source a
// leaf reads the atom it is fed (atom root); with an `AtomSource` it reads
// the atoms a copy of that source's chain yields, in the source's root. An
// atom without a time yields nothing (the signals read False).
#include "constructors/calendar.hpp"

#include <variant>

#include "bind/args.hpp"
#include "bind/entry.hpp"
#include "constructors/sources.hpp"
#include "indicators/leaves/bar_time.hpp"
#include "indicators/leaves/calendar.hpp"

namespace kavora::py::constructors {

using bind::Ref;
using indicators::CalendarFieldId;

namespace {

template <CalendarFieldId Id, const bind::Params<1>& P>
Ref calendar(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  AtomSourceArg src(a[0], "source");
  if (!src.given()) return classes::wrap_indicator(AnySource(indicators::calendar_chain(Id)));
  carriers::AnyAtomSource copy = src.copy();
  return std::visit(
      [](auto&& chain) { return classes::wrap_indicator(AnySource(indicators::calendar_chain(Id, std::move(chain)))); },
      std::move(copy.variant()));
}

template <template <class> class Leaf, const bind::Params<1>& P>
Ref weekday(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  AtomSourceArg src(a[0], "source");
  if (!src.given()) return classes::wrap_signal(carriers::box(Leaf<indicators::Identity<Atom>>()));
  carriers::AnyAtomSource copy = src.copy();
  return std::visit(
      [](auto&& chain) {
        using S = std::decay_t<decltype(chain)>;
        return classes::wrap_signal(carriers::box(Leaf<S>(std::move(chain))));
      },
      std::move(copy.variant()));
}

constexpr bind::Params<1> kYear{"year", {"source"}, 0};
constexpr bind::Params<1> kMonth{"month", {"source"}, 0};
constexpr bind::Params<1> kDay{"day", {"source"}, 0};
constexpr bind::Params<1> kHour{"hour", {"source"}, 0};
constexpr bind::Params<1> kMinute{"minute", {"source"}, 0};
constexpr bind::Params<1> kSecond{"second", {"source"}, 0};
constexpr bind::Params<1> kDayOfWeek{"day_of_week", {"source"}, 0};
constexpr bind::Params<1> kDayOfYear{"day_of_year", {"source"}, 0};
constexpr bind::Params<1> kWeekOfYear{"week_of_year", {"source"}, 0};
constexpr bind::Params<1> kQuarter{"quarter", {"source"}, 0};
constexpr bind::Params<1> kUnixSeconds{"unix_seconds", {"source"}, 0};
constexpr bind::Params<1> kUnixMillis{"unix_millis", {"source"}, 0};
constexpr bind::Params<1> kIsWeekday{"is_weekday", {"source"}, 0};
constexpr bind::Params<1> kIsWeekend{"is_weekend", {"source"}, 0};

}  // namespace

PyMethodDef year_def = bind::fast_method<calendar<CalendarFieldId::Year, kYear>>(
    "year", "year(source=None)\n--\n\nSource: the Gregorian year of `atom.time` (UTC), or `None` if unset.");
PyMethodDef month_def = bind::fast_method<calendar<CalendarFieldId::Month, kMonth>>(
    "month", "month(source=None)\n--\n\nSource: the Gregorian month, 1 (Jan) through 12 (Dec).");
PyMethodDef day_def = bind::fast_method<calendar<CalendarFieldId::DayOfMonth, kDay>>(
    "day", "day(source=None)\n--\n\nSource: the day of the month, 1 through 31.");
PyMethodDef hour_def = bind::fast_method<calendar<CalendarFieldId::Hour, kHour>>(
    "hour", "hour(source=None)\n--\n\nSource: the hour of the day (UTC), 0 through 23.");
PyMethodDef minute_def = bind::fast_method<calendar<CalendarFieldId::Minute, kMinute>>(
    "minute", "minute(source=None)\n--\n\nSource: the minute of the hour, 0 through 59.");
PyMethodDef second_def = bind::fast_method<calendar<CalendarFieldId::Second, kSecond>>(
    "second", "second(source=None)\n--\n\nSource: the second of the minute, 0 through 59.");
PyMethodDef day_of_week_def = bind::fast_method<calendar<CalendarFieldId::DayOfWeek, kDayOfWeek>>(
    "day_of_week", "day_of_week(source=None)\n--\n\nSource: ISO 8601 weekday, 1 (Monday) through 7 (Sunday).");
PyMethodDef day_of_year_def = bind::fast_method<calendar<CalendarFieldId::DayOfYear, kDayOfYear>>(
    "day_of_year", "day_of_year(source=None)\n--\n\nSource: day of the year, 1 through 366.");
PyMethodDef week_of_year_def = bind::fast_method<calendar<CalendarFieldId::WeekOfYear, kWeekOfYear>>(
    "week_of_year", "week_of_year(source=None)\n--\n\nSource: ISO 8601 week of the year, 1 through 53.");
PyMethodDef quarter_def = bind::fast_method<calendar<CalendarFieldId::Quarter, kQuarter>>(
    "quarter", "quarter(source=None)\n--\n\nSource: calendar quarter, 1 through 4.");
PyMethodDef unix_seconds_def = bind::fast_method<calendar<CalendarFieldId::UnixSeconds, kUnixSeconds>>(
    "unix_seconds", "unix_seconds(source=None)\n--\n\nSource: Unix seconds since the epoch (as a float).");
PyMethodDef unix_millis_def = bind::fast_method<calendar<CalendarFieldId::UnixMillis, kUnixMillis>>(
    "unix_millis", "unix_millis(source=None)\n--\n\nSource: Unix milliseconds since the epoch (as a float).");
PyMethodDef is_weekday_def = bind::fast_method<weekday<indicators::IsWeekday, kIsWeekday>>(
    "is_weekday",
    "is_weekday(source=None)\n--\n\n"
    "Signal: true on Monday through Friday, false on Saturday/Sunday. `False` on bars whose `atom.time` is "
    "`None`.");
PyMethodDef is_weekend_def = bind::fast_method<weekday<indicators::IsWeekend, kIsWeekend>>(
    "is_weekend",
    "is_weekend(source=None)\n--\n\n"
    "Signal: true on Saturday/Sunday, false Monday through Friday. `False` on bars whose `atom.time` is "
    "`None`.");

}  // namespace kavora::py::constructors
