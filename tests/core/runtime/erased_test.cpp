/*
 * Drives erased chains over snapshots through single updates, optional batches, flat batches of
 * doubles, clones and saved states, and checks that these routes agree. A typical test feeds a few
 * bars, saves the state as a reference, runs a batch or a clone, and then compares both outputs
 * and state, so a change that no output shows is still caught. Output buffers start out filled
 * with marker values, which tells a slot that was left alone from one that was written. Closes are
 * small numbers whose running sums are exact in a double, so plain equality is enough for most
 * values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "node_harness.hpp"
#include "runtime/fixtures.hpp"

namespace kavora::testing::rt {
namespace {

using runtime::Erased;

// The default `stop_on` is NaN, which equals no close, so a summer stops only when a test passes a
// real number.
SnapChain<double> summer(Count warm = 1, Count unstable = 0, double stop_on = std::nan("")) {
  return snap(Summer(warm, unstable, stop_on));
}

// Unlike ==, this finds two NaNs with the same bits equal and tells 0.0 from -0.0.
bool bits_equal(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Harness, TestNodesPassTheSharedChecks) {
  std::vector<Snapshot> in = bars(30);
  // The gap replaces the close 8. Summer(3) yields nothing at index 7 and 28 + 9 = 37 at index 8,
  // so its value disappears once after it was ready.
  in[7] = empty_bar();
  check_node([] { return Summer(3); }, bars(30));
  check_node([] { return Summer(3); }, in, {.check_first_value = false});
  check_node([] { return Rising(); }, bars(12));
  check_node([] { return Plus(summer(2), summer(4)); }, bars(20));
  check_node([] { return Plus(snap(Const<double>(1.5)), summer(1)); }, bars(20));
  check_node([] { return EveryN(3); }, bars(20));
}

TEST(Erased, EmptyBatchChangesNothing) {
  SnapChain<double> c = summer(2);
  for (const auto& b : bars(3)) c.update(b);
  const Json before = c.save_state();
  // The marker 42.0 is no sum of the closes 1, 2, 3, so any write to a slot would show.
  std::vector<std::optional<double>> out(3, 42.0);
  c.update_slice({}, out);
  EXPECT_TRUE(json::strict_equal(c.save_state(), before));
  for (const auto& o : out) EXPECT_EQ(o, 42.0);
  // No buffer: nothing advances either.
  const auto in = bars(5, 10.0);
  c.update_slice(in, std::span<std::optional<double>>());
  EXPECT_TRUE(json::strict_equal(c.save_state(), before));
  std::vector<double> flat(2, 7.0);
  c.update_slice_flat({}, flat);
  EXPECT_TRUE(json::strict_equal(c.save_state(), before));
  EXPECT_EQ(flat, (std::vector<double>{7.0, 7.0}));
  EXPECT_EQ(c.value(), 1.0 + 2.0 + 3.0);
}

TEST(Erased, BatchRunsMinOfInputsAndSlots) {
  const auto in = bars(10);
  SnapChain<double> c = summer();
  std::vector<std::optional<double>> out(4);
  // Ten inputs meet four slots, so only four rows run.
  c.update_slice(in, out);
  EXPECT_EQ(out, (std::vector<std::optional<double>>{1.0, 3.0, 6.0, 10.0}));
  // The count in the state proves that the six inputs without a slot were not consumed.
  EXPECT_EQ(c.save_state()["n"], 4);
  EXPECT_EQ(c.value(), 10.0);

  // Fewer inputs than slots: the slots beyond are left as they were.
  SnapChain<double> d = summer();
  std::vector<std::optional<double>> wide(6, -1.0);
  d.update_slice(std::span<const Snapshot>(in).first(2), wide);
  EXPECT_EQ(wide, (std::vector<std::optional<double>>{1.0, 3.0, -1.0, -1.0, -1.0, -1.0}));
  std::vector<double> flat(6, -1.0);
  // Closes 3, 4, 5 continue from the sum 3 left by the batch before: 6, 10, 15. Both batch forms
  // advance the same node, hence the count 2 + 3 = 5.
  d.update_slice_flat(std::span<const Snapshot>(in).subspan(2, 3), flat);
  EXPECT_EQ(flat, (std::vector<double>{6.0, 10.0, 15.0, -1.0, -1.0, -1.0}));
  EXPECT_EQ(d.save_state()["n"], 5);
}

TEST(Erased, BooleanFlatBatch) {
  SnapChain<bool> c = snap(Rising());
  // Index 4 compares 3 with the 1 at index 2: the empty bar clears the output but not the
  // remembered close. The last bar repeats 3, and equal closes are not rising.
  const std::vector<Snapshot> in{bar(1), bar(2), bar(1), empty_bar(), bar(3), bar(3)};
  std::vector<double> flat(in.size(), 5.0);
  c.update_slice_flat(in, flat);
  ASSERT_TRUE(std::isnan(flat[0]));
  EXPECT_EQ(flat[1], 1.0);
  EXPECT_EQ(flat[2], 0.0);
  EXPECT_TRUE(std::isnan(flat[3]));
  EXPECT_EQ(flat[4], 1.0);
  EXPECT_EQ(flat[5], 0.0);
  // Absent outputs are quiet NaNs.
  const double qnan = std::numeric_limits<double>::quiet_NaN();
  // isnan accepts any NaN, so the bits are compared to pin down the exact one.
  EXPECT_TRUE(bits_equal(flat[0], qnan));
}

TEST(Erased, BatchEqualsBarByBarOnAClone) {
  SnapChain<double> c = snap(Plus(summer(3), snap(Plus(summer(1), snap(Const<double>(0.25))))));
  const auto warm = bars(4, 100.0);
  for (const auto& b : warm) c.update(b);
  // Both clones are taken after the warm-up bars and before the batch, so all three nodes start
  // the 25 rows from one state.
  auto clone = c->dyn_clone();
  auto flat_clone = c->dyn_clone();
  ASSERT_TRUE(json::strict_equal(clone->save_state(), c.save_state()));

  auto in = bars(25, 0.5);
  // The constant leg still yields on this bar but the summers do not, so the whole sum is absent
  // in this row.
  in[3] = empty_bar();
  std::vector<std::optional<double>> batch(in.size());
  c.update_slice(in, batch);
  std::vector<double> flat(in.size());
  flat_clone->update_slice_flat(in, flat);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto one = clone->update(in[i]);
    ASSERT_EQ(one.has_value(), batch[i].has_value()) << i;
    if (one) {
      EXPECT_TRUE(bits_equal(*one, *batch[i])) << i;
      EXPECT_TRUE(bits_equal(*one, flat[i])) << i;
    } else {
      EXPECT_TRUE(std::isnan(flat[i])) << i;
    }
  }
  EXPECT_TRUE(json::strict_equal(clone->save_state(), c.save_state()));
  EXPECT_TRUE(json::strict_equal(flat_clone->save_state(), c.save_state()));
  EXPECT_EQ(json::compact(clone->save_state()), json::compact(c.save_state()));
}

TEST(Erased, CloneIsIndependent) {
  SnapChain<double> c = summer();
  c.update(bar(1));
  SnapChain<double> copy = c;  // deep copy through dyn_clone
  copy.update(bar(2));
  EXPECT_EQ(c.value(), 1.0);
  EXPECT_EQ(copy.value(), 3.0);
  c = copy;
  EXPECT_EQ(c.value(), 3.0);
  // Checked in the other direction too: after the assignment, advancing `c` must not move `copy`.
  c.update(bar(3));
  EXPECT_EQ(copy.value(), 3.0);
}

// A stop inside a batch leaves the node as it was and the buffer holding
// what was written before the stop.
template <class Make>
void expect_batch_stop_keeps_state(Make make) {
  SnapChain<double> c = make();
  for (const auto& b : bars(3)) c.update(b);  // closes 1, 2, 3
  const Json before = c.save_state();
  const auto value_before = c.value();
  // With a chain that refuses 5, the first row yields 6 + 4 = 10 and the second stops, so slots 1
  // to 3 keep their marker.
  const std::vector<Snapshot> in{bar(4), bar(5), bar(6), bar(7)};

  std::vector<std::optional<double>> out(4, -1.0);
  try {
    c.update_slice(in, out);
    FAIL() << "no stop";
  } catch (const Stop& e) {
    EXPECT_EQ(e.message(), "Summer: refusing close 5");
  }
  EXPECT_TRUE(json::strict_equal(c.save_state(), before)) << json::compact(c.save_state());
  EXPECT_EQ(c.value(), value_before);
  ASSERT_TRUE(out[0].has_value());
  EXPECT_EQ(out[1], -1.0);
  EXPECT_EQ(out[2], -1.0);

  std::vector<double> flat(4, -1.0);
  // The flat batch starts from the restored state, so its first row must be 10 again; had the
  // close 4 been kept, it would be 14.
  EXPECT_THROW(c.update_slice_flat(in, flat), Stop);
  EXPECT_TRUE(json::strict_equal(c.save_state(), before));
  EXPECT_EQ(flat[0], *out[0]);
  EXPECT_EQ(flat[1], -1.0);

  // The node goes on as if the batch never happened.
  EXPECT_EQ(c.update(bar(4)), *out[0]);
}

TEST(Erased, StopInsideABatchLeavesTheNodeUnchanged) {
  expect_batch_stop_keeps_state([] { return summer(1, 0, 5.0); });
  // A stop deep inside a composite.
  expect_batch_stop_keeps_state([] { return snap(Plus(snap(Const<double>(0.0)), summer(1, 0, 5.0))); });
  // An owned chain erased again: the copy is the inner chain's dyn_clone.
  expect_batch_stop_keeps_state(
      [] { return SnapChain<double>(std::make_unique<Erased<SnapChain<double>>>(summer(1, 0, 5.0))); });
}

TEST(Erased, ErasingAnOwnedChainAgain) {
  // The wrapper is built by hand because erase() returns an owned chain as it is and would add no
  // second layer.
  auto twice = std::make_unique<Erased<SnapChain<double>>>(summer(2));
  SnapChain<double> c(std::move(twice));
  check_node([] { return SnapChain<double>(std::make_unique<Erased<SnapChain<double>>>(summer(2))); }, bars(10));
  EXPECT_EQ(c.warm_up_bars(), 2u);
  c.update(bar(1));
  auto copy = c->dyn_clone();
  c.update(bar(2));
  // The copy has seen one of its two warm-up bars and must stay absent while the original reaches
  // 1 + 2 = 3.
  EXPECT_FALSE(copy->value().has_value());
  EXPECT_EQ(c.value(), 3.0);
  // erase() of an owned chain hands the chain back as it is.
  SnapChain<double> plain = summer();
  auto* ptr = plain.get();
  SnapChain<double> again = runtime::erase(std::move(plain));
  // The same pointer means the node was neither copied nor wrapped.
  EXPECT_EQ(again.get(), ptr);
}

TEST(Counts, SaturateAtTheLargestCount) {
  // The stable count is warm-up plus unstable bars; here the plain sum would pass the largest
  // count, so it is held there.
  SnapChain<double> big = summer(kCountMax - 1, 5);
  EXPECT_EQ(big.stable_bars(), kCountMax);
  SnapChain<double> sum = snap(Plus(summer(kCountMax, 0), summer(3, kCountMax)));
  EXPECT_EQ(sum.warm_up_bars(), kCountMax);
  EXPECT_EQ(sum.unstable_bars(), 0u);
  EXPECT_EQ(sum.stable_bars(), kCountMax);
  // The legs are stable after 15 and 23 bars, and the longer warm-up is 10.
  SnapChain<double> mixed = snap(Plus(summer(10, 5), summer(3, 20)));
  EXPECT_EQ(mixed.warm_up_bars(), 10u);
  EXPECT_EQ(mixed.unstable_bars(), 13u);  // largest stable (23) minus the warm-up
  EXPECT_EQ(mixed.stable_bars(), 23u);
}

}  // namespace
}  // namespace kavora::testing::rt
