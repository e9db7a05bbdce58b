// The node catalogue walked: every description builds its node with its
// defaults, and every count parameter at 0, 2^60 and 2^64 - 1 gives either a
// node or a clear refusal from create(): the parameter's own check message
// (the window rule's for a window), never an allocation failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "indicators/averages/ema.hpp"
#include "indicators/averages/hma.hpp"
#include "indicators/averages/rma.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/averages/wma.hpp"
#include "indicators/bands/bollinger.hpp"
#include "indicators/bands/donchian.hpp"
#include "indicators/bands/keltner.hpp"
#include "indicators/bar/ad_line.hpp"
#include "indicators/bar/mfi.hpp"
#include "indicators/bar/obv.hpp"
#include "indicators/bar/range_vol.hpp"
#include "indicators/bar/true_range.hpp"
#include "indicators/bar/vwap.hpp"
#include "indicators/catalogue.hpp"
#include "indicators/control/bars_since.hpp"
#include "indicators/leaves/bar_field.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/operators/exp_log.hpp"
#include "indicators/oscillators/cci.hpp"
#include "indicators/oscillators/macd.hpp"
#include "indicators/oscillators/rsi.hpp"
#include "indicators/oscillators/stochastic.hpp"
#include "indicators/oscillators/williams_r.hpp"
#include "indicators/stats/moments.hpp"
#include "indicators/stats/pairwise.hpp"
#include "indicators/stats/percentile.hpp"
#include "indicators/stats/stddev.hpp"
#include "indicators/stats/variance_ratio.hpp"
#include "indicators/trend/aroon.hpp"
#include "indicators/trend/dmi_adx.hpp"
#include "indicators/trend/linreg.hpp"
#include "indicators/trend/sar.hpp"
#include "market/candle.hpp"

namespace kavora::indicators {
namespace {

using market::Candle;
using Values = std::vector<ParamValue>;

runtime::Chain<double, double> reals() { return runtime::erase(Identity<double>()); }
runtime::Chain<Candle, Candle> candles() { return runtime::erase(Identity<Candle>()); }

// A built node run over a few bars, or the refusal create() gave.
template <class N>
Status run(Result<N> r) {
  if (!r) return fail(std::move(r).error());
  N node = std::move(r).value();
  for (int i = 0; i < 8; ++i) {
    const double x = 100.0 + (i % 3) - 0.5 * i;
    if constexpr (std::is_same_v<typename N::Input, Candle>) {
      node.update(Candle{x, x + 2.0, x - 2.0, x + 0.5, 10.0 + i});
    } else {
      node.update(x);
    }
  }
  return {};
}

Count c(const Values& v, std::size_t i) { return v[i].count; }
double x(const Values& v, std::size_t i) { return v[i].number; }

// How each catalogued node is built from its values (count and number
// parameters in description order), over a number or a candle root.
const std::map<std::string, std::function<Status(const Values&)>>& builders() {
  static const std::map<std::string, std::function<Status(const Values&)>> b = {
      {"sma", [](const Values& v) { return run(Sma<double>::create(reals(), c(v, 0))); }},
      {"ema", [](const Values& v) { return run(Ema<double>::create(reals(), c(v, 0))); }},
      {"rma", [](const Values& v) { return run(Rma<double>::create(reals(), c(v, 0))); }},
      {"wma", [](const Values& v) { return run(Wma<double>::create(reals(), c(v, 0))); }},
      {"hma", [](const Values& v) { return run(Hma<double>::create(reals(), c(v, 0))); }},
      {"rsi", [](const Values& v) { return run(Rsi<double>::create(reals(), c(v, 0))); }},
      {"stddev", [](const Values& v) { return run(StdDev<double>::create(reals(), c(v, 0))); }},
      {"cci", [](const Values& v) { return run(Cci<double>::create(reals(), c(v, 0))); }},
      {"stochastic", [](const Values& v) { return run(Stochastic<double>::create(reals(), c(v, 0))); }},
      {"stoch_rsi",
       [](const Values& v) -> Status {
         auto rsi = Rsi<double>::create(reals(), c(v, 0));
         if (!rsi) return fail(std::move(rsi).error());
         return run(StochRsi<double>::create(std::move(rsi).value(), c(v, 1)));
       }},
      {"williams_r", [](const Values& v) { return run(WilliamsR<Candle>::create(candles(), c(v, 0))); }},
      {"macd", [](const Values& v) { return run(Macd<double>::create(reals(), c(v, 0), c(v, 1), c(v, 2))); }},
      {"zscore", [](const Values& v) { return run(ZScore<double>::create(reals(), c(v, 0))); }},
      {"skewness", [](const Values& v) { return run(Skewness<double>::create(reals(), c(v, 0))); }},
      {"kurtosis", [](const Values& v) { return run(Kurtosis<double>::create(reals(), c(v, 0))); }},
      {"percentile", [](const Values& v) { return run(Percentile<double>::create(reals(), c(v, 0), x(v, 1))); }},
      {"percentile_rank", [](const Values& v) { return run(PercentileRank<double>::create(reals(), c(v, 0))); }},
      {"correlation", [](const Values& v) { return run(Correlation<double>::create(reals(), reals(), c(v, 0))); }},
      {"covariance", [](const Values& v) { return run(Covariance<double>::create(reals(), reals(), c(v, 0))); }},
      {"beta", [](const Values& v) { return run(Beta<double>::create(reals(), reals(), c(v, 0))); }},
      {"variance_ratio", [](const Values& v) { return run(VarianceRatio<double>::create(reals(), c(v, 0), c(v, 1))); }},
      {"bars_since_high", [](const Values& v) { return run(BarsSinceHigh<double>::create(reals(), c(v, 0))); }},
      {"bars_since_low", [](const Values& v) { return run(BarsSinceLow<double>::create(reals(), c(v, 0))); }},
      {"log", [](const Values& v) { return run(Log<double>::create(reals(), x(v, 0))); }},
      {"exp", [](const Values& v) { return run(Exp<double>::create(reals(), x(v, 0))); }},
      {"atr", [](const Values& v) { return run(Atr<Candle>::create(candles(), c(v, 0))); }},
      {"mfi", [](const Values& v) { return run(Mfi<Candle>::create(candles(), c(v, 0))); }},
      {"vwap", [](const Values& v) { return run(Vwap<Candle>::create(candles(), c(v, 0))); }},
      {"true_range", [](const Values&) { return run(Result<TrueRange<Candle>>(TrueRange<Candle>(candles()))); }},
      {"obv", [](const Values&) { return run(Result<Obv<Candle>>(Obv<Candle>(candles()))); }},
      {"ad", [](const Values&) { return run(Result<Ad<Candle>>(Ad<Candle>(candles()))); }},
      {"parkinson", [](const Values& v) { return run(Parkinson<Candle>::create(candles(), c(v, 0))); }},
      {"garman_klass", [](const Values& v) { return run(GarmanKlass<Candle>::create(candles(), c(v, 0))); }},
      {"rogers_satchell", [](const Values& v) { return run(RogersSatchell<Candle>::create(candles(), c(v, 0))); }},
      {"adx", [](const Values& v) { return run(Adx<Candle>::create(candles(), c(v, 0))); }},
      {"dmi", [](const Values& v) { return run(Dmi<Candle>::create(candles(), c(v, 0))); }},
      {"aroon", [](const Values& v) { return run(Aroon<Candle>::create(candles(), c(v, 0))); }},
      {"sar", [](const Values& v) { return run(Sar<Candle>::create(candles(), x(v, 0), x(v, 1))); }},
      {"linreg", [](const Values& v) { return run(LinReg<double>::create(reals(), c(v, 0))); }},
      {"bollinger", [](const Values& v) { return run(Bollinger<double>::create(reals(), c(v, 0), x(v, 1))); }},
      {"keltner",
       [](const Values& v) {
         return run(
             Keltner<Candle>::create(runtime::erase(BarField<CloseField>()), candles(), c(v, 0), c(v, 1), x(v, 2)));
       }},
      {"donchian", [](const Values& v) { return run(Donchian<double>::create(reals(), reals(), c(v, 0))); }},
  };
  return b;
}

// The values of a description's count and number parameters: the default,
// or 5 (a count) or 1 (a number) where there is none.
Values defaults_of(const NodeDescription& d) {
  Values v;
  for (const ParamDescription& p : d.params) {
    if (p.kind == ParamKind::Count) v.emplace_back(p.required ? Count{5} : p.count_default);
    if (p.kind == ParamKind::Number) v.emplace_back(p.required ? 1.0 : p.number_default);
  }
  return v;
}

// Builds without letting any exception pass: an escaping one fails the test
// with its message.
Status build(const NodeDescription& d, const Values& v) {
  try {
    return builders().at(std::string(d.name))(v);
  } catch (const std::bad_alloc&) {
    ADD_FAILURE() << d.name << ": std::bad_alloc escaped create()";
  } catch (const std::exception& e) {
    ADD_FAILURE() << d.name << ": an exception escaped create(): " << e.what();
  }
  return fail("escaped");
}

TEST(Catalogue, EveryNodeHasOneBuilderAndFindsByName) {
  std::size_t n = 0;
  for (const NodeDescription* d : node_catalogue()) {
    ++n;
    EXPECT_TRUE(builders().count(std::string(d->name))) << d->name;
    EXPECT_EQ(find_node(d->name), d);
  }
  EXPECT_EQ(n, builders().size());
  EXPECT_EQ(find_node("no_such_node"), nullptr);
}

TEST(Catalogue, EveryNodeBuildsWithItsDefaults) {
  for (const NodeDescription* d : node_catalogue()) {
    const Values v = defaults_of(*d);
    ASSERT_EQ(v.size(), d->value_count());
    const Status st = build(*d, v);
    EXPECT_TRUE(st.ok()) << d->name << ": " << (st ? std::string() : st.error());
  }
}

// Where a check relating two parameters answers before the count's own check.
std::string expected_refusal(const NodeDescription& d, const ParamDescription& p, Count value) {
  if (d.name == "variance_ratio" && p.name == "period" && value < 4)
    return "variance_ratio period must be at least lag + 2 (need >1 overlapping block)";
  const Status st = check_param(p, value);
  return st ? std::string() : st.error();
}

TEST(Catalogue, CountsAtZeroAndHugeAreBuiltOrClearlyRefused) {
  const Count kHuge[] = {0, Count{1} << 60, ~Count{0}};
  for (const NodeDescription* d : node_catalogue()) {
    std::size_t slot = 0;
    for (const ParamDescription& p : d->params) {
      if (p.kind != ParamKind::Count && p.kind != ParamKind::Number) continue;
      const std::size_t at = slot++;
      if (p.kind != ParamKind::Count) continue;
      for (Count value : kHuge) {
        Values v = defaults_of(*d);
        v[at] = ParamValue(value);
        const Status st = build(*d, v);
        const std::string want = expected_refusal(*d, p, value);
        if (p.check.kind == CheckKind::Window && value != 0) {
          // No window of 2^60 slots or more fits: the window rule refuses it.
          ASSERT_FALSE(st.ok()) << d->name << "." << p.name << " = " << value;
          EXPECT_EQ(st.error(), want) << d->name << "." << p.name << " = " << value;
        } else if (!want.empty()) {
          ASSERT_FALSE(st.ok()) << d->name << "." << p.name << " = " << value;
          EXPECT_EQ(st.error(), want) << d->name << "." << p.name << " = " << value;
        } else if (!st.ok()) {
          // A relation between parameters refused it: a message, not a crash.
          EXPECT_FALSE(st.error().empty()) << d->name << "." << p.name << " = " << value;
        }
      }
    }
  }
}

TEST(Catalogue, WindowRuleMessageNamesThePeriod) {
  const ParamDescription& period = kSmaNode.params[1];
  EXPECT_EQ(check_param(period, Count{1} << 60).error(),
            "window period 1152921504606846976 is too large: its window would need more memory than this machine "
            "has");
  EXPECT_EQ(check_param(period, 0).error(), "window period must be greater than zero");
  EXPECT_TRUE(check_param(period, 20).ok());
  // The constructors refuse before they allocate too.
  EXPECT_THROW(Sma<double>(reals(), ~Count{0}), Stop);
  EXPECT_THROW(Vwap<Candle>(candles(), Count{1} << 60), Stop);
}

}  // namespace
}  // namespace kavora::indicators
