/*
 * Turns failed parameter checks into Python ValueErrors and returns normally when the value
 * passes; apart from the zero test, the limits themselves come from the indicators code.
 */
#include "convert/arguments.hpp"

#include <fmt/format.h>

#include "bind/error.hpp"
#include "indicators/operators/exp_log.hpp"
#include "indicators/node/window_size.hpp"

namespace kavora::py::convert {

void ensure_period(std::uint64_t period) {
  if (period == 0) bind::raise_value_error("period must be greater than 0");
}

void ensure_window(std::string_view what, std::uint64_t period, std::size_t slot_bytes) {
  if (!indicators::window_fits(period, slot_bytes))
    bind::raise_value_error(
        fmt::format("{} period {} is too large: its window would need more memory than this machine has", what,
                    period));
}

void ensure_base(std::string_view name, double base) {
  // Any name other than "exp" falls to the log check, so the spelling must match exactly.
  Status s = name == "exp" ? indicators::exp_check(base) : indicators::log_check(base);
  if (!s) bind::raise_value_error(s.error());
}

}  // namespace kavora::py::convert
