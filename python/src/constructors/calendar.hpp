#pragma once
// Module-level calendar leaves: `year` ... `second`, `day_of_week`,
// `day_of_year`, `week_of_year`, `quarter`, `unix_seconds`, `unix_millis`
// (Indicators) and `is_weekday`, `is_weekend` (Signals).
#include "bind/ref.hpp"

namespace kavora::py::constructors {

extern PyMethodDef year_def, month_def, day_def, hour_def, minute_def, second_def, day_of_week_def, day_of_year_def,
    week_of_year_def, quarter_def, unix_seconds_def, unix_millis_def, is_weekday_def, is_weekend_def;

}  // namespace kavora::py::constructors
