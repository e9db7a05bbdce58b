// Line readers sharing one multi-output indicator.
#include <gtest/gtest.h>

#include "indicators/control/shared_component.hpp"
#include "node_harness.hpp"
#include "fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::control;
using Snap = Snapshot;
using K = Keltner<Snap>;
using Reader = SharedComponent<K>;

K keltner_node(Count atr_period = 3) { return K(close(), current_bar(), 4, atr_period, 1.5); }
Donchian<Snap> donchian_node(Count period = 4) {
  return Donchian<Snap>(field(CandleFieldId::High), field(CandleFieldId::Low), period);
}
Count advances(const Reader& r) {
  return r.cell()->with([](SharedInner<K>& s) { return s.count; }, kSharedPoisoned);
}

TEST(SharedComponent, ReadersMatchPrivateCopiesInAnyOrder) {
  SharedKeltner shared(keltner_node());
  Reader upper = shared.upper(), lower = shared.lower();
  auto own_upper = Component<K>::line(keltner_node(), 0), own_lower = Component<K>::line(keltner_node(), 2);
  const auto in = walk(40, 9);
  for (std::size_t i = 0; i < in.size(); ++i) {
    OptD u, l;
    if (i % 3 == 1) {
      l = lower.update(in[i]);
      u = upper.update(in[i]);
    } else {
      u = upper.update(in[i]);
      l = lower.update(in[i]);
    }
    ASSERT_TRUE(testing::same_output(u, own_upper.update(in[i]))) << "bar " << i;
    ASSERT_TRUE(testing::same_output(l, own_lower.update(in[i]))) << "bar " << i;
  }
  // T advanced once per bar.
  EXPECT_EQ(advances(upper), in.size());
  EXPECT_TRUE(upper.value().has_value());
}

TEST(SharedComponent, TheProtocolCountsCalls) {
  const auto in = walk(4);
  // Twice within one bar, no other reader between: T takes the bar twice.
  SharedKeltner shared(keltner_node(1));
  Reader a = shared.upper(), b = shared.lower();
  K twice = keltner_node(1);
  a.update(in[0]);
  twice.update(in[0]);
  const auto r = twice.update(in[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(a.update(in[0]), r->upper);
  EXPECT_EQ(advances(a), 2u);
  EXPECT_EQ(b.update(in[1]), r->lower);  // b lags: it reads the stored record
  EXPECT_EQ(advances(a), 2u);

  // A reader skipped on a bar and updated first on the next one reports the
  // record of the last advance; the next reader advances T.
  SharedKeltner s2(keltner_node(1));
  Reader up = s2.upper(), lo = s2.lower();
  K ref = keltner_node(1);
  up.update(in[0]);
  lo.update(in[0]);
  ref.update(in[0]);
  const auto r1 = ref.update(in[1]);
  up.update(in[1]);  // lo skipped
  ASSERT_TRUE(r1);
  EXPECT_EQ(lo.update(in[2]), r1->lower);
  const auto r2 = ref.update(in[2]);
  ASSERT_TRUE(r2);
  EXPECT_EQ(up.update(in[2]), r2->upper);
  EXPECT_EQ(advances(up), 3u);
}

TEST(SharedComponent, LateReaderAndMissingBars) {
  SharedKeltner shared(keltner_node());
  Reader a = shared.upper();
  for (const auto& b : walk(5)) a.update(b);
  Reader late = shared.lower();
  EXPECT_EQ(late.cursor(), 5u);
  EXPECT_FALSE(late.is_ready());
  // A bar without a candle: T yields nothing, every reader reports missing.
  EXPECT_EQ(a.update(no_candle()), std::nullopt);
  EXPECT_EQ(late.update(no_candle()), std::nullopt);
  EXPECT_EQ(advances(a), 6u);
}

TEST(SharedComponent, ResetRestartsTForEveryReader) {
  const auto in = walk(12);
  SharedKeltner shared(keltner_node());
  Reader a = shared.upper(), b = shared.lower();
  for (int i = 0; i < 8; ++i) {
    a.update(in[i]);
    b.update(in[i]);
  }
  const OptD kept = b.value();
  ASSERT_TRUE(kept);
  a.reset();
  EXPECT_FALSE(a.is_ready());
  EXPECT_EQ(b.value(), kept);
  EXPECT_EQ(advances(a), 8u);
  // The first update after the reset advances a fresh T.
  K fresh = keltner_node();
  for (int i = 8; i < 12; ++i) {
    const auto r = fresh.update(in[i]);
    EXPECT_TRUE(testing::same_output(b.update(in[i]), r ? OptD(r->lower) : std::nullopt));
    EXPECT_TRUE(testing::same_output(a.update(in[i]), r ? OptD(r->upper) : std::nullopt));
  }
}

TEST(SharedComponent, StopInsideTPoisonsTheCell) {
  K stopping(script<Snap, double>({1, 2, 3, 4}, {1, 0, 3}), current_bar(), 2, 2, 1.0);
  SharedKeltner shared(std::move(stopping));
  Reader a = shared.upper(), b = shared.lower();
  const auto in = walk(4);
  a.update(in[0]);
  b.update(in[0]);
  a.update(in[1]);
  b.update(in[1]);
  const OptD before = b.value();
  try {
    b.update(in[2]);
    ADD_FAILURE() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.message(), "script stopped");
  }
  const auto expect_poisoned = [](auto&& f) {
    try {
      f();
      ADD_FAILURE() << "no stop";
    } catch (const Stop& s) {
      EXPECT_EQ(s.message(), "Shared lock poisoned");
    }
  };
  expect_poisoned([&] { a.update(in[3]); });
  expect_poisoned([&] { b.update(in[3]); });
  expect_poisoned([&] { a.reset(); });
  expect_poisoned([&] { (void)shared.upper(); });
  EXPECT_EQ(load_error(a.load_state(Json(nullptr))), "Shared lock poisoned");
  // The accounting and the stored value still answer.
  EXPECT_EQ(b.value(), before);
  EXPECT_EQ(b.is_ready(), before.has_value());
  EXPECT_EQ(a.warm_up_bars(), 2u);
}

TEST(SharedComponent, Accounting) {
  SharedKeltner k(keltner_node(10));
  Reader r = k.upper();
  const K ref = keltner_node(10);
  EXPECT_EQ(r.warm_up_bars(), 10u);
  EXPECT_EQ(r.unstable_bars(), ref.unstable_bars());
  EXPECT_EQ(r.stable_bars(), ref.stable_bars());
  SharedDonchian d(donchian_node(20));
  auto lower = d.lower();
  EXPECT_EQ(lower.warm_up_bars(), 20u);
  EXPECT_EQ(lower.unstable_bars(), 0u);
}

// Four readers as a breakout preset makes them: two of each band.
struct Preset {
  SharedKeltner shared{keltner_node()};
  std::vector<Reader> readers;
  Preset() {
    readers.push_back(shared.upper());
    readers.push_back(shared.upper());
    readers.push_back(shared.lower());
    readers.push_back(shared.lower());
  }
  // `skip`: a reader not updated on this bar.
  std::vector<OptD> bar(const Snapshot& b, int skip = -1) {
    std::vector<OptD> out;
    for (std::size_t i = 0; i < readers.size(); ++i)
      out.push_back(static_cast<int>(i) == skip ? readers[i].value() : readers[i].update(b));
    return out;
  }
};

TEST(SharedComponent, ResumesExactly) {
  const auto in = walk(30, 7);
  for (bool one_carrier : {false, true}) {
    for (std::size_t cut : {0, 1, 5, 13, 29}) {
      Preset whole, first;
      std::vector<std::vector<OptD>> ref;
      for (std::size_t i = 0; i < in.size(); ++i) ref.push_back(whole.bar(in[i], i == 4 ? 2 : -1));
      for (std::size_t i = 0; i < cut; ++i) first.bar(in[i], i == 4 ? 2 : -1);
      std::vector<Json> saved;
      for (const auto& r : first.readers) saved.push_back(*json::parse(json::compact(r.save_state())));
      if (one_carrier)
        for (std::size_t i = 1; i < saved.size(); ++i) saved[i].erase("cell");
      Preset second;
      for (std::size_t i = 0; i < saved.size(); ++i) ASSERT_TRUE(second.readers[i].load_state(saved[i]).ok());
      for (std::size_t i = cut; i < in.size(); ++i) {
        const auto got = second.bar(in[i], i == 4 ? 2 : -1);
        for (std::size_t k = 0; k < got.size(); ++k)
          ASSERT_TRUE(testing::same_output(got[k], ref[i][k])) << "cut " << cut << " bar " << i << " reader " << k;
      }
    }
  }
}

TEST(SharedComponent, CopyReadsItsOwnCell) {
  const auto in = walk(6);
  SharedKeltner shared(keltner_node());
  Reader a = shared.upper();
  a.update(in[0]);
  Reader copy = a;
  EXPECT_NE(copy.cell(), a.cell());
  for (int i = 1; i < 6; ++i) copy.update(in[i]);
  EXPECT_EQ(advances(a), 1u);
  EXPECT_EQ(advances(copy), 6u);
  auto own = Component<K>::line(keltner_node(), 0);
  for (const auto& b : in) own.update(b);
  EXPECT_EQ(copy.value(), own.value());
}

TEST(SharedComponent, StateForm) {
  SharedKeltner shared(keltner_node());
  Reader a = shared.upper(), b = shared.lower();
  const auto in = walk(6);
  for (int i = 0; i < 5; ++i) {
    a.update(in[i]);
    b.update(in[i]);
  }
  a.update(in[5]);
  const Json sb = b.save_state();
  EXPECT_EQ(sb["behind"], Json(1));
  EXPECT_EQ(sb["cell"]["output"].size(), 3u);
  EXPECT_TRUE(sb["cell"]["output"].contains("middle"));

  SharedKeltner other(keltner_node());
  Reader c = other.lower();
  EXPECT_EQ(load_error(c.load_state(Json::array())), "expected a state object, got []");
  EXPECT_EQ(load_error(c.load_state(Json{{"cell", 3}})), "field `cell` > expected a state object, got 3");
  EXPECT_EQ(load_error(c.load_state(Json{{"cell", {{"inner", 3}}}})),
            "field `cell` > field `inner` > expected a state object, got 3");
  Json bad = sb;
  bad["cell"]["output"].erase("middle");
  EXPECT_EQ(load_error(c.load_state(bad)), "field `cell` > field `output`: missing field `middle`");
  bad = sb;
  bad.erase("behind");
  EXPECT_EQ(load_error(c.load_state(bad)), "field `behind`: invalid type: null, expected u64");
  bad = sb;
  bad["value"] = false;
  EXPECT_EQ(load_error(c.load_state(bad)), "field `value`: invalid type: boolean `false`, expected f64");
  ASSERT_TRUE(c.load_state(sb).ok());
  EXPECT_EQ(c.value(), b.value());
  // Null: in step with the cell, no value, the cell untouched.
  ASSERT_TRUE(c.load_state(Json(nullptr)).ok());
  EXPECT_FALSE(c.is_ready());
  EXPECT_EQ(c.cursor(), advances(c));
  EXPECT_TRUE(json::strict_equal(c.save_state()["cell"], sb["cell"]));
}

TEST(SharedComponent, Harness) {
  testing::check_node([] { return SharedKeltner(keltner_node()).upper(); }, walk(40));
  testing::check_node([] { return SharedKeltner(keltner_node()).lower(); }, walk(40, 6), {.check_first_value = false});
  testing::check_node([] { return SharedDonchian(donchian_node()).lower(); }, walk(30));
  testing::check_node([] { return SharedDonchian(donchian_node()).middle(); }, walk(30, 5),
                      {.check_first_value = false});
}

}  // namespace
}  // namespace kavora::indicators
