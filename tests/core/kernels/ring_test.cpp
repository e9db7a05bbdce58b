/*
 * Tests the fixed-capacity ring buffer that holds a window of samples, first as plain storage and
 * then in its saved JSON form. The tests look at it in two ways: logical order, from oldest to
 * newest, and slot order, the physical layout in which `head` marks the oldest item. Pushing,
 * popping, clearing and rebuilding from a list must keep the two consistent. The last test saves
 * and reloads a ring of optional samples, where missing values and NaN share one form.
 */
#include <optional>
#include <vector>

#include "runtime/state.hpp"
#include "indicators/kernels/ring.hpp"
#include "fixtures.hpp"

namespace ki = kavora::indicators;
using namespace kavora::kernel_test;
using kavora::Json;
namespace json = kavora::json;

namespace {
// Copies the items by iterating, which goes from oldest to newest wherever the head is, so tests
// can compare contents without knowing the layout.
template <class T>
std::vector<T> logical(const ki::Ring<T>& r) {
  return std::vector<T>(r.begin(), r.end());
}
}  // namespace

TEST(Ring, PushEvictsOldestWhenFull) {
  ki::Ring<char> r(3);
  EXPECT_EQ(r.push('a'), std::nullopt);
  EXPECT_EQ(r.push('b'), std::nullopt);
  EXPECT_EQ(r.push('c'), std::nullopt);
  EXPECT_TRUE(r.full());
  EXPECT_EQ(r.head(), 0u);
  // A push into a full ring returns the item it replaces: 'd' takes slot 0 from 'a', and the head
  // moves on to slot 1.
  EXPECT_EQ(r.push('d'), std::optional<char>('a'));
  EXPECT_EQ(logical(r), (std::vector<char>{'b', 'c', 'd'}));
  EXPECT_EQ(std::vector<char>(r.slots().begin(), r.slots().end()), (std::vector<char>{'d', 'b', 'c'}));
  EXPECT_EQ(r.head(), 1u);
  EXPECT_EQ(r.len(), 3u);
  EXPECT_EQ(r.oldest(), 'b');
  EXPECT_EQ(r.newest(), 'd');
  // The two storage runs: slots 1..2, then slot 0.
  EXPECT_EQ(std::vector<char>(r.first_run().begin(), r.first_run().end()), (std::vector<char>{'b', 'c'}));
  EXPECT_EQ(std::vector<char>(r.second_run().begin(), r.second_run().end()), (std::vector<char>{'d'}));
}

TEST(Ring, StartsZeroFilledAndClearKeepsStorage) {
  ki::Ring<std::pair<double, double>> p(2);
  for (const auto& s : p.slots()) EXPECT_EQ(s, (std::pair<double, double>(0.0, 0.0)));
  ki::Ring<std::optional<double>> o(2);
  for (const auto& s : o.slots()) EXPECT_EQ(s, std::nullopt);

  ki::Ring<double> r(2);
  r.push(1.0);
  r.push(2.0);
  r.push(3.0);
  // The three pushes left the head at slot 1; clearing must set it back to 0, and the old values
  // must not reappear after the next push.
  r.clear();
  EXPECT_EQ(r.len(), 0u);
  EXPECT_EQ(r.head(), 0u);
  EXPECT_EQ(r.capacity(), 2u);
  r.push(7.0);
  EXPECT_EQ(logical(r), (std::vector<double>{7.0}));
}

TEST(Ring, FromLogical) {
  // Behaves like pushing the items one by one: 3 lands in slot 0 over the 1, so the oldest item,
  // 2, is in slot 1.
  auto r = ki::Ring<double>::from_logical(2, {1.0, 2.0, 3.0});
  EXPECT_TRUE(r.full());
  EXPECT_EQ(r.head(), 1u);
  EXPECT_EQ(logical(r), (std::vector<double>{2.0, 3.0}));

  // Head = (items - capacity) mod capacity.
  auto s = ki::Ring<double>::from_logical(3, std::vector<double>{1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(s.head(), 1u);
  EXPECT_EQ(logical(s), (std::vector<double>{5, 6, 7}));

  auto t = ki::Ring<double>::from_logical(4, {1.0, 2.0});
  EXPECT_FALSE(t.full());
  EXPECT_EQ(t.head(), 0u);
  EXPECT_EQ(logical(t), (std::vector<double>{1.0, 2.0}));
}

TEST(Ring, DequeOperations) {
  ki::Ring<int> r(3);
  r.push(1);
  r.push(2);
  r.push(3);
  // Moves the head to slot 1 and frees slot 0, which the next push reuses.
  r.pop_front();
  r.push(4);  // wraps into slot 0
  EXPECT_EQ(logical(r), (std::vector<int>{2, 3, 4}));
  r.pop_back();
  EXPECT_EQ(logical(r), (std::vector<int>{2, 3}));
  r.pop_front();
  r.pop_front();
  EXPECT_TRUE(r.empty());
  r.push(9);
  EXPECT_EQ(r.oldest(), 9);
  EXPECT_EQ(r.newest(), 9);
}

TEST(Ring, ZeroCapacityStops) {
  EXPECT_EQ(stop_message([] { ki::Ring<double> r(0); }), "ring capacity must be greater than zero");
  EXPECT_EQ(stop_message([] { ki::Ring<double>::from_logical(0, {1.0}); }), "ring capacity must be greater than zero");
  // The array must be empty to get this far, since a longer one is refused first with an ordinary
  // error for exceeding the capacity of 0.
  EXPECT_EQ(stop_message([] { (void)ki::Ring<std::optional<double>>::load_window(0, Json::array()); }),
            "ring capacity must be greater than zero");
}

// The exception type matters: std::length_error, which std::vector throws for impossible sizes,
// would not pass.
TEST(Ring, ImpossibleCapacityIsAMemoryError) { EXPECT_THROW(ki::Ring<double> r(std::size_t(-1)), std::bad_alloc); }

TEST(LookbackBuffer, SavedFormAndRestore) {
  using Buf = ki::Ring<std::optional<double>>;
  Buf b(2);
  b.push(1.0);
  b.push(std::nullopt);
  b.push(std::nan(""));  // evicts 1.0
  // Oldest first; a missing and a NaN sample are both written as null.
  EXPECT_EQ(json::compact(b.save_state()), "[null,null]");

  auto r = Buf::load_window(2, parse("[null, 5]"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(logical(*r), (std::vector<std::optional<double>>{std::nullopt, 5.0}));
  // Two items exactly fill the capacity, so nothing wraps and the oldest stays in slot 0.
  EXPECT_EQ(r->head(), 0u);
  EXPECT_EQ(r->capacity(), 2u);

  // The restored buffer of a NaN sample holds a missing sample.
  auto n = Buf::load_window(2, ::kavora::runtime::state::sealed(b.save_state()));
  ASSERT_TRUE(n);
  EXPECT_EQ(logical(*n), (std::vector<std::optional<double>>{std::nullopt, std::nullopt}));

  struct Case {
    std::size_t capacity;
    const char* saved;
    const char* message;
  } cases[] = {
      {2, "[1, null, 3]", "window holds 3 samples, more than its capacity of 2"},
      {0, "[1]", "window holds 1 samples, more than its capacity of 0"},
      {2, "{\"a\": 1}", "invalid type: map, expected a sequence"},
      {2, "null", "invalid type: null, expected a sequence"},
      {2, "[1, \"x\"]", "invalid type: string \"x\", expected f64"},
      {2, "[true]", "invalid type: boolean `true`, expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(Buf::load_window(c.capacity, parse(c.saved))), c.message) << c.saved;
}
