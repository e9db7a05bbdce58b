#pragma once
// The payload types a chain can produce, without the chain machinery.
#include <cstdint>

namespace kavora::runtime {

enum class PayloadType : std::uint8_t { Real = 0, Bool = 1, Atom = 2, Candle = 3, Str = 4, Time = 5, Snapshot = 6 };
const char* payload_type_name(PayloadType t) noexcept;

}  // namespace kavora::runtime
