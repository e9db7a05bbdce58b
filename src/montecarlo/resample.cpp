/*
 * Turns a resampling scheme into n source positions, appended to one vector from the caller's
 * generator. The variant picks the helper; since draws advance the shared generator, their order
 * and number fix the sequence.
 */
#include "montecarlo/resample.hpp"

namespace kavora::montecarlo {

namespace {

void iid(std::uint64_t n, ChaCha8& rng, std::vector<std::uint64_t>& out) {
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(rng.index(n));
}

void moving_block(std::uint64_t n, std::uint64_t block, ChaCha8& rng, std::vector<std::uint64_t>& out) {
  // A block of 0 counts as 1 and a long one is cut to n. Blocks wrap round the end: n = 10, block
  // = 4, start = 8 gives 8, 9, 0, 1.
  const std::uint64_t len = block == 0 ? 1 : (block < n ? block : n);
  while (out.size() < n) {
    const std::uint64_t start = rng.index(n);
    for (std::uint64_t k = 0; k < len && out.size() < n; ++k) {
      // start + k < 2n: no overflow for n < 2^63, and n is a vector length.
      std::uint64_t j = start + k;
      if (j >= n) j -= n;
      out.push_back(j);
    }
  }
}

void stationary(std::uint64_t n, double mean_block, ChaCha8& rng, std::vector<std::uint64_t>& out) {
  // max(mean_block, 1) with NaN taken as 1, so p = 1.
  const double m = mean_block > 1.0 ? mean_block : 1.0;
  // Restarting with chance p gives runs of mean length m: a mean of 4 gives p = 0.25.
  const double p = 1.0 / m;
  std::uint64_t x = rng.index(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    out.push_back(x);
    const double u = rng.next_f64();
    if (u < p) {
      x = rng.index(n);
    } else {
      x = x + 1 == n ? 0 : x + 1;
    }
  }
}

}  // namespace

std::vector<std::uint64_t> resample_indices(std::uint64_t n, const ResampleScheme& scheme, ChaCha8& rng) {
  std::vector<std::uint64_t> out;
  if (n == 0) return out;
  out.reserve(n);
  if (std::holds_alternative<Iid>(scheme)) {
    iid(n, rng, out);
  } else if (const auto* mb = std::get_if<MovingBlock>(&scheme)) {
    moving_block(n, mb->block, rng, out);
  } else {
    stationary(n, std::get<Stationary>(scheme).mean_block, rng, out);
  }
  return out;
}

}  // namespace kavora::montecarlo
