// The five trailing metrics over scripted equity curves and a real engine.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "fixtures.hpp"
#include "node_fixtures.hpp"
#include "trailing/metrics.hpp"

namespace kavora::trailing {
namespace {

using testing::at;
using testing::kNaN;
using testing::scripted;
using Opt = std::optional<double>;
using Make = std::function<std::unique_ptr<TrailingMetric>(std::unique_ptr<Engine>)>;

std::vector<Opt> feed(TrailingMetric& m, std::size_t bars) {
  std::vector<Opt> out;
  // The scripted engine ignores the price, so a constant 10 will do; the bar needs an entry,
  // though, because an empty Snapshot is not stepped.
  for (std::size_t i = 0; i < bars; ++i) out.push_back(m.update(at(10.0)));
  return out;
}

TEST(TrailingMetrics, FirstValueOnThePeriodthSteppedBar) {
  const std::vector<double> curve{1010.0, 990.0, 1030.0, 1000.0, 1040.0};
  const std::vector<Make> makes{
      [](auto e) { return sharpe(std::move(e), 3, 252.0, 0.0); },
      [](auto e) { return sortino(std::move(e), 3, 252.0, 0.0); },
      [](auto e) { return volatility(std::move(e), 3, 252.0); },
      [](auto e) { return max_drawdown(std::move(e), 3); },
      [](auto e) { return calmar(std::move(e), 3, 252.0); },
  };
  for (std::size_t k = 0; k < makes.size(); ++k) {
    auto m = makes[k](scripted(curve));
    EXPECT_EQ(m->warm_up_bars(), 3u);
    EXPECT_EQ(m->stable_bars(), 3u);
    EXPECT_EQ(m->unstable_bars(), 0u);
    EXPECT_FALSE(m->update(at(10.0)));
    EXPECT_FALSE(m->update(Snapshot()));  // not stepped, not counted
    EXPECT_FALSE(m->update(at(10.0)));
    EXPECT_TRUE(m->update(at(10.0))) << k;
    EXPECT_TRUE(m->is_ready());
    const Opt v = m->value();
    EXPECT_EQ(m->update(Snapshot()), v);
    // Reset behaves as created; a load clears the value until the next update.
    const Json saved = m->save_state();
    m->reset();
    EXPECT_FALSE(m->is_ready());
    auto fresh = makes[k](scripted(curve));
    // The reset has to reach the engine too, or m would go on from the fourth equity of the curve
    // while fresh starts at 1010.
    EXPECT_EQ(feed(*m, 5), feed(*fresh, 5));
    ASSERT_TRUE(m->load_state(saved));
    EXPECT_FALSE(m->is_ready());
    EXPECT_FALSE(m->value());
  }
}

TEST(TrailingMetrics, FlatCurvePeriodOneAndNoYear) {
  // One equity is enough: the scripted engine repeats the last one, and it equals the starting
  // equity, so the returns are all 0.
  const std::vector<double> flat{1000.0};
  EXPECT_EQ(volatility(scripted(flat), 4, 252.0)->update(at(1)), std::nullopt);
  struct Row {
    const char* name;
    Make make;
    std::vector<double> curve;
    std::size_t bars;
    Opt expected;
  };
  const double bpy = 252.0;
  // On a flat curve the ratios give no value, while volatility and drawdown give 0.0. The same
  // split holds for bars per year of 0, -5 or NaN: the ratios give nothing and volatility 0.0,
  // although the returns differ. The drawdown window keeps period + 1 marks, so period 1 measures
  // 1100 to 880 as a drop of 0.2. In the calmar row three bars make one year: growth is 1100 /
  // 1000 - 1 = 0.1 from the starting equity, and the drawdown from 1200 to 900 is 0.25, which
  // gives 0.4.
  const std::vector<Row> rows{
      {"flat volatility", [](auto e) { return volatility(std::move(e), 4, 252.0); }, flat, 4, 0.0},
      {"flat drawdown", [](auto e) { return max_drawdown(std::move(e), 4); }, flat, 4, 0.0},
      {"flat sharpe", [](auto e) { return sharpe(std::move(e), 4, 252.0, 0.0); }, flat, 4, std::nullopt},
      {"flat calmar", [](auto e) { return calmar(std::move(e), 4, 252.0); }, flat, 4, std::nullopt},
      {"flat sortino", [](auto e) { return sortino(std::move(e), 4, 252.0, 0.0); }, flat, 4, std::nullopt},
      {"period 1 sharpe", [](auto e) { return sharpe(std::move(e), 1, 252.0, 0.0); }, {1100.0, 900.0}, 2, std::nullopt},
      {"period 1 volatility", [](auto e) { return volatility(std::move(e), 1, 252.0); }, {1100.0, 900.0}, 2, 0.0},
      {"period 1 drawdown", [](auto e) { return max_drawdown(std::move(e), 1); }, {1100.0, 880.0}, 2, 0.2},
      {"period 1 rise", [](auto e) { return max_drawdown(std::move(e), 1); }, {1100.0, 1200.0}, 2, 0.0},
      {"no year sharpe", [](auto e) { return sharpe(std::move(e), 2, 0.0, 0.0); }, {1100.0, 900.0}, 2, std::nullopt},
      {"no year sortino", [](auto e) { return sortino(std::move(e), 2, -5.0, 0.0); }, {1100.0, 900.0}, 2, std::nullopt},
      {"no year calmar", [](auto e) { return calmar(std::move(e), 2, 0.0); }, {1100.0, 900.0}, 2, std::nullopt},
      {"no year volatility", [](auto e) { return volatility(std::move(e), 2, kNaN); }, {1100.0, 900.0}, 2, 0.0},
      {"calmar",
       [](auto e) { return calmar(std::move(e), 3, 3.0); },
       {1200.0, 900.0, 1100.0},
       3,
       (1100.0 / 1000.0 - 1.0) / 0.25},
      {"drawdown", [](auto e) { return max_drawdown(std::move(e), 3); }, {1200.0, 900.0, 1100.0}, 3, 0.25},
  };
  for (const Row& r : rows) {
    auto m = r.make(scripted(r.curve));
    const auto out = feed(*m, r.bars);
    EXPECT_EQ(out.back(), r.expected) << r.name;
  }
  // Every return lies below the target by the same amount.
  auto s = sortino(scripted(flat), 4, bpy, 0.05);
  // With returns of 0 and a target above them, the mean excess is -d and the downside deviation d,
  // whatever d is, so the ratio is -1 before scaling by the square root of 252, about -15.87.
  const Opt v = feed(*s, 4).back();
  ASSERT_TRUE(v);
  EXPECT_NEAR(*v, -std::sqrt(bpy), 1e-9);
}

TEST(TrailingMetrics, NaNReturnPoisonsTheSum) {
  // The NaN equity gives a NaN return; the next one measures nothing against it.
  const std::vector<double> curve{1010.0, kNaN, 1000.0, 1020.0, 990.0, 1030.0, 1010.0};
  auto sh = sharpe(scripted(curve), 2, 252.0, 0.0);
  auto vol = volatility(scripted(curve), 2, 252.0);
  auto so = sortino(scripted(curve), 2, 252.0, 0.0);
  for (std::size_t i = 0; i < curve.size(); ++i) {
    const Opt a = sh->update(at(1)), b = vol->update(at(1)), c = so->update(at(1));
    if (i < 1) continue;
    // By i = 3 the NaN has left the two-bar window, yet the results stay NaN or absent to the end
    // of the curve: once it is in a running sum, subtracting it again cannot remove it.
    EXPECT_FALSE(a) << i;
    ASSERT_TRUE(b);
    EXPECT_TRUE(std::isnan(*b)) << i;
    if (c) {
      EXPECT_TRUE(std::isnan(*c)) << i;
    }
  }
}

TEST(TrailingMetrics, CalmarNeedsAPositiveStart) {
  auto c = calmar(scripted({1200.0, 900.0, 1100.0}), 2, 2.0);
  // Two loaded marks and one update fill the window of period + 1 = 3, whose first mark, -5,
  // cannot be a base for growth. In the second load the start is 1000, and a NaN further in does
  // not stop the value.
  ASSERT_TRUE(c->load_state(Json{{"equity", {-5.0, 10.0}}}));
  EXPECT_FALSE(c->update(at(1)));
  ASSERT_TRUE(c->load_state(Json{{"equity", {1000.0, nullptr}}}));  // null reads as NaN
  EXPECT_TRUE(c->update(at(1)));
}

TEST(TrailingMetrics, CreationAndLoadErrors) {
  EXPECT_EQ(kavora::testing::stop_message([] { sharpe(scripted({1.0}), 0, 1.0, 0.0); }),
            "window period must be greater than zero");
  EXPECT_EQ(kavora::testing::stop_message([] { calmar(scripted({1.0}), 0, 1.0); }), "period must be > 0");
  EXPECT_EQ(kavora::testing::stop_message([] { max_drawdown(scripted({1.0}), 0); }), "period must be > 0");

  auto sh = sharpe(scripted({1.0}), 3, 1.0, 0.0);
  auto dd = max_drawdown(scripted({1.0}), 2);
  // Its stats are for a period of 4, so sh, whose period is 3, has to refuse them.
  auto other = sharpe(scripted({1.0}), 4, 1.0, 0.0);
  struct Bad {
    TrailingMetric* node;
    Json state;
    std::string prefix;
  };
  for (const Bad& b : std::vector<Bad>{
           {sh.get(), Json::array(), "trailing: expected a state object, got []"},
           {dd.get(), Json("x"), "trailing: expected a state object, got \"x\""},
           {sh.get(), Json{{"engine", 1}}, "engine > scripted: not an object"},
           {sh.get(), Json{{"stats", other->save_state()["stats"]}}, "stats: "},
           {dd.get(), Json{{"equity", 3}}, "equity: invalid type: "},
           {dd.get(), Json{{"equity", {1.0, "x"}}}, "equity: invalid type: string \"x\", expected f64"},
           {dd.get(), Json{{"equity", {1.0, 2.0, 3.0, 4.0}}}, "equity: holds 4 marks, more than period + 1 (3)"},
       }) {
    auto st = b.node->load_state(b.state);
    ASSERT_FALSE(st) << b.state.dump();
    EXPECT_EQ(st.error().rfind(b.prefix, 0), 0u) << st.error();
  }
}

TEST(TrailingMetrics, ResumedRunEqualsTheWholeOne) {
  const std::vector<double> prices{10, 10, 12, 9, 11, 13, 12, 8, 9, 14, 15, 11};
  // The strategy is wrapped in DynSingleStrategy because the plain one saves a null state, and a
  // resumed run would not know where its strategy stood.
  auto held = [] { return make_engine(strategies::DynSingleStrategy(testing::held("A")), Symbol("A")); };
  const std::vector<std::function<std::unique_ptr<TrailingMetric>()>> makes{
      [&] { return sharpe(held(), 4, 252.0, 0.02); },
      [&] { return calmar(held(), 4, 252.0); },
  };
  for (const auto& make : makes) {
    auto whole = make();
    auto part = make();
    std::vector<Opt> a, b;
    for (std::size_t i = 0; i < prices.size(); ++i) a.push_back(whole->update(at(prices[i])));
    // Six bars are more than the period of 4, so the split falls where the window is already full
    // and sliding.
    for (std::size_t i = 0; i < 6; ++i) b.push_back(part->update(at(prices[i])));
    auto resumed = make();
    ASSERT_TRUE(resumed->load_state(part->save_state()));
    for (std::size_t i = 6; i < prices.size(); ++i) b.push_back(resumed->update(at(prices[i])));
    EXPECT_EQ(a, b);
    // Two runs without values would compare equal too, so the last bar must give one.
    EXPECT_TRUE(a.back());
  }
}

}  // namespace
}  // namespace kavora::trailing
