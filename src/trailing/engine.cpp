/*
 * Runs a strategy against its own paper wallet, one snapshot at a time. Each step labels the
 * entries, passes the wallet's fills to the strategy, updates it, lets it trade once ready and
 * then marks the wallet. One template serves strategies held by value and boxed ones, with the
 * target overloads hiding the difference.
 */
#include "trailing/engine.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "strategies/basket.hpp"
#include "strategies/multi_asset.hpp"
#include "strategies/pairs.hpp"
#include "strategies/single_asset.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::trailing {

namespace {

// 2^-52: a previous equity this close to zero measures no return.
constexpr double kReturnFloor = 2.220446049250313e-16;

// Copies the bar, giving the engine's symbol to entries that have none. step relies on this when
// it reads a candle's symbol without a check.
Snapshot relabelled(const Snapshot& bar, const Symbol& symbol) {
  Snapshot out;
  for (const auto& e : bar.entries()) out.push(e.symbol ? e.symbol : std::optional<Symbol>(symbol), e.stream, e.atom);
  return out;
}

// The strategy itself, whether held by value or boxed.
template <class S>
S& target(S& s) noexcept {
  return s;
}
template <class S>
const S& target(const S& s) noexcept {
  return s;
}
inline strategy::Strategy& target(std::unique_ptr<strategy::Strategy>& s) noexcept { return *s; }
inline const strategy::Strategy& target(const std::unique_ptr<strategy::Strategy>& s) noexcept { return *s; }

template <class S>
class StrategyEngine final : public Engine {
 public:
  StrategyEngine(S strategy, Symbol symbol)
      : strategy_(std::move(strategy)), wallet_(kEngineEquity), symbol_(std::move(symbol)) {}

  EngineStep step(const Snapshot& input) override {
    const Snapshot bar = relabelled(input, symbol_);
    for (const auto& e : bar.entries()) {
      // Entries without a candle are passed over here but still reach update. Each candle advances
      // the wallet as a bar of one symbol, and its fills are reported before the strategy sees the
      // new snapshot.
      if (!e.atom.candle) continue;
      const wallet::Bar one{{*e.symbol, *e.atom.candle}};
      for (const auto& order : wallet_.advance(one)) target(strategy_).on_fill(order);
    }
    target(strategy_).update(bar);
    if (target(strategy_).is_ready()) target(strategy_).trade(wallet_);
    const double equity = wallet_.marked_equity();
    double r = 0.0;
    // The return is 0 when the previous equity is NaN or too close to zero to divide by; otherwise
    // 1000 followed by 1010 gives 0.01.
    if (!std::isnan(prev_equity_) && std::fabs(prev_equity_) > kReturnFloor) r = (equity - prev_equity_) / prev_equity_;
    prev_equity_ = equity;
    return {equity, r};
  }

  void reset() override {
    target(strategy_).reset();
    wallet_.reset();
    prev_equity_ = kEngineEquity;
  }

  Json save_state() const override {
    Json j = Json::object();
    j["prev_equity"] = json::from_f64(prev_equity_);
    j["strategy"] = target(strategy_).save_state();
    j["wallet"] = wallet_.snapshot_state();
    return j;
  }

  // A missing key leaves its part as it stands, and the first error returns with the keys before
  // it already applied. A null prev_equity, which is how save_state writes a non-finite one, comes
  // back as NaN, so the next return is 0.
  Status restore_state(const Json& state) override {
    if (!state.is_object()) return fail(fmt::format("engine: expected a state object, got {}", json::compact(state)));
    if (auto it = state.find("strategy"); it != state.end()) {
      if (auto st = target(strategy_).load_state(*it); !st) return fail(fmt::format("strategy > {}", st.error()));
    }
    if (auto it = state.find("wallet"); it != state.end()) {
      if (auto st = wallet_.restore_state(*it); !st) return fail(fmt::format("wallet > {}", st.error()));
    }
    if (auto it = state.find("prev_equity"); it != state.end()) {
      auto v = json::to_f64_or_nan(*it);
      if (!v) return fail(fmt::format("prev_equity: {}", v.error()));
      prev_equity_ = *v;
    }
    return {};
  }

 private:
  S strategy_;
  wallet::paper::PaperWallet wallet_;
  Symbol symbol_;
  double prev_equity_ = kEngineEquity;
};

}  // namespace

template <class S>
std::unique_ptr<Engine> make_engine(S strategy, Symbol symbol) {
  return std::make_unique<StrategyEngine<S>>(std::move(strategy), std::move(symbol));
}

// The template's body is in this source file, so a further strategy type needs its own line here
// or its callers will not link.
template std::unique_ptr<Engine> make_engine(strategies::DynSingleStrategy, Symbol);
template std::unique_ptr<Engine> make_engine(strategies::DynPairsStrategy, Symbol);
template std::unique_ptr<Engine> make_engine(strategies::DynBasketStrategy, Symbol);
template std::unique_ptr<Engine> make_engine(strategies::DynMultiAssetStrategy, Symbol);
template std::unique_ptr<Engine> make_engine(strategies::SingleAssetStrategy, Symbol);
template std::unique_ptr<Engine> make_engine(std::unique_ptr<strategy::Strategy>, Symbol);

}  // namespace kavora::trailing
