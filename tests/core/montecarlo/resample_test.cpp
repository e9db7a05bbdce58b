/*
 * Checks which random draws index resampling makes, and how percentiles and standard deviations
 * treat non-finite input. Most resampling tests seed two generators alike, hand one to
 * resample_indices and replay the expected draws on the other. Comparing the next word of both
 * afterwards shows that neither stream ran ahead, so an extra or missing draw fails even when the
 * indices agree. The summary tests compare exact doubles, which makes the order of the arithmetic
 * part of what is checked.
 */
#include "montecarlo/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "montecarlo/summary.hpp"

namespace kavora::montecarlo {
namespace {

using Seq = std::vector<std::uint64_t>;

TEST(Resample, EmptyLengthDrawsNothing) {
  for (const ResampleScheme& s :
       {ResampleScheme{Iid{}}, ResampleScheme{MovingBlock{5}}, ResampleScheme{Stationary{3.0}}}) {
    auto rng = ChaCha8::from_seed(9);
    auto twin = ChaCha8::from_seed(9);
    EXPECT_TRUE(resample_indices(0, s, rng).empty());
    EXPECT_EQ(rng.next_u32(), twin.next_u32());
  }
}

TEST(Resample, LengthOneIsZeroAndDrawsItsRule) {
  // iid and moving block: one index draw each (n = 1 takes one word).
  for (const ResampleScheme& s : {ResampleScheme{Iid{}}, ResampleScheme{MovingBlock{4}}}) {
    auto rng = ChaCha8::from_seed(5);
    auto twin = ChaCha8::from_seed(5);
    EXPECT_EQ(resample_indices(1, s, rng), Seq{0});
    // The result is dropped: the call only moves the twin past the single index draw.
    twin.index(1);
    EXPECT_EQ(rng.next_u32(), twin.next_u32());
  }
  // Stationary: initial index, one float, and a restart index when u < p.
  for (double mean_block : {1.0, 1e12}) {
    auto rng = ChaCha8::from_seed(5);
    auto twin = ChaCha8::from_seed(5);
    EXPECT_EQ(resample_indices(1, Stationary{mean_block}, rng), Seq{0});
    twin.index(1);
    // The twin takes the restart draw only when its own float falls below p, so both outcomes are
    // replayed by the same rule.
    if (twin.next_f64() < 1.0 / mean_block) twin.index(1);
    EXPECT_EQ(rng.next_u32(), twin.next_u32()) << mean_block;
  }
}

TEST(Resample, IidIsNIndexDraws) {
  auto rng = ChaCha8::from_seed(11);
  auto twin = ChaCha8::from_seed(11);
  const Seq got = resample_indices(37, Iid{}, rng);
  ASSERT_EQ(got.size(), 37u);
  for (auto i : got) EXPECT_EQ(i, twin.index(37));
}

TEST(Resample, MovingBlockOfZeroOrOneIsTheIidSequence) {
  // Block length 0 must act as 1, giving a fresh start for each index.
  for (std::uint64_t block : {0u, 1u}) {
    auto a = ChaCha8::from_seed(21), b = ChaCha8::from_seed(21);
    EXPECT_EQ(resample_indices(50, MovingBlock{block}, a), resample_indices(50, Iid{}, b));
    EXPECT_EQ(a.next_u32(), b.next_u32());
  }
}

TEST(Resample, MovingBlockAtLeastNIsOneRotation) {
  for (std::uint64_t block : {10u, 11u, 1000u}) {
    auto rng = ChaCha8::from_seed(block);
    auto twin = ChaCha8::from_seed(block);
    const Seq got = resample_indices(10, MovingBlock{block}, rng);
    const std::uint64_t start = twin.index(10);
    ASSERT_EQ(got.size(), 10u);
    // A start of 7 gives 7, 8, 9, 0, 1 and so on up to 6: every index once, whatever the excess
    // block length.
    for (std::uint64_t k = 0; k < 10; ++k) EXPECT_EQ(got[k], (start + k) % 10);
    EXPECT_EQ(rng.next_u32(), twin.next_u32()) << "one start only";
  }
}

TEST(Resample, MovingBlockWrapsAndCutsTheLastBlock) {
  auto rng = ChaCha8::from_seed(4);
  auto twin = ChaCha8::from_seed(4);
  const Seq got = resample_indices(10, MovingBlock{4}, rng);
  Seq want;
  while (want.size() < 10) {
    const std::uint64_t s = twin.index(10);
    // Ten indices in blocks of 4 take three starts and use 4, 4 and 2 indices; the size test cuts
    // the last block without another draw.
    for (std::uint64_t k = 0; k < 4 && want.size() < 10; ++k) want.push_back((s + k) % 10);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(rng.next_u32(), twin.next_u32()) << "three starts, no more";
}

TEST(Resample, StationaryDrawsAFloatAfterEveryIndex) {
  for (double mean_block : {0.5, 1.0, 3.0, std::numeric_limits<double>::quiet_NaN()}) {
    auto rng = ChaCha8::from_seed(8);
    auto twin = ChaCha8::from_seed(8);
    const Seq got = resample_indices(40, Stationary{mean_block}, rng);
    // Means of 1 or less give p = 1, and so does NaN, because its comparison is false; 3.0 gives p
    // = 1/3.
    const double p = 1.0 / (mean_block > 1.0 ? mean_block : 1.0);
    Seq want;
    std::uint64_t x = twin.index(40);
    for (int i = 0; i < 40; ++i) {
      want.push_back(x);
      // This also runs after the last index is stored, so the draws for an unused 41st index must
      // be consumed too.
      x = twin.next_f64() < p ? twin.index(40) : (x + 1) % 40;
    }
    EXPECT_EQ(got, want) << mean_block;
    EXPECT_EQ(rng.next_u32(), twin.next_u32()) << mean_block;
  }
}

// Unlike a moving block of 1, a mean block of 1 draws a float between index draws, which shifts
// the stream away from the iid one.
TEST(Resample, StationaryRestartingEveryIndexIsNotIid) {
  auto a = ChaCha8::from_seed(13), b = ChaCha8::from_seed(13);
  EXPECT_NE(resample_indices(30, Stationary{1.0}, a), resample_indices(30, Iid{}, b));
}

TEST(Resample, SameSeedSameSequenceOneStreamPerCall) {
  auto a = ChaCha8::from_seed(77), b = ChaCha8::from_seed(77);
  const Seq first = resample_indices(25, Stationary{4.0}, a);
  EXPECT_EQ(first, resample_indices(25, Stationary{4.0}, b));
  // A second sequence continues the stream: it is not the first again.
  EXPECT_NE(resample_indices(25, Stationary{4.0}, a), first);
}

TEST(Summary, Percentile) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> values;
    double p;
    std::optional<double> want;
  };
  // NaN values are dropped, the rest sorted, and a finite p clamped to 0..1. The position is p *
  // (n - 1): for 1, 2, 3 at 0.25 it is 0.5, halfway from 1 to 2, hence 1.5. A non-finite p or no
  // values left gives nothing.
  const Case cases[] = {
      {{nan, 3, 1, 2}, 0.5, 2.0},
      {{nan, 3, 1, 2}, 0.25, 1.5},
      {{nan, 3, 1, 2}, -1.0, 1.0},
      {{nan, 3, 1, 2}, 7.0, 3.0},
      {{nan, 3, 1, 2}, nan, std::nullopt},
      {{nan, 3, 1, 2}, inf, std::nullopt},
      {{5}, 0.3, 5.0},
      {{5}, nan, std::nullopt},
      {{nan, nan}, 0.5, std::nullopt},
      {{}, 0.5, std::nullopt},
      {{-inf, 1, 2}, 0.75, 1.5},  // an infinity stays and counts
      // (s[j] - s[i]) * f + s[i]: 0.1 * 0.3 + 0.2, not the weighted form.
      {{0.2, 0.3}, 0.3, (0.3 - 0.2) * 0.3 + 0.2},
  };
  for (const auto& c : cases) {
    const auto got = percentile(c.values, c.p);
    // Fatal on a mismatch, since the expected value is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// Infinities are dropped here, while percentile keeps them. The divisor is n - 1, so fewer than
// two finite values give nothing. The last row has mean 5 and squared deviations summing to 32,
// over 7.
TEST(Summary, StdDevOfTheFiniteValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(std_dev(std::vector<double>{1, 2, 3, inf}), 1.0);
  EXPECT_EQ(std_dev(std::vector<double>{4}), std::nullopt);
  EXPECT_EQ(std_dev(std::vector<double>{4, nan, -inf}), std::nullopt);
  EXPECT_EQ(std_dev(std::vector<double>{2, 4, 4, 4, 5, 5, 7, 9}), std::sqrt(32.0 / 7.0));
}

}  // namespace
}  // namespace kavora::montecarlo
