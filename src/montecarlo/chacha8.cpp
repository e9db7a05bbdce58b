#include "montecarlo/chacha8.hpp"

#include "util/stop.hpp"

namespace kavora::montecarlo {

namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

inline void quarter(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 7);
}

// One step of PCG32 XSH RR: advance, then output from the new state.
std::uint32_t pcg32_step(std::uint64_t& state) {
  state = state * 6364136223846793005ULL + 11634580027462260723ULL;
  const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
  const auto rot = static_cast<unsigned>(state >> 59);
  return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                           std::uint64_t stream, int rounds) {
  if (rounds <= 0 || rounds % 2 != 0) stop("ChaCha rounds must be a positive even number");
  std::array<std::uint32_t, 16> in{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
  in[12] = static_cast<std::uint32_t>(counter);
  in[13] = static_cast<std::uint32_t>(counter >> 32);
  in[14] = static_cast<std::uint32_t>(stream);
  in[15] = static_cast<std::uint32_t>(stream >> 32);
  std::array<std::uint32_t, 16> s = in;
  for (int r = 0; r < rounds; r += 2) {
    quarter(s, 0, 4, 8, 12);
    quarter(s, 1, 5, 9, 13);
    quarter(s, 2, 6, 10, 14);
    quarter(s, 3, 7, 11, 15);
    quarter(s, 0, 5, 10, 15);
    quarter(s, 1, 6, 11, 12);
    quarter(s, 2, 7, 8, 13);
    quarter(s, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) s[i] += in[i];
  return s;
}

ChaCha8 ChaCha8::from_seed(std::uint64_t seed) {
  std::array<std::uint32_t, 8> key{};
  std::uint64_t state = seed;
  for (auto& w : key) w = pcg32_step(state);
  return ChaCha8(key);
}

ChaCha8::ChaCha8(const std::array<std::uint32_t, 8>& key) : key_(key) {}

void ChaCha8::refill() {
  for (int b = 0; b < kBlocks; ++b) {
    const auto block = chacha_block(key_, counter_++, stream_, 8);
    for (int i = 0; i < 16; ++i) buf_[16 * b + i] = block[i];
  }
  pos_ = 0;
}

std::uint32_t ChaCha8::next_u32() {
  if (pos_ == buf_.size()) refill();
  return buf_[pos_++];
}

std::uint64_t ChaCha8::next_u64() {
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return (hi << 32) | lo;
}

double ChaCha8::next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

std::uint64_t ChaCha8::index(std::uint64_t n) {
  if (n == 0) stop("uniform index over an empty range");
  if (n < (std::uint64_t{1} << 32)) {
    const std::uint64_t m = static_cast<std::uint64_t>(next_u32()) * n;
    const auto hi = static_cast<std::uint32_t>(m >> 32);
    const auto lo = static_cast<std::uint32_t>(m);
    // 2^32 - n, as a 32-bit wrap-around negation.
    if (lo <= static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(n))) return hi;
    const auto extra = static_cast<std::uint32_t>((static_cast<std::uint64_t>(next_u32()) * n) >> 32);
    const std::uint32_t sum = lo + extra;
    return sum < lo ? std::uint64_t{hi} + 1 : hi;
  }
  const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
  const auto hi = static_cast<std::uint64_t>(m >> 64);
  const auto lo = static_cast<std::uint64_t>(m);
  if (lo <= 0 - n) return hi;
  const auto extra = static_cast<std::uint64_t>((static_cast<unsigned __int128>(next_u64()) * n) >> 64);
  const std::uint64_t sum = lo + extra;
  return sum < lo ? hi + 1 : hi;
}

}  // namespace kavora::montecarlo
