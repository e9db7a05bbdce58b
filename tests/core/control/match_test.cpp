// Dispatch by value.
#include <gtest/gtest.h>

#include "indicators/control/match.hpp"
#include "node_harness.hpp"
#include "fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::control;
using market::SharedStr;
using Str = std::optional<SharedStr>;

Str s(const char* t) { return market::make_str(t); }
const Str kNone = std::nullopt;

runtime::Chain<Snapshot, double> reals(std::vector<OptD> v, Accounting a = {}) {
  return script<Snapshot, double>(std::move(v), a);
}

std::vector<OptD> run(Match<SharedStr>& m, std::size_t n) {
  std::vector<OptD> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(m.update(no_candle()));
  return out;
}
std::vector<OptD> run(Match<double>& m, std::size_t n) {
  std::vector<OptD> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(m.update(no_candle()));
  return out;
}

Match<SharedStr> by_text(std::vector<Str> on, std::vector<OptD> fallback) {
  std::vector<Match<SharedStr>::Case> cases;
  cases.push_back({market::make_str("a"), reals({1, 1, 1, 1, 1, 1})});
  cases.push_back({market::make_str("b"), reals({2, std::nullopt, 2, 2, 2, 2})});
  cases.push_back({market::make_str("a"), reals({3, 3, 3, 3, 3, 3})});
  return Match<SharedStr>(script<Snapshot, SharedStr>(std::move(on)), std::move(cases), reals(std::move(fallback)));
}

TEST(Match, TextSelection) {
  // "a" takes the first "a" case; a missing `on` is missing even with a default;
  // "A" is not "a"; a matching case's missing output stays missing; no match
  // and no default is missing.
  auto m = by_text({s("a"), s("b"), kNone, s("A"), s("zz"), s("b")}, {9, 9, 9, 9, std::nullopt, 9});
  EXPECT_EQ(run(m, 6), (std::vector<OptD>{1.0, std::nullopt, std::nullopt, 9.0, std::nullopt, 2.0}));
}

TEST(Match, EveryCaseAdvancesEveryBar) {
  auto m = by_text({s("a"), s("a"), s("a")}, {9, 9, 9});
  run(m, 3);
  const Json st = m.save_state();
  EXPECT_EQ(json::compact(st), R"({"cases":[{"bars":3},{"bars":3},{"bars":3}],"default":{"bars":3},"on":{"bars":3}})");
}

TEST(Match, RealLabels) {
  std::vector<Match<double>::Case> cases;
  cases.push_back({0.0, reals({10, 10, 10, 10})});
  cases.push_back({1.0, reals({11, 11, 11, 11})});
  Match<double> m(reals({-0.0, kNaN, 1.0000001, 1.0}), std::move(cases), reals({7, 7, 7, 7}));
  EXPECT_EQ(run(m, 4), (std::vector<OptD>{10.0, 7.0, 7.0, 11.0}));
}

TEST(Match, Accounting) {
  std::vector<Match<double>::Case> cases;
  cases.push_back({0.0, reals({}, {20, 0})});
  cases.push_back({1.0, reals({}, {5, 30})});
  Match<double> m(reals({}, {0, 0}), std::move(cases), reals({}, {10, 2}));
  EXPECT_EQ(m.warm_up_bars(), 20u);
  EXPECT_EQ(m.unstable_bars(), 15u);
  EXPECT_EQ(m.stable_bars(), 35u);
}

TEST(Match, StateLoadsEveryChildAndNotTheValue) {
  auto a = by_text({s("a"), s("b"), s("a"), s("b")}, {9, 9, 9, 9});
  run(a, 2);
  auto b = by_text({s("a"), s("b"), s("a"), s("b")}, {9, 9, 9, 9});
  ASSERT_TRUE(b.load_state(a.save_state()).ok());
  EXPECT_FALSE(b.is_ready());
  EXPECT_EQ(run(b, 2), (std::vector<OptD>{1.0, 2.0}));
}

TEST(Match, StateErrors) {
  auto m = by_text({s("a")}, {9});
  EXPECT_EQ(load_error(m.load_state(Json(3))), "match: expected a state object, got 3");
  EXPECT_EQ(load_error(m.load_state(Json::object())), "on > expected a state object, got null");
  EXPECT_EQ(load_error(m.load_state(Json{{"on", {{"bars", 1}}}})), "default > expected a state object, got null");
  // A short cases array hands null to the rest; the earlier cases are loaded.
  const Json short_cases = {{"on", {{"bars", 1}}}, {"default", {{"bars", 1}}}, {"cases", {{{"bars", 2}}}}};
  EXPECT_EQ(load_error(m.load_state(short_cases)), "case[1] > expected a state object, got null");
  EXPECT_EQ(json::compact(m.save_state()["cases"][0]), R"({"bars":2})");
  // Cases absent or not an array: left as they are.
  EXPECT_TRUE(m.load_state(Json{{"on", {{"bars", 1}}}, {"default", {{"bars", 1}}}, {"cases", 5}}).ok());
  EXPECT_TRUE(m.load_state(Json{{"on", {{"bars", 1}}}, {"default", {{"bars", 1}}}}).ok());
  EXPECT_EQ(json::compact(m.save_state()["cases"][0]), R"({"bars":2})");
}

TEST(Match, Harness) {
  testing::check_node(
      [] {
        return by_text({s("a"), s("b"), kNone, s("A"), s("zz"), s("b"), s("a")}, {9, 9, 9, 9, std::nullopt, 9, 9});
      },
      bars_of(std::vector<OptC>(7)), {.check_first_value = false});
  // Over document leaves: the close when it is above 102, else its double.
  const auto make = [] {
    std::vector<Match<double>::Case> cases;
    cases.push_back({1.0, close()});
    auto on = script<Snapshot, double>({0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1});
    return Match<double>(std::move(on), std::move(cases), field(CandleFieldId::High));
  };
  testing::check_node(make, walk(12));
}

}  // namespace
}  // namespace kavora::indicators
