#pragma once
// BlockColumns<N, Block>: the scratch columns of a column pass that works a
// block of up to `Block` rows at a time, N columns of doubles in one buffer
// on the stack, left uninitialised. The columns are spaced off a multiple of
// 4 KiB: stores to addresses 4 KiB apart would hold up the loads between
// them. Each column starts 16-byte aligned, for loads of two lanes.
#include <cstddef>

namespace kavora::indicators {

template <std::size_t N, std::size_t Block>
struct BlockColumns {
  static_assert(Block % 2 == 0, "an odd block would leave every other column off 16 bytes");
  static constexpr std::size_t kStride = Block + 8;
  alignas(16) double cells[N * kStride];

  double* column(std::size_t c) noexcept { return cells + c * kStride; }
};

}  // namespace kavora::indicators
