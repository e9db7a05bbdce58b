#pragma once
// The size check a node makes before it allocates a window whose length
// comes from outside (a period from a document, a Python call or a saved
// state): a window that could never be held is refused with a stop before
// anything is allocated, instead of failing inside the allocator.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavora::indicators {

// Whether `slots` slots of `slot_bytes` bytes each can be held at all: their
// total size neither overflows nor exceeds the machine's physical memory.
bool window_fits(std::uint64_t slots, std::size_t slot_bytes) noexcept;

// Stops with "{what} period {slots} is too large: its window would need more
// memory than this machine has" unless window_fits(slots, slot_bytes).
void check_window_size(std::string_view what, std::uint64_t slots, std::size_t slot_bytes);

}  // namespace kavora::indicators
