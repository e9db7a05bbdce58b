#pragma once
// Calendar<F, Src>: the calendar-field leaves. The leaf reads only the time
// of the atom its source gives and yields one field of its UTC civil
// date-time (proleptic Gregorian, ISO 8601 weekdays and weeks) as a Real:
// year, month, ..., or the instant itself as Unix seconds or milliseconds.
// An atom without a time, or a time outside -9999-01-01T00:00:00Z ..=
// 9999-12-31T23:59:59.999Z, gives nothing for every field.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "indicators/leaves/leaf.hpp"
#include "time/timestamp.hpp"
#include "util/stop.hpp"

namespace kavora::indicators {

// Field markers: (civil date-time, the timestamp's milliseconds) -> value.
// Every value is an integer held exactly in a double.
struct YearField {
  static constexpr std::string_view name = "year";
  static double of(const time::DateTime& d, std::int64_t) noexcept { return static_cast<double>(d.year); }
};
struct MonthField {
  static constexpr std::string_view name = "month";
  static double of(const time::DateTime& d, std::int64_t) noexcept { return static_cast<double>(d.month); }
};
struct DayOfMonthField {
  static constexpr std::string_view name = "day";
  static double of(const time::DateTime& d, std::int64_t) noexcept { return static_cast<double>(d.day); }
};
struct HourField {
  static constexpr std::string_view name = "hour";
  static double of(const time::DateTime& d, std::int64_t) noexcept { return static_cast<double>(d.hour); }
};
struct MinuteField {
  static constexpr std::string_view name = "minute";
  static double of(const time::DateTime& d, std::int64_t) noexcept { return static_cast<double>(d.minute); }
};
struct SecondField {
  static constexpr std::string_view name = "second";
  static double of(const time::DateTime& d, std::int64_t) noexcept { return static_cast<double>(d.second); }
};
// ISO 8601: Monday = 1 .. Sunday = 7.
struct DayOfWeekField {
  static constexpr std::string_view name = "day_of_week";
  static double of(const time::DateTime& d, std::int64_t) noexcept { return static_cast<double>(d.iso_weekday); }
};
struct DayOfYearField {
  static constexpr std::string_view name = "day_of_year";
  static double of(const time::DateTime& d, std::int64_t) noexcept { return static_cast<double>(d.ordinal); }
};
// The ISO 8601 week number; the year field stays the calendar year, so
// 2024-12-30 is year 2024, week 1.
struct WeekOfYearField {
  static constexpr std::string_view name = "week_of_year";
  static double of(const time::DateTime& d, std::int64_t) noexcept { return static_cast<double>(d.iso_week); }
};
struct QuarterField {
  static constexpr std::string_view name = "quarter";
  static double of(const time::DateTime& d, std::int64_t) noexcept {
    return static_cast<double>((d.month - 1) / 3 + 1);
  }
};
// Whole seconds, rounded toward negative infinity.
struct UnixSecondsField {
  static constexpr std::string_view name = "unix_seconds";
  static double of(const time::DateTime&, std::int64_t ms) noexcept {
    std::int64_t s = ms / 1000;
    if (ms % 1000 < 0) --s;
    return static_cast<double>(s);
  }
};
struct UnixMillisField {
  static constexpr std::string_view name = "unix_millis";
  static double of(const time::DateTime&, std::int64_t ms) noexcept { return static_cast<double>(ms); }
};

template <class F>
struct CalendarReader {
  using Output = double;
  std::optional<double> read(const market::Atom& a) const noexcept {
    if (!a.time) return std::nullopt;
    const auto dt = a.time->to_datetime();
    if (!dt) return std::nullopt;
    return F::of(*dt, a.time->ms);
  }
};

template <class F, AtomSource Src = Identity<market::Atom>>
class Calendar : public AtomLeaf<Src, CalendarReader<F>> {
 public:
  using AtomLeaf<Src, CalendarReader<F>>::AtomLeaf;
  // Over the atom it is fed.
  Calendar() requires std::same_as<Src, Identity<market::Atom>> : AtomLeaf<Src, CalendarReader<F>>(Src{}) {}
};

// The fields as data, in the order strategy documents list them.
enum class CalendarFieldId : std::uint8_t {
  Year,
  Month,
  DayOfMonth,
  Hour,
  Minute,
  Second,
  DayOfWeek,
  DayOfYear,
  WeekOfYear,
  Quarter,
  UnixSeconds,
  UnixMillis,
};

inline constexpr std::array<CalendarFieldId, 12> kCalendarFields = {
    CalendarFieldId::Year,       CalendarFieldId::Month,   CalendarFieldId::DayOfMonth,  CalendarFieldId::Hour,
    CalendarFieldId::Minute,     CalendarFieldId::Second,  CalendarFieldId::DayOfWeek,   CalendarFieldId::DayOfYear,
    CalendarFieldId::WeekOfYear, CalendarFieldId::Quarter, CalendarFieldId::UnixSeconds, CalendarFieldId::UnixMillis};

// Calls fn with a value of the marker type of `id`.
template <class Fn>
decltype(auto) visit_calendar_field(CalendarFieldId id, Fn&& fn) {
  switch (id) {
    case CalendarFieldId::Year: return fn(YearField{});
    case CalendarFieldId::Month: return fn(MonthField{});
    case CalendarFieldId::DayOfMonth: return fn(DayOfMonthField{});
    case CalendarFieldId::Hour: return fn(HourField{});
    case CalendarFieldId::Minute: return fn(MinuteField{});
    case CalendarFieldId::Second: return fn(SecondField{});
    case CalendarFieldId::DayOfWeek: return fn(DayOfWeekField{});
    case CalendarFieldId::DayOfYear: return fn(DayOfYearField{});
    case CalendarFieldId::WeekOfYear: return fn(WeekOfYearField{});
    case CalendarFieldId::Quarter: return fn(QuarterField{});
    case CalendarFieldId::UnixSeconds: return fn(UnixSecondsField{});
    case CalendarFieldId::UnixMillis: return fn(UnixMillisField{});
  }
  stop("unknown calendar field");
}

std::string_view calendar_field_name(CalendarFieldId id) noexcept;
std::optional<CalendarFieldId> calendar_field_by_name(std::string_view name) noexcept;

// The erased leaf of a field: over the atom it is fed, over an owned atom
// chain, over an owned snapshot chain.
runtime::Chain<market::Atom, double> calendar_chain(CalendarFieldId id);
runtime::Chain<market::Atom, double> calendar_chain(CalendarFieldId id, AtomAtomChain source);
runtime::Chain<snapshot::Snapshot, double> calendar_chain(CalendarFieldId id, SnapAtomChain source);

}  // namespace kavora::indicators

#define KAVORA_CALENDAR_FIELDS_OVER(X, S)      \
  X(::kavora::indicators::YearField, S)        \
  X(::kavora::indicators::MonthField, S)       \
  X(::kavora::indicators::DayOfMonthField, S)  \
  X(::kavora::indicators::HourField, S)        \
  X(::kavora::indicators::MinuteField, S)      \
  X(::kavora::indicators::SecondField, S)      \
  X(::kavora::indicators::DayOfWeekField, S)   \
  X(::kavora::indicators::DayOfYearField, S)   \
  X(::kavora::indicators::WeekOfYearField, S)  \
  X(::kavora::indicators::QuarterField, S)     \
  X(::kavora::indicators::UnixSecondsField, S) \
  X(::kavora::indicators::UnixMillisField, S)

namespace kavora {
#define KAVORA_EXTERN_CALENDAR(F, S) extern template class runtime::Erased<indicators::Calendar<F, S>>;
KAVORA_CALENDAR_FIELDS_OVER(KAVORA_EXTERN_CALENDAR, indicators::Identity<market::Atom>)
KAVORA_CALENDAR_FIELDS_OVER(KAVORA_EXTERN_CALENDAR, indicators::AtomAtomChain)
KAVORA_CALENDAR_FIELDS_OVER(KAVORA_EXTERN_CALENDAR, indicators::SnapAtomChain)
#undef KAVORA_EXTERN_CALENDAR
}  // namespace kavora
