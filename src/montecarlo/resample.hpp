#pragma once
// Bootstrap index sequences: one same-length resampling of 0..n under a
// scheme, drawn from the caller's generator.
#include <cstdint>
#include <variant>
#include <vector>

#include "montecarlo/chacha8.hpp"

namespace kavora::montecarlo {

struct Iid {};
struct MovingBlock {
  std::uint64_t block = 0;
};
struct Stationary {
  double mean_block = 1.0;
};
using ResampleScheme = std::variant<Iid, MovingBlock, Stationary>;

// n indices, each in 0..n; advances `rng`. n = 0 draws nothing.
std::vector<std::uint64_t> resample_indices(std::uint64_t n, const ResampleScheme& scheme, ChaCha8& rng);

}  // namespace kavora::montecarlo
