// Chains rooted at a held leaf (the identity, a bar field) run the leaf
// themselves: the leaf's own value follows every row, a copy holds a leaf of
// its own, and a moved or released chain hands the leaf on whole.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <utility>

#include "indicators/leaves/bar_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"

namespace kavora::testing {
namespace {

using indicators::BarField;
using indicators::Identity;
using market::Candle;
using runtime::Chain;
using runtime::erase;

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

TEST(HeldLeaf, IdentityChainKeepsItsLeafState) {
  Chain<double, double> id = erase(Identity<double>());
  double out = 0.0;
  ASSERT_TRUE(id.step(2.5, out));
  EXPECT_EQ(out, 2.5);
  EXPECT_EQ(id.value(), 2.5);
  EXPECT_EQ(id->value(), 2.5);  // the boxed leaf itself saw the row

  Chain<double, double> copy = id;
  ASSERT_TRUE(copy.step(7.0, out));
  EXPECT_EQ(copy.value(), 7.0);
  EXPECT_EQ(id.value(), 2.5);

  Chain<double, double> moved = std::move(copy);
  EXPECT_EQ(moved.update(9.0), 9.0);
  EXPECT_EQ(moved.value(), 9.0);
  Chain<double, double> assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.update(4.0), 4.0);
  assigned = id;
  EXPECT_EQ(assigned.update(5.0), 5.0);
  EXPECT_EQ(id.value(), 2.5);

  id.reset();
  EXPECT_FALSE(id.value().has_value());
  EXPECT_FALSE(id.is_ready());
  auto raw = std::move(assigned).release();
  EXPECT_EQ(raw->value(), 5.0);
}

template <class F>
void check_field(const Candle& c) {
  Chain<Candle, double> chain = erase(BarField<F>());
  BarField<F> plain;
  double out = 0.0;
  ASSERT_TRUE(chain.step(c, out));
  const std::optional<double> want = plain.update(c);
  EXPECT_EQ(bits(out), bits(*want)) << F::name;
  EXPECT_EQ(bits(*chain.value()), bits(*want)) << F::name;
  const Chain<Candle, double> copy = chain;
  EXPECT_EQ(bits(*copy.value()), bits(*want)) << F::name;
}

TEST(HeldLeaf, BarFieldChainsReadTheirField) {
  using namespace indicators;
  for (const Candle& c : {Candle{1.1, 2.3, 0.7, 1.9, 5.0}, Candle{-0.0, 0.1, 0.2, 1e308, 3.0}}) {
    check_field<BarOpen>(c);
    check_field<BarHigh>(c);
    check_field<BarLow>(c);
    check_field<BarClose>(c);
    check_field<BarVolume>(c);
    check_field<BarTypical>(c);
    check_field<BarMedian>(c);
  }
}

TEST(HeldLeaf, CandleIdentityChain) {
  Chain<Candle, Candle> id = erase(Identity<Candle>());
  Candle out{};
  const Candle c{1.0, 2.0, 0.5, 1.5, 10.0};
  ASSERT_TRUE(id.step(c, out));
  EXPECT_EQ(out, c);
  EXPECT_EQ(id.value(), c);
}

}  // namespace
}  // namespace kavora::testing
