// The poisoning mutex and its handle-owned use: the sole owner of a cell skips
// the lock, a shared cell takes it, and the poison rule is the same for both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "node_fixtures.hpp"
#include "util/poison_mutex.hpp"

namespace kavora {
namespace {

const std::string kPoisoned = "cell poisoned";
using Cell = PoisonMutex<int>;

using testing::stop_message;

TEST(PoisonMutex, OwnedUseKeepsThePoisonRuleAloneAndShared) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "sole");
    auto cell = std::make_shared<Cell>(1);
    std::shared_ptr<Cell> other = shared ? cell : nullptr;
    EXPECT_EQ(sole_owner(cell), !shared);
    EXPECT_EQ(with_owned(
                  cell, [](int& v) { return v += 1; }, kPoisoned),
              2);
    // An exception leaving the work poisons the cell and goes on.
    EXPECT_EQ(stop_message([&] {
                with_owned(
                    cell, [](int&) -> int { throw Stop("boom"); }, kPoisoned);
              }),
              "boom");
    EXPECT_TRUE(cell->poisoned());
    // From then on every use stops with the message, owned or locked.
    EXPECT_EQ(stop_message([&] {
                with_owned(
                    cell, [](int& v) { return v; }, kPoisoned);
              }),
              kPoisoned);
    EXPECT_EQ(stop_message([&] { cell->with([](int& v) { return v; }, kPoisoned); }), kPoisoned);
  }
}

TEST(PoisonMutex, SharedCellWaitsForTheHolder) {
  auto cell = std::make_shared<Cell>(1);
  auto other = cell;  // two handles: the owned use must lock
  std::atomic<bool> holding{false}, release{false}, done{false};
  int seen = 0;
  std::thread holder([&] {
    cell->with(
        [&](int& v) {
          holding = true;
          while (!release) std::this_thread::yield();
          v = 2;
        },
        kPoisoned);
  });
  while (!holding) std::this_thread::yield();
  std::thread user([&] {
    with_owned(
        other, [&](int& v) { seen = v; }, kPoisoned);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);  // still waiting for the lock
  release = true;
  holder.join();
  user.join();
  EXPECT_EQ(seen, 2);  // ran after the holder's change
}

}  // namespace
}  // namespace kavora
