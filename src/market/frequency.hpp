#pragma once
// A bar cadence "N<unit>": minute, hour, day, week or month (30 days).
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kavora::market {

enum class FreqUnit : std::uint8_t { Minute = 0, Hour = 1, Day = 2, Week = 3, Month = 4 };

char unit_letter(FreqUnit u) noexcept;
std::uint64_t unit_seconds(FreqUnit u) noexcept;

class Frequency {
 public:
  // multiplier must be at least 1 (the parser guarantees it).
  constexpr Frequency(FreqUnit unit, std::uint32_t multiplier) : unit_(unit), mult_(multiplier) {}

  static Result<Frequency> from_str(std::string_view text);

  FreqUnit unit() const noexcept { return unit_; }
  std::uint32_t multiplier() const noexcept { return mult_; }
  // multiplier x unit length in seconds (cannot overflow).
  std::uint64_t nominal_seconds() const noexcept { return static_cast<std::uint64_t>(mult_) * unit_seconds(unit_); }
  std::string as_token() const;

  friend bool operator==(const Frequency& a, const Frequency& b) noexcept {
    return a.unit_ == b.unit_ && a.mult_ == b.mult_;
  }
  // By nominal duration, equal durations by unit (minute first).
  friend std::strong_ordering operator<=>(const Frequency& a, const Frequency& b) noexcept {
    if (auto c = a.nominal_seconds() <=> b.nominal_seconds(); c != 0) return c;
    return static_cast<int>(a.unit_) <=> static_cast<int>(b.unit_);
  }

 private:
  FreqUnit unit_;
  std::uint32_t mult_;
};

}  // namespace kavora::market
