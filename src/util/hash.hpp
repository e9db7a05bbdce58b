#pragma once
// FxHasher (the fast, process-independent word hash of snapshot indexes and
// symbol maps) and SipHash-1-3 (the hashes of the Python value classes).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kavora::hash {

class FxHasher {
 public:
  static constexpr std::uint64_t kSeed = 0x517cc1b727220a95ULL;

  constexpr FxHasher() = default;
  // Resumes from a saved state (the hash of what was written so far).
  constexpr explicit FxHasher(std::uint64_t state) : h_(state) {}

  constexpr void write_u64(std::uint64_t w) noexcept { h_ = (rotl(h_, 5) ^ w) * kSeed; }
  void write_bytes(std::string_view bytes) noexcept {
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    while (n >= 8) {
      write_u64(load<std::uint64_t>(p));
      p += 8;
      n -= 8;
    }
    if (n >= 4) {
      write_u64(load<std::uint32_t>(p));
      p += 4;
      n -= 4;
    }
    if (n >= 2) {
      write_u64(load<std::uint16_t>(p));
      p += 2;
      n -= 2;
    }
    if (n >= 1) write_u64(static_cast<unsigned char>(*p));
  }
  constexpr std::uint64_t finish() const noexcept { return h_; }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int r) noexcept { return (x << r) | (x >> (64 - r)); }
  template <class U>
  static U load(const char* p) noexcept {
    U v;
    std::memcpy(&v, p, sizeof v);  // little-endian host
    return v;
  }
  std::uint64_t h_ = 0;
};

inline std::uint64_t fx_bytes(std::string_view bytes) noexcept {
  FxHasher h;
  h.write_bytes(bytes);
  return h.finish();
}

// SipHash-1-3 with a 128-bit key (k0, k1) over a byte string.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) noexcept;

// Incremental SipHash-1-3: bytes are concatenated, as a streaming hasher
// that buffers partial words would see them.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) : k0_(k0), k1_(k1) {}
  void write(const void* data, std::size_t len);
  void write_u8(std::uint8_t v) { write(&v, 1); }
  void write_u32(std::uint32_t v) { write(&v, 4); }
  void write_u64(std::uint64_t v) { write(&v, 8); }
  void write_i64(std::int64_t v) { write(&v, 8); }
  std::uint64_t finish() const;

 private:
  std::uint64_t k0_, k1_;
  std::basic_string<unsigned char> spill_;
};

}  // namespace kavora::hash
