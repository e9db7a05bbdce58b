#pragma once
// The seedable ChaCha8 keystream generator behind every resampling index
// sequence. Seeding, the word order and every draw are fixed bit for bit, so
// a sequence reproduces from its seed on any machine.
#include <array>
#include <cstdint>

namespace kavora::montecarlo {

// One 64-byte block of the ChaCha keystream with `rounds` rounds (8, 12 or
// 20), as sixteen little-endian words: constants, the 256-bit key, a 64-bit
// block counter (words 12, 13) and a 64-bit stream number (words 14, 15).
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                           std::uint64_t stream, int rounds);

class ChaCha8 {
 public:
  // Key words from eight steps of a PCG32 (XSH RR) generator started at seed.
  static ChaCha8 from_seed(std::uint64_t seed);
  explicit ChaCha8(const std::array<std::uint32_t, 8>& key);

  // The next keystream word.
  std::uint32_t next_u32();
  // Two words, the first as the low half.
  std::uint64_t next_u64();
  // (next_u64 >> 11) * 2^-53, in [0, 1).
  double next_f64();
  // Uniform in [0, n), n >= 1, by the widening multiply with at most one
  // extra draw: 32-bit words below 2^32, 64-bit draws from there.
  std::uint64_t index(std::uint64_t n);

 private:
  void refill();

  static constexpr int kBlocks = 4;
  std::array<std::uint32_t, 8> key_;
  std::uint64_t counter_ = 0;
  std::uint64_t stream_ = 0;
  std::array<std::uint32_t, 16 * kBlocks> buf_{};
  unsigned pos_ = 16 * kBlocks;
};

}  // namespace kavora::montecarlo
