/*
 * Computes SipHash-1-3 over a whole byte string, with one round for each 8-byte word and three to
 * finish. SipHasher13 reaches the same result for data written in pieces by collecting the bytes
 * and hashing them in one call.
 */
#include "util/hash.hpp"

#include <string>

namespace kavora::hash {

namespace {
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};
}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t whole = len & ~static_cast<std::size_t>(7);
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The last word holds the leftover bytes from the bottom up and the low byte of the length on
  // top: for 11 bytes, bytes 8 to 10 fill the low 24 bits and 11 sits in the highest byte.
  std::uint64_t b = static_cast<std::uint64_t>(len & 0xff) << 56;
  for (std::size_t i = whole; i < len; ++i) b |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

void SipHasher13::write(const void* data, std::size_t len) {
  spill_.append(static_cast<const unsigned char*>(data), len);
}

// Keeps the collected bytes, so writing can go on and finish can be called again.
std::uint64_t SipHasher13::finish() const { return siphash13(k0_, k1_, spill_.data(), spill_.size()); }

}  // namespace kavora::hash
