#pragma once
// Parameter checks shared by the module-level constructors and the methods
// of the indicator classes. Each raises its ValueError before anything is
// built.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavora::py::convert {

// ValueError "period must be greater than 0" for 0.
void ensure_period(std::uint64_t period);

// ValueError "{what} period {period} is too large: its window would need more
// memory than this machine has" when `period` slots of `slot_bytes` bytes
// could never be held (the node would otherwise stop before allocating).
void ensure_window(std::string_view what, std::uint64_t period, std::size_t slot_bytes);

// ValueError "{name} base must be a finite positive number distinct from 1.0,
// got {base}" unless the base is finite, greater than 0 and not 1.0
// (positive subnormals pass); `name` is "exp" or "log".
void ensure_base(std::string_view name, double base);

}  // namespace kavora::py::convert
