// Chains of the full nesting depth on a thread with a 2 MiB stack: every walk
// (composition, update, batches, copies, state, reset, destruction) runs
// through, and composing one level deeper stops with a message naming the
// limit.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "indicators/averages/ema.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/operators/arithmetic.hpp"
#include "runtime/depth.hpp"
#include "runtime/indicator.hpp"
#include "util/stop.hpp"

namespace kavora::testing {
namespace {

using runtime::Chain;
using runtime::kMaxChainDepth;
using DeepChain = Chain<double, double>;

// Runs f on a new thread with a stack of `bytes`, rethrowing what it threw.
void on_small_stack(std::size_t bytes, const std::function<void()>& f) {
  struct Job {
    const std::function<void()>* f;
    std::exception_ptr error;
  } job{&f, nullptr};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      (*j->f)();
    } catch (...) {
      j->error = std::current_exception();
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &job), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  if (job.error) std::rethrow_exception(job.error);
}

// A chain of `levels` levels over numbers: the identity leaf, then in turn
// sma(., 2), ema(., 3) and (. + 1).
DeepChain deep_chain(Count levels) {
  DeepChain c = runtime::erase(indicators::Identity<double>());
  for (Count level = 2; level <= levels; ++level) {
    switch (level % 3) {
      case 0: c = runtime::erase(indicators::Sma<double>(std::move(c), 2)); break;
      case 1: c = runtime::erase(indicators::Ema<double>(std::move(c), 3)); break;
      default:
        c = runtime::erase(indicators::Combine<DeepChain, indicators::Value<double>, indicators::AddOp>(
            std::move(c), indicators::Value<double>(1.0)));
        break;
    }
  }
  return c;
}

constexpr std::size_t kTwoMiB = std::size_t{2} << 20;

TEST(DeepChain, EveryWalkFitsTheFullDepthInTwoMiB) {
  on_small_stack(kTwoMiB, [] {
    DeepChain c = deep_chain(kMaxChainDepth);
    EXPECT_EQ(c.depth(), kMaxChainDepth);
    EXPECT_GT(c.warm_up_bars(), Count{0});
    EXPECT_GE(c.stable_bars(), c.warm_up_bars());

    std::vector<double> in;
    for (int i = 0; i < 40; ++i) in.push_back(100.0 + std::sin(i));
    std::vector<std::optional<double>> bar_by_bar;
    DeepChain a(c);  // a deep copy
    for (double x : in) bar_by_bar.push_back(a.update(x));
    EXPECT_FALSE(a.is_ready());  // the warm-up of 10,000 levels is longer than 40 bars

    std::vector<std::optional<double>> batch(in.size());
    c.update_slice(std::span<const double>(in), std::span<std::optional<double>>(batch));
    std::vector<double> flat(in.size());
    DeepChain f(a);
    f.reset();
    f.update_slice_flat(std::span<const double>(in), std::span<double>(flat));
    for (std::size_t i = 0; i < in.size(); ++i) {
      EXPECT_EQ(bar_by_bar[i].has_value(), batch[i].has_value());
      EXPECT_TRUE(std::isnan(flat[i]));
    }

    // Save, load into a fresh chain, and continue alike.
    const Json saved = a.save_state();
    DeepChain b = deep_chain(kMaxChainDepth);
    ASSERT_TRUE(b.load_state(saved).ok());
    EXPECT_EQ(a.update(1.0).has_value(), b.update(1.0).has_value());
    a.reset();
    EXPECT_FALSE(a.value().has_value());
  });
}

TEST(DeepChain, ComposingBeyondTheLimitStopsNamingIt) {
  on_small_stack(kTwoMiB, [] {
    DeepChain c = deep_chain(kMaxChainDepth);
    try {
      (void)runtime::erase(indicators::Sma<double>(std::move(c), 2));
      FAIL() << "a chain one level deeper than the limit was composed";
    } catch (const LimitStop& s) {
      EXPECT_EQ(std::string(s.what()), "a chain nests at most 10000 levels; this one would nest 10001");
    }
  });
}

TEST(DeepChain, DepthIsOneMoreThanTheDeepestChild) {
  DeepChain shallow = deep_chain(3);
  DeepChain deep = deep_chain(7);
  EXPECT_EQ(shallow.depth(), 3u);
  auto both = runtime::erase(indicators::Combine<DeepChain, DeepChain, indicators::AddOp>(std::move(shallow), deep));
  EXPECT_EQ(both.depth(), 8u);
  DeepChain copy(both);
  EXPECT_EQ(copy.depth(), 8u);
}

}  // namespace
}  // namespace kavora::testing
