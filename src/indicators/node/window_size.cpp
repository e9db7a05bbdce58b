/*
 * Compares a window's size in bytes with the machine's physical memory, which is read once, by the
 * first check that gets that far, and turns a misfit into a stop.
 */
#include "indicators/node/window_size.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "util/stop.hpp"

namespace kavora::indicators {

namespace {

std::uint64_t physical_memory_bytes() noexcept {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return UINT64_MAX;  // unknown: leave it to the allocator
  const auto p = static_cast<std::uint64_t>(pages);
  const auto s = static_cast<std::uint64_t>(page);
  return p > UINT64_MAX / s ? UINT64_MAX : p * s;
}

}  // namespace

bool window_fits(std::uint64_t slots, std::size_t slot_bytes) noexcept {
  // Returning here also keeps a zero slot_bytes out of the division below.
  if (slot_bytes == 0 || slots == 0) return true;
  // Keeps the product below from wrapping: 2^61 slots of 8 bytes would multiply to 0 and pass.
  if (slots > UINT64_MAX / slot_bytes) return false;
  static const std::uint64_t limit = physical_memory_bytes();
  return slots * slot_bytes <= limit;
}

void check_window_size(std::string_view what, std::uint64_t slots, std::size_t slot_bytes) {
  if (!window_fits(slots, slot_bytes))
    stop(
        fmt::format("{} period {} is too large: its window would need more memory than this machine has", what, slots));
}

}  // namespace kavora::indicators
