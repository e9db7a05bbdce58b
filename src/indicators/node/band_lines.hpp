#pragma once
// The record of a band indicator's three lines, in output order upper,
// middle, lower. Each band has its own record type (BandLines<Tag>), with
// the line names as a table and line k read as a double, so the
// multi-output carriers can walk any band the same way.
#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

namespace kavora::indicators {

template <class Tag>
struct BandLines {
  double upper;
  double middle;
  double lower;

  static constexpr std::array<std::string_view, 3> kLineNames = {"upper", "middle", "lower"};
  static constexpr std::array<const char*, 3> kLines = {kLineNames[0].data(), kLineNames[1].data(),
                                                        kLineNames[2].data()};

  // Line k in kLines order; any other k gives NaN.
  double line(std::size_t k) const noexcept {
    switch (k) {
      case 0: return upper;
      case 1: return middle;
      case 2: return lower;
      default: return std::numeric_limits<double>::quiet_NaN();
    }
  }

  friend bool operator==(const BandLines&, const BandLines&) = default;
};

// The record of the three stored lines: present only when all three are.
template <class Tag>
std::optional<BandLines<Tag>> band_record(const std::optional<double>& upper, const std::optional<double>& middle,
                                          const std::optional<double>& lower) noexcept {
  if (!upper || !middle || !lower) return std::nullopt;
  return BandLines<Tag>{*upper, *middle, *lower};
}

}  // namespace kavora::indicators
