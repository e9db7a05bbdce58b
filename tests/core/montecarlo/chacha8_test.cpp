#include "montecarlo/chacha8.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kavora::montecarlo {
namespace {

std::string hex_block(const std::array<std::uint32_t, 16>& words) {
  std::string out;
  char buf[3];
  for (auto w : words)
    for (int i = 0; i < 4; ++i) {
      std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>((w >> (8 * i)) & 0xff));
      out += buf;
    }
  return out;
}

std::array<std::uint32_t, 8> filled(std::uint32_t w) {
  std::array<std::uint32_t, 8> k;
  k.fill(w);
  return k;
}

// Published 8-round keystream vectors for 256-bit keys (draft-strombergson-
// chacha-test-vectors, TC1 to TC5): key, 64-bit IV as the stream number.
TEST(ChaCha, EightRoundPublishedVectors) {
  struct Case {
    const char* name;
    std::array<std::uint32_t, 8> key;
    std::uint64_t stream;
    std::uint64_t counter;
    const char* want;
  };
  const Case cases[] = {
      {"TC1 block 1",
       {},
       0,
       0,
       "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
       "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"},
      {"TC1 block 2",
       {},
       0,
       1,
       "d2aefa0deaa5c151bf0adb6c01f2a5adc0fd581259f9a2aadcf20f8fd566a26b"
       "5032ec38bbc5da98ee0c6f568b872a65a08abf251deb21bb4b56e5d8821e68aa"},
      {"TC2 one key bit",
       {1, 0, 0, 0, 0, 0, 0, 0},
       0,
       0,
       "cf5ee9a0494aa9613e05d5ed725b804b12f4a465ee635acc3a311de8740489ea"
       "289d04f43c7518db56eb4433e498a1238cd8464d3763ddbb9222ee3bd8fae3c8"},
      {"TC3 one IV bit",
       {},
       1,
       0,
       "2b8f4bb3798306ca5130d47c4f8d4ed13aa0edccc1be6942090faeeca0d7599b"
       "7ff0fe616bb25aa0153ad6fdc88b954903c22426d478b97b22b8f9b1db00cf06"},
      {"TC4 all bits set", filled(0xffffffffu), 0xffffffffffffffffULL, 0,
       "e163bbf8c9a739d18925ee8362dad2cdc973df05225afb2aa26396f2a9849a4a"
       "445e0547d31c1623c537df4ba85c70a9884a35bcbf3dfab077e98b0f68135f54"},
      {"TC5 every other bit", filled(0x55555555u), 0x5555555555555555ULL, 0,
       "7cb78214e4d3465b6dc62cf7a1538c88996952b4fb72cb6105f1243ce3442e29"
       "75a59ebcd2b2a598290d7538491fe65bdbfefd060d88798120a70d049dc2677d"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_block(chacha_block(c.key, c.counter, c.stream, 8)), c.want) << c.name;
}

// The same block function with 20 rounds against the RFC 8439 block test
// (its 32-bit counter and 96-bit nonce laid over our counter and stream words).
TEST(ChaCha, TwentyRoundBlockOfRfc8439) {
  std::array<std::uint32_t, 8> key{};
  for (std::uint32_t i = 0; i < 8; ++i)
    key[i] = (4 * i) | ((4 * i + 1) << 8) | ((4 * i + 2) << 16) | ((4 * i + 3) << 24);
  const auto out = chacha_block(key, (std::uint64_t{0x09000000} << 32) | 1, 0x4a000000, 20);
  const std::array<std::uint32_t, 16> want{0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                           0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                           0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(out, want);
}

TEST(ChaCha8, WordsRunBlockAfterBlockInStreamOrder) {
  // Key of seed 0: eight PCG32 steps from state 0.
  auto rng = ChaCha8::from_seed(0);
  std::uint64_t state = 0;
  std::array<std::uint32_t, 8> key{};
  for (auto& w : key) {
    state = state * 6364136223846793005ULL + 11634580027462260723ULL;
    const auto x = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto r = static_cast<unsigned>(state >> 59);
    w = (x >> r) | (x << ((32 - r) & 31));
  }
  // Read across the refill boundary (four blocks of 16 words) and beyond.
  for (std::uint64_t block = 0; block < 9; ++block) {
    const auto want = chacha_block(key, block, 0, 8);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(rng.next_u32(), want[i]) << block << ":" << i;
  }
}

TEST(ChaCha8, SixtyFourBitDrawsTakeTheLowHalfFirstAcrossBlocks) {
  auto words = ChaCha8::from_seed(42);
  auto pairs = ChaCha8::from_seed(42);
  words.next_u32();  // odd offset: one 64-bit draw straddles the buffer end
  pairs.next_u32();
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t lo = words.next_u32();
    const std::uint64_t hi = words.next_u32();
    ASSERT_EQ(pairs.next_u64(), (hi << 32) | lo);
  }
}

TEST(ChaCha8, FloatDrawIsTheTop53Bits) {
  auto a = ChaCha8::from_seed(7);
  auto b = ChaCha8::from_seed(7);
  for (int i = 0; i < 100; ++i) {
    const double u = a.next_f64();
    EXPECT_EQ(u, static_cast<double>(b.next_u64() >> 11) / 9007199254740992.0);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

// The index rule, replayed from raw words of a twin generator.
std::uint64_t replay_index(ChaCha8& words, std::uint64_t n) {
  const std::uint64_t m = static_cast<std::uint64_t>(words.next_u32()) * n;
  const std::uint64_t hi = m >> 32, lo = m & 0xffffffffu;
  if (lo <= (std::uint64_t{1} << 32) - n) return hi;
  const std::uint64_t extra = (static_cast<std::uint64_t>(words.next_u32()) * n) >> 32;
  return lo + extra > 0xffffffffu ? hi + 1 : hi;
}

TEST(ChaCha8, UniformIndexTakesOneOrTwoWords) {
  for (std::uint64_t n : {1ULL, 2ULL, 3ULL, 10ULL, 1000ULL, 0x7fffffffULL, 0xfffffffbULL, 0xffffffffULL}) {
    auto rng = ChaCha8::from_seed(n);
    auto twin = ChaCha8::from_seed(n);
    for (int i = 0; i < 500; ++i) {
      const std::uint64_t got = rng.index(n);
      ASSERT_EQ(got, replay_index(twin, n)) << n;
      ASSERT_LT(got, n);
    }
    // Both consumed exactly the same words.
    EXPECT_EQ(rng.next_u32(), twin.next_u32()) << n;
  }
}

TEST(ChaCha8, WideIndexUsesSixtyFourBitDraws) {
  const std::uint64_t n = (std::uint64_t{1} << 40) + 12345;
  auto rng = ChaCha8::from_seed(3);
  auto twin = ChaCha8::from_seed(3);
  for (int i = 0; i < 200; ++i) {
    const auto m = static_cast<unsigned __int128>(twin.next_u64()) * n;
    std::uint64_t want = static_cast<std::uint64_t>(m >> 64);
    const auto lo = static_cast<std::uint64_t>(m);
    if (lo > 0 - n) {
      const auto extra = static_cast<std::uint64_t>((static_cast<unsigned __int128>(twin.next_u64()) * n) >> 64);
      if (lo + extra < lo) ++want;
    }
    const std::uint64_t got = rng.index(n);
    ASSERT_EQ(got, want);
    ASSERT_LT(got, n);
  }
}

TEST(ChaCha8, SeedsGiveDistinctReproducibleStreams) {
  auto a = ChaCha8::from_seed(1), b = ChaCha8::from_seed(1), c = ChaCha8::from_seed(2);
  bool differs = false;
  for (int i = 0; i < 32; ++i) {
    const auto x = a.next_u32();
    EXPECT_EQ(x, b.next_u32());
    differs = differs || x != c.next_u32();
  }
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace kavora::montecarlo
