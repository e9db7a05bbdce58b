#pragma once
// Helpers of the trailing-metric tests: a scripted engine and a held strategy.
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "strategies/chains.hpp"
#include "strategies/fixtures.hpp"
#include "strategies/single_asset.hpp"
#include "trailing/engine.hpp"

namespace kavora::trailing::testing {

using kavora::testing::bar_of;
using kavora::testing::px;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Yields the given equities one step after another (then the last again),
// the bar return measured against the previous one as the real engine does.
class ScriptedEngine final : public Engine {
 public:
  explicit ScriptedEngine(std::vector<double> equities) : equities_(std::move(equities)) {}
  EngineStep step(const Snapshot&) override {
    const double e = equities_[next_ < equities_.size() ? next_ : equities_.size() - 1];
    ++next_;
    const double r = std::fabs(prev_) > 2.220446049250313e-16 ? (e - prev_) / prev_ : 0.0;
    prev_ = e;
    return {e, r};
  }
  void reset() override {
    next_ = 0;
    prev_ = kEngineEquity;
  }
  Json save_state() const override { return Json{{"next", next_}, {"prev", prev_}}; }
  Status restore_state(const Json& j) override {
    if (!j.is_object()) return fail("scripted: not an object");
    if (j.contains("next")) next_ = j["next"].get<std::size_t>();
    if (j.contains("prev")) prev_ = j["prev"].get<double>();
    return {};
  }

 private:
  std::vector<double> equities_;
  std::size_t next_ = 0;
  double prev_ = kEngineEquity;
};

inline std::unique_ptr<Engine> scripted(std::vector<double> equities) {
  return std::make_unique<ScriptedEngine>(std::move(equities));
}

// Long on the first bar with the whole account, then held, from 1000.0.
inline strategies::SingleAssetStrategy held(const char* symbol) {
  return strategies::SingleAssetStrategy::with_initial_equity(Symbol(symbol), kEngineEquity)
      .long_on(strategies::constant_bool(true), strategies::constant_bool(false));
}

// A named or unnamed one-entry bar at one price.
inline Snapshot at(double price, const char* symbol = "") { return bar_of({{symbol, px(price)}}); }

}  // namespace kavora::trailing::testing
