/*
 * Checks the type-tagged chain wrapper and the node that hides a source's unstable tail. A small
 * factory builds one chain per kind, and several tests loop over the table of kinds to compare
 * tags, names and conversion errors. The tail-hiding node is then run beside the same chain left
 * bare: outputs, readiness and saved state must agree, while the reported unstable and stable
 * counts differ. The last test puts both forms under a parent node to show what the smaller count
 * changes there.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "indicators/control/unstable.hpp"
#include "node_harness.hpp"
#include "runtime/any_chain.hpp"
#include "runtime/fixtures.hpp"

namespace kavora::testing::rt {
namespace {

using runtime::AnyChain;
using runtime::ChainKind;
namespace chain = runtime::chain;

// Builds a new chain on each call, so a caller can consume the result freely. The return after the
// switch covers a value outside the listed kinds and gives a Real chain.
AnyChain of_kind(ChainKind k) {
  switch (k) {
    case ChainKind::Real: return chain::any(Summer(2));
    case ChainKind::Bool: return chain::any(Rising());
    case ChainKind::Atom: return chain::any(FirstOf<Atom>());
    case ChainKind::Candle: return chain::any(FirstOf<Candle>());
    case ChainKind::Str: return chain::any(FirstOf<runtime::SharedStr>());
    case ChainKind::Time: return chain::any(FirstOf<Timestamp>());
  }
  return chain::any(Summer());
}

// Order matters: the entry at index i must have the numeric value i, because the first test
// compares the cast tag with the index and uses the same index for the name.
const ChainKind kKinds[] = {ChainKind::Real,   ChainKind::Bool, ChainKind::Atom,
                            ChainKind::Candle, ChainKind::Str,  ChainKind::Time};

TEST(AnyChain, VariantsAndNames) {
  const char* names[] = {"Real", "Bool", "Atom", "Candle", "Str", "Time"};
  for (int i = 0; i < 6; ++i) {
    AnyChain c = of_kind(kKinds[i]);
    EXPECT_EQ(c.kind(), kKinds[i]);
    EXPECT_EQ(static_cast<int>(c.kind()), i);
    EXPECT_STREQ(c.kind_name(), names[i]);
  }
}

TEST(AnyChain, TypedAccessors) {
  for (ChainKind k : kKinds) {
    const std::string name = runtime::chain_kind_name(k);
    // Each conversion gets a chain of its own, since into_* is called on an rvalue and takes the
    // chain out. For a given kind one of the six succeeds and the other five name the kind they
    // found.
    auto real = of_kind(k).into_real();
    auto boolean = of_kind(k).into_bool();
    auto str = of_kind(k).into_str();
    auto atom = of_kind(k).into_atom();
    auto candle = of_kind(k).into_candle();
    auto time = of_kind(k).into_time();
    EXPECT_EQ(real.ok(), k == ChainKind::Real);
    EXPECT_EQ(boolean.ok(), k == ChainKind::Bool);
    EXPECT_EQ(str.ok(), k == ChainKind::Str);
    EXPECT_EQ(atom.ok(), k == ChainKind::Atom);
    EXPECT_EQ(candle.ok(), k == ChainKind::Candle);
    EXPECT_EQ(time.ok(), k == ChainKind::Time);
    if (!real.ok()) {
      EXPECT_EQ(real.error(), "expected a Real expression, got " + name);
    }
    if (!boolean.ok()) {
      EXPECT_EQ(boolean.error(), "expected a Bool expression, got " + name);
    }
    if (!str.ok()) {
      EXPECT_EQ(str.error(), "expected a Str expression, got " + name);
    }
    if (!atom.ok()) {
      // The article is fixed text, so it stays "a" before Atom too; the message is compared whole.
      EXPECT_EQ(atom.error(), "expected a Atom expression, got " + name);
    }
    if (!candle.ok()) {
      EXPECT_EQ(candle.error(), "expected a Candle expression, got " + name);
    }
    if (!time.ok()) {
      EXPECT_EQ(time.error(), "expected a Time expression, got " + name);
    }
  }
  EXPECT_EQ(of_kind(ChainKind::Real).into_bool().error(), "expected a Bool expression, got Real");
  EXPECT_EQ(of_kind(ChainKind::Time).into_real().error(), "expected a Real expression, got Time");

  // The chain handed out is the one that was built, state included.
  AnyChain c = chain::any(Summer(1));
  // Updates the held chain in place through the variant. Summer(1) is ready after one bar, so
  // reading 4 after the move proves the state travelled along; a fresh chain would have no value.
  std::get<SnapChain<double>>(c.variant()).update(bar(4));
  auto real = std::move(c).into_real();
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real->value(), 4.0);
}

TEST(AnyChain, Counts) {
  AnyChain c = chain::any(Summer(20, 30));
  EXPECT_EQ(c.warm_up_bars(), 20u);
  EXPECT_EQ(c.unstable_bars(), 30u);
  EXPECT_EQ(c.stable_bars(), 50u);
  AnyChain k = chain::any(Const<bool>(true));
  EXPECT_EQ(k.warm_up_bars(), 0u);
  EXPECT_EQ(k.stable_bars(), 0u);
}

TEST(Unstable, ReportsNoUnstableTail) {
  AnyChain c = indicators::unstable(chain::any(Summer(20, 30)));
  EXPECT_EQ(c.kind(), ChainKind::Real);
  EXPECT_EQ(c.warm_up_bars(), 20u);
  EXPECT_EQ(c.unstable_bars(), 0u);
  // Stable falls from 20 + 30 = 50 to 20, because the tail is dropped and the warm-up is kept.
  EXPECT_EQ(c.stable_bars(), 20u);
  // Every variant keeps its tag.
  for (ChainKind k : kKinds) EXPECT_EQ(indicators::unstable(of_kind(k)).kind(), k);
  // The source's own stable count is not consulted.
  indicators::Unstable<SnapChain<double>> u(snap(Summer(kCountMax - 1, 9)));
  EXPECT_EQ(u.stable_bars(), kCountMax - 1);
}

TEST(Unstable, OutputsAreTheSourcesBarForBar) {
  auto in = bars(40);
  in[10] = empty_bar();
  in[11] = empty_bar();
  SnapChain<double> plain = snap(Summer(5, 30));
  SnapChain<double> wrapped = indicators::unstable(chain::any(Summer(5, 30))).into_real().value();
  for (const auto& b : in) {
    const auto a = plain.update(b);
    const auto w = wrapped.update(b);
    ASSERT_EQ(a, w);
    ASSERT_EQ(plain.is_ready(), wrapped.is_ready());
    ASSERT_EQ(plain.value(), wrapped.value());
  }
  // reset resets the source: the outputs repeat those of a fresh chain.
  wrapped.reset();
  SnapChain<double> fresh = snap(Summer(5, 30));
  for (const auto& b : in) ASSERT_EQ(wrapped.update(b), fresh.update(b));

  check_node([] { return indicators::Unstable<SnapChain<double>>(snap(Summer(3, 30))); }, in,
             {.check_first_value = false});
  check_node([] { return indicators::Unstable<SnapChain<double>>(snap(Summer(3, 30))); }, bars(20));
  check_node([] { return indicators::Unstable<SnapChain<bool>>(snap(Rising())); }, bars(20));
  // The wrapper also takes a concrete node directly, without a SnapChain in between.
  check_node([] { return indicators::Unstable<Summer>(Summer(2, 7)); }, bars(20));
}

TEST(Unstable, SavesTheWrappedStateAndReadsNullAsFresh) {
  SnapChain<double> wrapped = indicators::unstable(chain::any(Summer(1))).into_real().value();
  for (const auto& b : bars(3)) wrapped.update(b);
  SnapChain<double> plain = snap(Summer(1));
  for (const auto& b : bars(3)) plain.update(b);
  EXPECT_TRUE(json::strict_equal(wrapped.save_state(), plain.save_state()));
  // The saved document of the wrapper loads into the bare chain and back.
  SnapChain<double> other = snap(Summer(1));
  ASSERT_TRUE(other.load_state(wrapped.save_state()).ok());
  // Both chains hold 1 + 2 + 3 = 6 at this point, so the bar with close 10 brings each to 16.
  EXPECT_EQ(other.update(bar(10)), wrapped.update(bar(10)));
  // null: start fresh.
  ASSERT_TRUE(wrapped.load_state(Json(nullptr)).ok());
  EXPECT_FALSE(wrapped.is_ready());
  // The running sum was 16 before the null load; a result of 2 rather than 18 shows that nothing
  // was carried over.
  EXPECT_EQ(wrapped.update(bar(2)), 2.0);
  // Anything else goes to the source's loader.
  auto bad = wrapped.load_state(Json(3));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "expected a state object, got 3");
}

TEST(Unstable, ParentNoLongerWaitsForTheWrappedTail) {
  SnapChain<double> tail = snap(Summer(5, 40));
  SnapChain<double> hidden = indicators::unstable(chain::any(Summer(5, 40))).into_real().value();
  SnapChain<double> with_tail = snap(Plus(std::move(tail), snap(Summer(8, 2))));
  SnapChain<double> without = snap(Plus(std::move(hidden), snap(Summer(8, 2))));
  EXPECT_EQ(with_tail.warm_up_bars(), 8u);
  // The parent's stable count is the larger of its inputs' stable counts, max(5 + 40, 8 + 2) = 45,
  // and its unstable part is what remains after the warm-up of 8: 45 - 8 = 37.
  EXPECT_EQ(with_tail.unstable_bars(), 37u);
  EXPECT_EQ(without.warm_up_bars(), 8u);
  // With the tail hidden, the first input is stable at 5, so the second one decides: max(5, 10) -
  // 8 = 2.
  EXPECT_EQ(without.unstable_bars(), 2u);
  EXPECT_EQ(without.stable_bars(), 10u);
}

}  // namespace
}  // namespace kavora::testing::rt
