// The stability override over its boxed, leaf and signal sources.
#include <gtest/gtest.h>

#include "indicators/averages/ema.hpp"
#include "indicators/operators/logic_edge.hpp"
#include "indicators/control/unstable_instances.hpp"
#include "node_harness.hpp"
#include "runtime/any_chain.hpp"
#include "fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::control;

TEST(Unstable, WrappedEmaKeepsItsOutputsAndDropsItsTail) {
  Ema<Snapshot> plain(close(), 20);
  Unstable<Ema<Snapshot>> wrapped(Ema<Snapshot>(close(), 20));
  EXPECT_GT(plain.unstable_bars(), 0u);
  EXPECT_EQ(wrapped.warm_up_bars(), plain.warm_up_bars());
  EXPECT_EQ(wrapped.stable_bars(), plain.warm_up_bars());
  EXPECT_EQ(wrapped.unstable_bars(), 0u);
  for (const auto& b : walk(40, 7)) {
    const auto x = plain.update(b);
    const auto y = wrapped.update(b);
    ASSERT_TRUE(testing::same_output(x, y));
    ASSERT_EQ(plain.is_ready(), wrapped.is_ready());
  }
}

TEST(Unstable, AnyChainKeepsTheOutputType) {
  runtime::AnyChain b = runtime::chain::any(ValueBool<Snapshot>(true));
  EXPECT_EQ(indicators::unstable(std::move(b)).kind(), runtime::ChainKind::Bool);
  runtime::AnyChain c = current_bar();
  runtime::AnyChain u = indicators::unstable(std::move(c));
  EXPECT_EQ(u.kind(), runtime::ChainKind::Candle);
  EXPECT_EQ(u.unstable_bars(), 0u);
}

TEST(Unstable, SignalReadsMissingAsFalseInEveryForm) {
  using Box = SignalBox<double>;
  Unstable<Box> sig(Box(script<double, bool>({A, T, A}, {3, 9})));
  EXPECT_EQ(sig.warm_up_bars(), 3u);
  EXPECT_EQ(sig.stable_bars(), 3u);
  EXPECT_TRUE(sig.is_ready());
  EXPECT_EQ(sig.update(0.0), F);

  const std::vector<double> in(3, 0.0);
  std::vector<double> flat(3);
  auto signal = runtime::erase(Unstable<Box>(Box(script<double, bool>({A, T, A}))));
  signal.update_slice_flat(std::span<const double>(in), std::span<double>(flat));
  EXPECT_EQ(flat, (std::vector<double>{0.0, 1.0, 0.0}));
  auto boxed = runtime::erase(Unstable<runtime::Chain<double, bool>>(script<double, bool>({A, T, A})));
  boxed.update_slice_flat(std::span<const double>(in), std::span<double>(flat));
  EXPECT_TRUE(std::isnan(flat[0]));
  EXPECT_EQ(flat[1], 1.0);
  EXPECT_TRUE(std::isnan(flat[2]));
}

TEST(Unstable, LeafForms) {
  UnstableBarField<BarTypical> t{BarField<BarTypical>{}};
  EXPECT_EQ(t.warm_up_bars(), 1u);
  EXPECT_EQ(t.stable_bars(), 1u);
  EXPECT_EQ(t.update(candle(1, 12, 8, 10, 2)), 10.0);
  auto id = runtime::erase(UnstableIdentity(Identity<double>{}));
  const std::vector<double> in = {1.0, kNaN, -kInf};
  std::vector<std::optional<double>> out(3);
  id.update_slice(std::span<const double>(in), std::span<std::optional<double>>(out));
  EXPECT_EQ(out[0], 1.0);
  EXPECT_TRUE(out[1] && std::isnan(*out[1]));
  EXPECT_EQ(id.value(), -kInf);
}

TEST(Unstable, StateIsTheSourcesAndNullStartsFresh) {
  Unstable<Ema<Snapshot>> a(Ema<Snapshot>(close(), 5));
  for (const auto& b : walk(6)) a.update(b);
  Unstable<Ema<Snapshot>> b(Ema<Snapshot>(close(), 5));
  ASSERT_TRUE(b.load_state(a.save_state()).ok());
  EXPECT_TRUE(json::strict_equal(a.save_state(), b.save_state()));
  ASSERT_TRUE(b.load_state(Json(nullptr)).ok());
  EXPECT_TRUE(json::strict_equal(b.save_state(), Unstable<Ema<Snapshot>>(Ema<Snapshot>(close(), 5)).save_state()));
}

TEST(Unstable, Harness) {
  testing::check_node([] { return Unstable<Ema<Snapshot>>(Ema<Snapshot>(close(), 4)); }, walk(30, 5),
                      {.check_first_value = false});
  testing::check_node([] { return Unstable<runtime::Chain<Snapshot, double>>(close()); }, walk(10));
  testing::check_node(
      [] {
        return UnstableSignal<double>(SignalBox<double>(script<double, bool>({A, T, F, T})));
      },
      zeros(4));
  testing::check_node([] { return UnstableBarField<BarMedian>{BarField<BarMedian>{}}; },
                      std::vector<Candle>{around(1), around(2), around(3)});
}

}  // namespace
}  // namespace kavora::indicators
